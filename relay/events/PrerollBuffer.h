#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace stationhub::relay::events {

// One channel's recent frames, video and sound in the order they came, kept
// so that a clip can begin before the motion that starts it: the frames from
// the newest key frame at least the pre-roll old on. A byte buffer and a
// table of frames, allocated once (allocate()); storing a frame copies it and
// never allocates. When either is full the oldest frames go first, and
// overflowed() says so until the next clear().
class PrerollBuffer {
 public:
  struct Frame {
    const uint8_t* data = nullptr;
    uint32_t size = 0;
    int64_t timeMs = 0;
    uint32_t number = 0;
    bool video = false;
    bool key = false;
    bool flagged = false;
  };

  void allocate(size_t bytes, size_t frames);
  bool allocated() const { return data_ != nullptr; }
  void clear();

  // Keeps a copy of the frame; false (and the buffer emptied) for a frame
  // larger than the whole buffer.
  bool push(const Frame& frame);
  // Marks the newest video frame as flagged (its motion came after it).
  void flagNewestVideo();
  // Drops the frames before the newest video key frame that is at least
  // `prerollMs` older than `nowMs`; with none that old, keeps everything.
  void trim(int64_t nowMs, int64_t prerollMs);

  size_t count() const { return count_; }
  // 0 is the oldest frame kept.
  Frame at(size_t i) const;
  // The newest video key frame at or before `timeMs`; -1 when none.
  long newestKeyAtOrBefore(int64_t timeMs) const;
  // The oldest video key frame kept; -1 when none.
  long oldestKey() const;
  // Frames were pushed out by the buffer's size (not by trim) since clear().
  bool overflowed() const { return overflowed_; }

 private:
  struct Entry {
    uint32_t offset;
    uint32_t size;
    int64_t timeMs;
    uint32_t number;
    bool video;
    bool key;
    bool flagged;
  };
  void dropOldest();
  const Entry& entry(size_t i) const { return entries_[(first_ + i) % capacity_]; }

  std::unique_ptr<uint8_t[]> data_;
  std::unique_ptr<Entry[]> entries_;
  size_t bytes_ = 0;
  size_t capacity_ = 0;
  size_t first_ = 0;  // table index of the oldest frame
  size_t count_ = 0;
  size_t writePos_ = 0;  // where the next frame's bytes may start
  bool overflowed_ = false;
};

}  // namespace stationhub::relay::events
