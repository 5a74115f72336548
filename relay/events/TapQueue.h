#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

namespace stationhub::relay::events {

// One stream event as the window thread hands it over; the payload (a frame
// or a header) follows it in the queue.
struct TapRecord {
  enum Kind : uint8_t { kPad = 0, kHeader, kFrame, kMotion, kServerDown, kFrameDrop };
  Kind kind = kPad;
  uint8_t station = 0;
  uint8_t channel = 0;
  bool video = false;
  bool key = false;
  bool flagged = false;  // a video frame whose motion came right after it
  uint32_t number = 0;
  uint32_t size = 0;   // payload bytes; for kPad the bytes skipped to the end
  int64_t timeMs = 0;  // when the window thread had it (ms since 1970)

  const uint8_t* payload() const { return reinterpret_cast<const uint8_t*>(this + 1); }
  uint8_t* payload() { return reinterpret_cast<uint8_t*>(this + 1); }
};
static_assert(sizeof(TapRecord) == 24);

// The window thread's hand-over to the events' writer thread: one buffer,
// allocated once, holding records one after another; one writer (the window
// thread) and one reader (the writer thread), with no lock between them. A
// record is written in place and published by commit(), so that the writer
// may still change it (the motion flag) before the reader can see it. A
// record that does not fit is refused and counted: the window thread never
// waits.
class TapQueue {
 public:
  explicit TapQueue(size_t bytes);

  // Window thread: room for a record with `payload` bytes, or null when the
  // queue is full. Only one record is begun at a time.
  TapRecord* begin(uint32_t payload);
  void commit();
  bool pending() const { return pendingEnd_ != tail_.load(std::memory_order_relaxed); }
  uint64_t refused() const { return refused_.load(std::memory_order_relaxed); }

  // Writer thread: the oldest record or null; pop() lets it go.
  const TapRecord* front();
  void pop();
  // Waits until a record is published or the time passes.
  void waitUntil(std::chrono::steady_clock::time_point until);
  void wake();
  bool empty() const {
    return head_.load(std::memory_order_acquire) == tail_.load(std::memory_order_acquire);
  }

 private:
  static constexpr size_t kAlign = 8;
  const size_t bytes_;
  std::unique_ptr<uint8_t[]> buffer_;
  std::atomic<uint64_t> head_{0};  // reader's position, always growing
  std::atomic<uint64_t> tail_{0};  // published end
  uint64_t pendingEnd_ = 0;        // writer's end, published by commit()
  uint64_t frontSize_ = 0;         // bytes of the record front() gave
  std::atomic<uint64_t> refused_{0};

  std::mutex wakeMutex_;
  std::condition_variable wakeUp_;
  std::atomic<bool> sleeping_{false};
};

}  // namespace stationhub::relay::events
