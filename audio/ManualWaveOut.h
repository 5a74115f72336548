#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "audio/WaveOut.h"
#include "audio/WaveQueue.h"

namespace stationhub::audio {

// A wave output that plays nothing and finishes buffers only when the test
// says so, for driving an owner on the manual window thread. It keeps the
// device's rules (header checks, notices in order, close refused while
// buffers are queued) and records what the owner did.
class ManualWaveOut final : public WaveOut {
 public:
  struct Write {
    const WaveBuffer* buffer;
    std::vector<uint8_t> data;  // the buffer's bytes when it was written
    uintptr_t user;
  };

  ManualWaveOut() = default;
  ManualWaveOut(const ManualWaveOut&) = delete;
  ManualWaveOut& operator=(const ManualWaveOut&) = delete;

  // The next opens / writes fail with this result (kWaveOk: they succeed).
  void failOpenWith(int result) { openResult_ = result; }
  void failWriteWith(int result) { writeResult_ = result; }

  int open(const WaveFormat& format, const WaveNotices& notices) override;
  int prepare(WaveBuffer& buffer) override { return WaveQueue::prepare(buffer); }
  int unprepare(WaveBuffer& buffer) override { return WaveQueue::unprepare(buffer); }
  int write(WaveBuffer& buffer) override;
  int pause() override;
  int restart() override;
  int reset() override;
  int close() override;
  bool isOpen() const override { return handle_ != 0; }
  uintptr_t handle() const override { return handle_; }

  // The device finishes its first queued buffer: posts its done notice.
  // False when nothing is queued.
  bool completeNext();
  size_t queued() const { return queue_.size(); }
  bool paused() const { return paused_; }
  // The format and notices of the last successful open.
  const WaveFormat& format() const { return format_; }
  const WaveNotices& notices() const { return notices_; }
  // Every successful write since construction, in order.
  const std::vector<Write>& writes() const { return writes_; }
  // Every call by name ("open", "write", "pause", "restart", "reset",
  // "close"), failed ones too, in order.
  const std::vector<std::string>& calls() const { return calls_; }

 private:
  int openResult_ = kWaveOk;
  int writeResult_ = kWaveOk;
  uintptr_t handle_ = 0;
  bool paused_ = false;
  WaveFormat format_;
  WaveNotices notices_;
  WaveQueue queue_;
  std::vector<Write> writes_;
  std::vector<std::string> calls_;
};

}  // namespace stationhub::audio
