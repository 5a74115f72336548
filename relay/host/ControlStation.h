#pragma once

#include <memory>

#include "platform/control/Control.h"
#include "relay/StationControl.h"

namespace stationhub::relay {

// The class identifier of VSLinkCtrl, the link control each station hosts.
inline constexpr const char* kVSLinkCtrlClassId = "{A76BEFA2-F072-4318-AA16-791C83187304}";

// A station's hosted link control reached through its dispatch table by
// identifier, as a host that knows only the control's interface reaches it.
// It is also the control's site: the four events Stationhub handles go on to
// `events` with the station's number; the others are not handled.
class ControlStation : public StationControl, public control::ControlSite {
 public:
  // Dispatch identifiers of the members Stationhub uses.
  enum DispatchId : control::DispId {
    kServerReady = 1,
    kVideoEnableBase = 2,  // Video_0_Enable .. Video_3_Enable: 2..5
    kAudioEnableBase = 6,  // Audio_0_Enable .. Audio_3_Enable: 6..9
    kVideoFrameRate = 10,
    kVideoQuantization = 11,
    kIpAddress = 13,
    kLocalPort = 14,
    kAvLocalPort = 15,
    kVideoIpInterval = 16,
    kVideoMode = 17,
    kMdSense = 19,
    kVsLink = 20,
    kVsUnlink = 21,
    kSendMp3Stream = 22,
    kResetServer = 23,
  };
  enum EventId : control::DispId {
    kServerDown = 1,
    kFrameDrop = 2,
    kHeadStreamReady = 3,
    kDataStreamReady = 4,
  };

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
