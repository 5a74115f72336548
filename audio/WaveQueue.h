#pragma once

#include <cstddef>
#include <cstdint>

#include "audio/Wave.h"

namespace stationhub::audio {

// A device's queue of caller buffers, linked through WaveBuffer::next, and the
// header rules every device applies. It has no lock of its own: the device
// that holds it guards it.
class WaveQueue {
 public:
  // kWaveOk when buffer may be queued; kWaveInvalidParam (data missing),
  // kWaveUnprepared, or kWaveStillPlaying (already queued, on this device or
  // another: queueing it twice would corrupt both queues).
  static int checkQueueable(const WaveBuffer& buffer);
  static int prepare(WaveBuffer& buffer);
  // kWaveStillPlaying while the buffer is queued.
  static int unprepare(WaveBuffer& buffer);

  // Appends a buffer that passed checkQueueable.
  void push(WaveBuffer& buffer);
  WaveBuffer* front() const { return head_; }
  // Unlinks the first buffer and marks it done; null when empty.
  WaveBuffer* pop();
  bool empty() const { return head_ == nullptr; }
  size_t size() const { return size_; }

 private:
  WaveBuffer* head_ = nullptr;
  WaveBuffer* tail_ = nullptr;
  size_t size_ = 0;
};

// A fresh id for one open of a device, never 0 and never repeated in the
// process, so that an owner can tell the notices of an output it has replaced
// from those of the new one.
uintptr_t nextWaveHandle();

// Posts one notice as WaveNotices describes (nothing for message 0).
void postWaveNotice(const WaveNotices& notices, uint32_t message, uintptr_t handle,
                    const WaveBuffer* buffer = nullptr);

}  // namespace stationhub::audio
