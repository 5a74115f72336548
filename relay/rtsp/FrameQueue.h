#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace stationhub::relay::rtsp {

// What the relay's window thread hands to the RTSP side for one channel, in
// the order it happened.
enum class FeedKind : uint8_t { kVideoHeader, kAudioHeader, kVideo, kAudio, kDown };

// One entry as the reader sees it; `data` points into the queue and stays
// valid until pop().
struct FeedEntry {
  FeedKind kind = FeedKind::kVideo;
  bool key = false;
  // Something before this entry was lost (the queue was full or the station
  // dropped a frame): the video goes on only from the next key frame.
  bool lostBefore = false;
  const uint8_t* data = nullptr;
  size_t size = 0;
};

// A single-writer, single-reader queue of one channel's stream events: the
// window thread writes, the RTSP feed thread reads. Its bytes and entries are
// allocated once (setUp); nothing waits: a writer that finds no room drops
// the event, remembers the loss and, for video, skips to the next key frame,
// so a stalled reader never holds up the relay.
class FrameQueue {
 public:
  static constexpr size_t kBytes = 1 << 20;
  static constexpr size_t kEntries = 1024;

  FrameQueue();
  ~FrameQueue();
  FrameQueue(const FrameQueue&) = delete;
  FrameQueue& operator=(const FrameQueue&) = delete;

  // Reserves and touches the memory; before the first push.
  void setUp();

  // Writer (window thread). False when the event was dropped.
  bool push(FeedKind kind, bool key, const uint8_t* data, size_t size);
  // The station lost a frame: the video waits for its next key frame.
  void markLost() {
    lost_ = true;
    skipToKey_ = true;
  }

  // Reader: the oldest entry, or false when there is none.
  bool peek(FeedEntry& out) const;
  void pop();

  // Events dropped for want of room, for tests and the log.
  uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  struct Slot {
    uint64_t start;  // byte position of the data, counted from the first byte ever written
    uint32_t size;
    FeedKind kind;
    bool key;
    bool lostBefore;
  };

  std::unique_ptr<uint8_t[]> bytes_;
  std::unique_ptr<Slot[]> slots_;
  // Entries written and read, and bytes freed by the reader, as running counts.
  std::atomic<uint64_t> written_{0};
  std::atomic<uint64_t> read_{0};
  std::atomic<uint64_t> bytesFreed_{0};
  std::atomic<uint64_t> dropped_{0};
  // Writer only.
  uint64_t bytesWritten_ = 0;
  bool lost_ = false;
  bool skipToKey_ = false;
};

}  // namespace stationhub::relay::rtsp
