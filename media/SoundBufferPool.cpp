/*
 * Lends out the pool's buffers through a free list kept in order. take removes the front entry and
 * shifts the rest down, giveBack appends at the end, and freeAllBut rebuilds the list in index
 * order. A buffer's holder ties it to the output it was queued on, so notices from any other
 * output are ignored.
 */
#include "media/SoundBufferPool.h"

namespace stationhub::media {

SoundBufferPool::SoundBufferPool() : buffers_(new Buffer[kBuffers]) {
  for (int i = 0; i < kBuffers; ++i) freeList_[i] = i;
  freeCount_ = kBuffers;
}

SoundBufferPool::Buffer* SoundBufferPool::take(uintptr_t holder) {
  std::lock_guard lock(lock_);
  if (freeCount_ == 0) return nullptr;
  const int index = freeList_[0];
  // The list stays in order, so the buffer freed longest ago goes out first. For example, the list
  // 3, 7, 1 gives buffer 3 and leaves 7, 1.
  for (int i = 1; i < freeCount_; ++i) freeList_[i - 1] = freeList_[i];
  --freeCount_;
  buffers_[index].holder = holder;
  return &buffers_[index];
}

int SoundBufferPool::indexOf(uintptr_t waveHeader) const {
  for (int i = 0; i < kBuffers; ++i)
    if (reinterpret_cast<uintptr_t>(&buffers_[i].header) == waveHeader) return i;
  return -1;
}

void SoundBufferPool::giveBack(uintptr_t waveHeader, uintptr_t outputHandle,
                               audio::WaveOut* output) {
  // The buffers are allocated once in the constructor and never move, so the address search runs
  // before the lock is taken.
  const int index = indexOf(waveHeader);
  if (index < 0) return;
  Buffer& b = buffers_[index];
  std::lock_guard lock(lock_);
  if (b.holder == 0 || b.holder != outputHandle) return;
  if (output != nullptr) output->unprepare(b.header);
  if (b.header.user == 0) return;
  b.holder = 0;
  freeList_[freeCount_++] = index;
}

void SoundBufferPool::freeAllBut(uintptr_t current) {
  std::lock_guard lock(lock_);
  freeCount_ = 0;
  for (int i = 0; i < kBuffers; ++i) {
    Buffer& b = buffers_[i];
    // Buffers still held by the open output keep their place. Every other buffer becomes free.
    if (b.holder != 0 && b.holder == current) continue;
    b.holder = 0;
    freeList_[freeCount_++] = i;
  }
}

int SoundBufferPool::freeCount() const {
  std::lock_guard lock(lock_);
  return freeCount_;
}

}  // namespace stationhub::media
