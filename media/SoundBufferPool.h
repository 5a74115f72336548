#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "audio/Wave.h"
#include "audio/WaveOut.h"

namespace stationhub::media {

// The sink's sound buffers: ten buffers of one audio frame each, allocated
// once, and the free list that hands them out. Each buffer records the
// handle of the wave output it was written to (its holder, 0 while free),
// which is what tells a late notice of a closed output from one of the open
// output. The free list and the holders are guarded by the pool's lock.
class SoundBufferPool {
 public:
  static constexpr int kBuffers = 10;
  static constexpr uint32_t kMaxFrame = 65536;

  // One buffer: the frame, its length, and the header the wave output gets for it.
  struct Buffer {
    uint8_t data[kMaxFrame];
    uint32_t length = 0;
    audio::WaveBuffer header;
    uintptr_t holder = 0;
  };

  SoundBufferPool();
  SoundBufferPool(const SoundBufferPool&) = delete;
  SoundBufferPool& operator=(const SoundBufferPool&) = delete;

  // The first free buffer, now held by output `holder`; null when none is free.
  Buffer* take(uintptr_t holder);
  // A done notice: the buffer whose header is at `waveHeader` goes back to the
  // end of the free list, once, and only while output `outputHandle` holds it;
  // it is unprepared on `output` (when given) first. Anything else is ignored.
  void giveBack(uintptr_t waveHeader, uintptr_t outputHandle, audio::WaveOut* output);
  // Rebuilds the free list in address order from every buffer that output
  // `current` (0: none is open) does not hold.
  void freeAllBut(uintptr_t current);
  int freeCount() const;

 private:
  int indexOf(uintptr_t waveHeader) const;

  std::unique_ptr<Buffer[]> buffers_;
  // Guards freeList_, freeCount_ and each buffer's holder.
  mutable std::mutex lock_;
  int freeList_[kBuffers] = {};
  int freeCount_ = 0;
};

}  // namespace stationhub::media
