/*
 * A single-producer, single-consumer ring of variable-length records. head_, tail_ and pendingEnd_
 * count every byte ever written and only grow, and a record's place in the buffer is that count
 * modulo its size. The window thread calls begin(), fills in the record and then calls commit().
 * The writer thread calls front() and then pop() for that record, and sleeps in waitUntil() while
 * nothing is published.
 */
#include "relay/events/TapQueue.h"

namespace stationhub::relay::events {

namespace {
constexpr size_t kHead = sizeof(TapRecord);
}

TapQueue::TapQueue(size_t bytes)
    : bytes_(bytes / kAlign * kAlign), buffer_(new uint8_t[bytes / kAlign * kAlign]) {}

TapRecord* TapQueue::begin(uint32_t payload) {
  // Example: a 10-byte payload needs (24 + 10 + 7) / 8 * 8 = 40 bytes.
  const size_t need = (kHead + payload + kAlign - 1) / kAlign * kAlign;
  const uint64_t head = head_.load(std::memory_order_acquire);
  uint64_t end = pendingEnd_;
  size_t offset = end % bytes_;
  // A record never straddles the end: the rest is skipped with a pad record
  // (or, when too short to hold one, by the reader's own rule).
  const size_t skip = bytes_ - offset < need ? bytes_ - offset : 0;
  // The room check counts the skipped tail as used, because that space only comes free once the
  // reader has passed over it.
  if (need > bytes_ || end + skip + need - head > bytes_) {
    refused_.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
  }
  if (skip > 0) {
    if (skip >= kHead) {
      auto* pad = new (buffer_.get() + offset) TapRecord{};
      // The pad's header plus its size equals the skip, which is exactly what front() passes over.
      pad->size = static_cast<uint32_t>(skip - kHead);
    }
    end += skip;
    offset = 0;
  }
  auto* record = new (buffer_.get() + offset) TapRecord{};
  record->size = payload;
  pendingEnd_ = end + need;
  return record;
}

void TapQueue::commit() {
  tail_.store(pendingEnd_, std::memory_order_seq_cst);
  // This seq_cst store of tail_ and load of sleeping_ pair with waitUntil()'s store of sleeping_
  // and its empty() check, so at least one side sees the other and a sleeping reader is not left
  // waiting out its timeout on a published record.
  if (sleeping_.load(std::memory_order_seq_cst)) wake();
}

void TapQueue::wake() {
  std::lock_guard lock(wakeMutex_);
  wakeUp_.notify_one();
}

const TapRecord* TapQueue::front() {
  for (;;) {
    const uint64_t head = head_.load(std::memory_order_relaxed);
    if (head == tail_.load(std::memory_order_acquire)) return nullptr;
    const size_t offset = head % bytes_;
    // Fewer bytes than a header remain, so begin() wrote nothing there and the reader jumps to the
    // start of the buffer.
    if (bytes_ - offset < kHead) {
      head_.store(head + (bytes_ - offset), std::memory_order_release);
      continue;
    }
    const auto* record = reinterpret_cast<const TapRecord*>(buffer_.get() + offset);
    const size_t size = (kHead + record->size + kAlign - 1) / kAlign * kAlign;
    if (record->kind == TapRecord::kPad) {
      head_.store(head + kHead + record->size, std::memory_order_release);
      continue;
    }
    frontSize_ = size;
    return record;
  }
}

void TapQueue::pop() {
  // This advances by the size front() found, so pop() must follow a front() that returned a
  // record.
  head_.store(head_.load(std::memory_order_relaxed) + frontSize_, std::memory_order_release);
  frontSize_ = 0;
}

void TapQueue::waitUntil(std::chrono::steady_clock::time_point until) {
  // The mutex is held from before the empty() check through the wait, and wake() takes it too, so
  // a notify cannot fall between the check and the wait.
  std::unique_lock lock(wakeMutex_);
  sleeping_.store(true, std::memory_order_seq_cst);
  if (empty()) wakeUp_.wait_until(lock, until);
  sleeping_.store(false, std::memory_order_seq_cst);
}

}  // namespace stationhub::relay::events
