#pragma once

#include <array>
#include <cstdint>
#include <mutex>

#include "link/RelayProtocol.h"

namespace stationhub::relay {

// Stations that have a hosted link control.
inline constexpr int kLinkedStations = 4;

// What Stationhub calls on a station's hosted link control (VSLinkCtrl). Each
// call is made under that station's lock (StationBank). Property writes have
// no result; method results are passed on.
class StationControl {
 public:
  virtual ~StationControl() = default;

  virtual bool serverReady() = 0;
  virtual void setVideoEnable(int channel, bool enable) = 0;
  virtual void setAudioEnable(int channel, bool enable) = 0;
  virtual void setVideoFrameRate(int32_t value) = 0;
  virtual void setVideoQuantization(int32_t value) = 0;
  virtual void setIpAddress(const char* address) = 0;
  virtual void setLocalPort(int port) = 0;
  virtual void setAvLocalPort(int port) = 0;
  virtual void setVideoIpInterval(int32_t value) = 0;
  virtual void setVideoMode(int32_t value) = 0;
  virtual void setMdSense(int32_t value) = 0;
  virtual int32_t vsLink() = 0;
  virtual int32_t vsUnlink() = 0;
  virtual int32_t resetServer() = 0;
  virtual int32_t sendMp3Stream(const uint8_t* data, int32_t size) = 0;
};

// What a station's link control reports, on the window thread. Data pointers
// are valid only during the call.
class StationEvents {
 public:
  virtual ~StationEvents() = default;
  virtual void onServerDown(int station) = 0;
  virtual void onFrameDrop(int station, int channel) = 0;
  virtual void onHeadStreamReady(int station, int channel, bool video, const uint8_t* data,
                                 int size) = 0;
  virtual void onDataStreamReady(int station, int channel, bool video, uint32_t frameNumber,
                                 bool key, const uint8_t* data, int size) = 0;
  // The video server flagged motion in the channel's video frame just handed
  // over by onDataStreamReady (or in one withheld after a loss, which then
  // had no onDataStreamReady). The relay itself does nothing with it; a tap
  // that follows motion overrides this.
  virtual void onMotionDetected(int /*station*/, int /*channel*/) {}
};

// The hosted link controls with their station locks. Every call into a
// station's control, from any thread, goes through with(), which holds that
// station's lock for the whole call. The client-table lock is never held
// together with a station lock.
class StationBank {
 public:
  // Before any worker thread runs.
  void attach(int station, StationControl* control) { controls_[station] = control; }
  bool has(int station) const {
    return station >= 0 && station < kLinkedStations && controls_[station] != nullptr;
  }

  // Runs f(control) under the station's lock; does nothing for a station without a control.
  template <typename F>
  void with(int station, F&& f) {
    if (!has(station)) return;
    std::lock_guard lock(locks_[station]);
    f(*controls_[station]);
  }

 private:
  std::array<StationControl*, kLinkedStations> controls_{};
  std::array<std::mutex, link::kStations> locks_;
};

}  // namespace stationhub::relay
