#pragma once

#include <memory>

#include "devicemodule/VSLinkCtrlInterface.h"
#include "platform/control/Control.h"
#include "relay/StationControl.h"

namespace stationhub::relay {

// A station's hosted link control reached through its dispatch table by
// identifier, as a host that knows only the control's interface
// (devicemodule/VSLinkCtrlInterface.h) reaches it.
// It is also the control's site: the four events Stationhub handles, and
// MotionDetected for the taps that follow motion, go on to `events` with the
// station's number; the serial events are not handled.
class ControlStation : public StationControl, public control::ControlSite {
 public:
  ControlStation(int station, std::unique_ptr<control::Control> control, StationEvents& events);
  ~ControlStation() override;

  control::Control& control() { return *control_; }

  // StationControl
  bool serverReady() override;
  void setVideoEnable(int channel, bool enable) override;
  void setAudioEnable(int channel, bool enable) override;
  void setVideoFrameRate(int32_t value) override;
  void setVideoQuantization(int32_t value) override;
  void setIpAddress(const char* address) override;
  void setLocalPort(int port) override;
  void setAvLocalPort(int port) override;
  void setVideoIpInterval(int32_t value) override;
  void setVideoMode(int32_t value) override;
  void setMdSense(int32_t value) override;
  int32_t vsLink() override;
  int32_t vsUnlink() override;
  int32_t resetServer() override;
  int32_t sendMp3Stream(const uint8_t* data, int32_t size) override;

  // control::ControlSite
  void controlEvent(control::Control& control, const control::EventEntry& event,
                    std::span<const control::Value> args) override;

 private:
  int32_t call(control::DispId id, std::span<const control::Value> args = {});

  const int station_;
  std::unique_ptr<control::Control> control_;
  StationEvents& events_;
};

}  // namespace stationhub::relay
