/*
 * Keeps one channel's recent frames in a fixed byte ring and a matching ring of frame entries,
 * both sized once by allocate(), which must come before push() can store anything. push() makes
 * room by evicting the oldest entries until one contiguous gap fits the frame, then copies the
 * bytes and appends an entry. trim() and the key-frame searches walk the entries by age, index 0
 * being the oldest. An index returned by a search holds only until the next push, trim or clear,
 * since each of these can drop older frames.
 */
#include "relay/events/PrerollBuffer.h"

#include <cstring>

namespace stationhub::relay::events {

void PrerollBuffer::allocate(size_t bytes, size_t frames) {
  data_.reset(new uint8_t[bytes]);
  entries_.reset(new Entry[frames]);
  bytes_ = bytes;
  capacity_ = frames;
  clear();
}

void PrerollBuffer::clear() {
  first_ = count_ = writePos_ = 0;
  overflowed_ = false;
}

void PrerollBuffer::dropOldest() {
  first_ = (first_ + 1) % capacity_;
  // Emptying rewinds both rings to 0, so the next frame is placed from the start of the buffer.
  if (--count_ == 0) first_ = writePos_ = 0;
}

// The bytes lie in one run from the oldest frame's offset to writePos_, or,
// once wrapped, from there to the end of the buffer and on from 0 to
// writePos_. A frame never straddles the end. writePos_ equal to the oldest
// frame's offset with frames held is a wrapped buffer that is full.
bool PrerollBuffer::push(const Frame& frame) {
  if (!allocated()) return false;
  // Requiring the frame to be smaller than the whole buffer means the loop below can always place
  // it, at the latest once the buffer is empty.
  if (frame.size >= bytes_) {
    if (count_ > 0) overflowed_ = true;
    clear();
    return false;
  }
  size_t at = 0;
  for (;;) {
    if (count_ == capacity_) {
      dropOldest();
      overflowed_ = true;
      continue;
    }
    if (count_ == 0) {
      at = 0;
      break;
    }
    // Example with 100 bytes, the oldest frame at 40, writePos_ at 90 and a 20-byte frame: only 10
    // bytes remain at the end, but 40 lie free before the oldest, so the frame goes to 0 and
    // writePos_ becomes 20.
    const size_t read = entry(0).offset;
    if (writePos_ > read) {
      if (bytes_ - writePos_ >= frame.size) {
        at = writePos_;
        break;
      }
      if (read >= frame.size) {
        at = 0;
        break;
      }
    } else if (read - writePos_ >= frame.size) {
      at = writePos_;
      break;
    }
    // Neither gap fits, so the oldest frame is evicted to widen the gap before it; this ends at
    // the latest when the buffer is empty.
    dropOldest();
    overflowed_ = true;
  }
  if (frame.size > 0) std::memcpy(data_.get() + at, frame.data, frame.size);
  entries_[(first_ + count_) % capacity_] = Entry{static_cast<uint32_t>(at),
                                                  frame.size,
                                                  frame.timeMs,
                                                  frame.number,
                                                  frame.video,
                                                  frame.key,
                                                  frame.flagged};
  ++count_;
  writePos_ = at + frame.size;
  return true;
}

void PrerollBuffer::flagNewestVideo() {
  // The search runs from the newest entry backward; with no video frame held, nothing is marked.
  for (size_t i = count_; i-- > 0;) {
    Entry& e = entries_[(first_ + i) % capacity_];
    if (e.video) {
      e.flagged = true;
      return;
    }
  }
}

void PrerollBuffer::trim(int64_t nowMs, int64_t prerollMs) {
  // The key frame's index is also the number of frames older than it; -1 (none old enough) drops
  // nothing.
  const long key = newestKeyAtOrBefore(nowMs - prerollMs);
  for (long i = 0; i < key; ++i) dropOldest();
}

PrerollBuffer::Frame PrerollBuffer::at(size_t i) const {
  const Entry& e = entry(i);
  return Frame{data_.get() + e.offset, e.size, e.timeMs, e.number, e.video, e.key, e.flagged};
}

long PrerollBuffer::newestKeyAtOrBefore(int64_t timeMs) const {
  for (size_t i = count_; i-- > 0;) {
    const Entry& e = entry(i);
    if (e.video && e.key && e.timeMs <= timeMs) return static_cast<long>(i);
  }
  return -1;
}

long PrerollBuffer::oldestKey() const {
  for (size_t i = 0; i < count_; ++i)
    if (entry(i).video && entry(i).key) return static_cast<long>(i);
  return -1;
}

}  // namespace stationhub::relay::events
