#include "relay/rtsp/FrameQueue.h"

#include <cstring>

namespace stationhub::relay::rtsp {

FrameQueue::FrameQueue() = default;
FrameQueue::~FrameQueue() = default;

void FrameQueue::setUp() {
  if (bytes_) return;
  // Zeroed, so that every page is in memory before the first frame.
  bytes_.reset(new uint8_t[kBytes]());
  slots_.reset(new Slot[kEntries]());
}

bool FrameQueue::push(FeedKind kind, bool key, const uint8_t* data, size_t size) {
  if (!bytes_ || size > kBytes / 2) {
    if (kind == FeedKind::kVideo) skipToKey_ = true;
    lost_ = true;
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  // After a loss nothing of the video decodes until the next key frame.
  if (kind == FeedKind::kVideo) {
    if (skipToKey_ && !key) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
  }
  const uint64_t written = written_.load(std::memory_order_relaxed);
  const uint64_t read = read_.load(std::memory_order_acquire);
  // The data is kept in one piece: what is left at the end of the buffer is
  // skipped when it is too short.
  uint64_t start = bytesWritten_;
  const size_t offset = static_cast<size_t>(start % kBytes);
  if (offset + size > kBytes) start += kBytes - offset;
  const uint64_t freed = bytesFreed_.load(std::memory_order_acquire);
  if (written - read >= kEntries || start + size - freed > kBytes) {
    if (kind == FeedKind::kVideo) skipToKey_ = true;
    lost_ = true;
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  if (kind == FeedKind::kVideo && key) skipToKey_ = false;
  // A station that went down starts again at a key frame.
  if (kind == FeedKind::kDown) skipToKey_ = true;
  if (size > 0) std::memcpy(bytes_.get() + start % kBytes, data, size);
  Slot& slot = slots_[written % kEntries];
  slot.start = start;
  slot.size = static_cast<uint32_t>(size);
  slot.kind = kind;
  slot.key = key;
  slot.lostBefore = lost_;
  lost_ = false;
  bytesWritten_ = start + size;
  written_.store(written + 1, std::memory_order_release);
  return true;
}

bool FrameQueue::peek(FeedEntry& out) const {
  if (!bytes_) return false;
  const uint64_t read = read_.load(std::memory_order_relaxed);
  if (read == written_.load(std::memory_order_acquire)) return false;
  const Slot& slot = slots_[read % kEntries];
  out.kind = slot.kind;
  out.key = slot.key;
  out.lostBefore = slot.lostBefore;
  out.data = bytes_.get() + slot.start % kBytes;
  out.size = slot.size;
  return true;
}

void FrameQueue::pop() {
  const uint64_t read = read_.load(std::memory_order_relaxed);
  if (read == written_.load(std::memory_order_acquire)) return;
  const Slot& slot = slots_[read % kEntries];
  bytesFreed_.store(slot.start + slot.size, std::memory_order_release);
  read_.store(read + 1, std::memory_order_release);
}

}  // namespace stationhub::relay::rtsp
