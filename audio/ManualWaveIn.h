#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "audio/WaveIn.h"
#include "audio/WaveQueue.h"

namespace stationhub::audio {

// A wave input that captures only what the test hands it, for driving an
// owner on the manual window thread. It keeps the device's rules (header
// checks, notices in order, stop and reset handing buffers back, close
// refused while buffers are queued) and records what the owner did.
class ManualWaveIn final : public WaveIn {
 public:
  ManualWaveIn() = default;
  ManualWaveIn(const ManualWaveIn&) = delete;
  ManualWaveIn& operator=(const ManualWaveIn&) = delete;

  // Devices 0 .. count-1 exist (1 at first; 0: a machine without input).
  void setDeviceCount(int count) { deviceCount_ = count; }
  // The next opens fail with this result (kWaveOk: they succeed).
  void failOpenWith(int result) { openResult_ = result; }

  int open(int deviceNumber, const WaveFormat& format, const WaveNotices& notices) override;
  int prepare(WaveBuffer& buffer) override { return WaveQueue::prepare(buffer); }
  int unprepare(WaveBuffer& buffer) override { return WaveQueue::unprepare(buffer); }
  int addBuffer(WaveBuffer& buffer) override;
  int start() override;
  int stop() override;
  int reset() override;
  int close() override;
  bool isOpen() const override { return handle_ != 0; }
  uintptr_t handle() const override { return handle_; }

  // The device captures these bytes while started: they fill the queued
  // buffers in order, each full buffer posts its data notice. Returns how
  // many bytes were taken (fewer when not started or no buffer has room).
  size_t capture(const uint8_t* data, size_t size);
  size_t queued() const { return queue_.size(); }
  bool started() const { return started_; }
  int openedDevice() const { return device_; }
  const WaveFormat& format() const { return format_; }
  // Every call by name ("open", "addBuffer", "start", "stop", "reset",
  // "close"), failed ones too, in order.
  const std::vector<std::string>& calls() const { return calls_; }

 private:
  int deviceCount_ = 1;
  int openResult_ = kWaveOk;
  uintptr_t handle_ = 0;
  bool started_ = false;
  int device_ = -1;
  WaveFormat format_;
  WaveNotices notices_;
  WaveQueue queue_;
  std::vector<std::string> calls_;
};

}  // namespace stationhub::audio
