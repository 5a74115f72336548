/*
 * Keeps, for each station and channel, the video frames received since the last key frame, so a
 * snapshot can be decoded from a copy. enable() allocates every channel's buffer and end table
 * once. After that, putHeader records the picture size, putFrame appends frames, and frameLost or
 * resetStation close or clear a channel. copy, bytesHeld and pictureSize read under the same
 * per-channel mutex, and every call returns at once until enable() has run.
 */
#include "relay/SnapshotCache.h"

#include <cstring>

#include "link/StreamHeaders.h"

namespace stationhub::relay {

SnapshotCache::SnapshotCache() = default;
SnapshotCache::~SnapshotCache() = default;

void SnapshotCache::enable() {
  // A second call returns here, so buffers that already hold frames are never replaced.
  if (enabled_) return;
  for (auto& station : channels_) {
    for (Channel& c : station) {
      std::lock_guard lock(c.mutex);
      // Zeroed here, so that every page is in memory before the first frame:
      // the window thread never waits for the system to supply one.
      c.buffer.reset(new uint8_t[kBytesPerChannel]());
      c.ends.reset(new size_t[kFramesPerChannel]());
    }
  }
  enabled_ = true;
}

void SnapshotCache::putHeader(int station, int channel, const uint8_t* data, int size) {
  if (!enabled_ || !valid(station, channel)) return;
  link::VideoHeader header;
  if (size != link::kVideoHeaderSize || !link::parseVideoHeader(data, size, header)) return;
  Channel& c = channels_[station][channel];
  std::lock_guard lock(c.mutex);
  c.width = header.width;
  c.height = header.height;
}

void SnapshotCache::putFrame(int station, int channel, bool key, const uint8_t* data, int size) {
  if (!enabled_ || !valid(station, channel) || size <= 0 || data == nullptr) return;
  Channel& c = channels_[station][channel];
  const auto bytes = static_cast<size_t>(size);
  std::lock_guard lock(c.mutex);
  // A key frame clears the channel even when it is refused: one larger than kBytesPerChannel
  // leaves haveKey false, and the delta frames after it are dropped by the next branch until a key
  // frame fits.
  if (key) {
    c.used = 0;
    c.frames = 0;
    c.closed = false;
    c.haveKey = bytes <= kBytesPerChannel;
    if (!c.haveKey) return;
  } else if (!c.haveKey || c.closed) {
    return;
  } else if (c.used + bytes > kBytesPerChannel || c.frames == kFramesPerChannel) {
    c.closed = true;
    return;
  }
  std::memcpy(c.buffer.get() + c.used, data, bytes);
  c.used += bytes;
  // ends holds running totals, so frame i spans ends[i-1] (or 0 for the first) to ends[i].
  // generation rises with every stored frame and is never reset, so two successful copies with
  // equal generation hold the same frames.
  c.ends[c.frames++] = c.used;
  ++c.generation;
}

void SnapshotCache::frameLost(int station, int channel) {
  if (!enabled_ || !valid(station, channel)) return;
  Channel& c = channels_[station][channel];
  std::lock_guard lock(c.mutex);
  c.closed = true;
}

void SnapshotCache::resetStation(int station) {
  // Channel 0 is passed only so that valid() checks the station index.
  if (!enabled_ || !valid(station, 0)) return;
  for (Channel& c : channels_[station]) {
    std::lock_guard lock(c.mutex);
    c.used = 0;
    c.frames = 0;
    c.haveKey = false;
    c.closed = false;
  }
}

SnapshotCache::Result SnapshotCache::copy(int station, int channel, Frames& out) const {
  if (!enabled_ || !valid(station, channel)) return Result::kNoStream;
  // Room first, so that nothing is allocated while the window thread may wait.
  out.bytes.reserve(kBytesPerChannel);
  out.ends.reserve(kFramesPerChannel);
  const Channel& c = channels_[station][channel];
  std::lock_guard lock(c.mutex);
  if (!c.haveKey || c.frames == 0) return Result::kNoKeyFrame;
  out.width = c.width;
  out.height = c.height;
  out.generation = c.generation;
  out.bytes.assign(c.buffer.get(), c.buffer.get() + c.used);
  out.ends.assign(c.ends.get(), c.ends.get() + c.frames);
  return Result::kOk;
}

size_t SnapshotCache::bytesHeld(int station, int channel) const {
  if (!enabled_ || !valid(station, channel)) return 0;
  const Channel& c = channels_[station][channel];
  std::lock_guard lock(c.mutex);
  return c.used;
}

void SnapshotCache::pictureSize(int station, int channel, int& width, int& height) const {
  width = height = 0;
  if (!enabled_ || !valid(station, channel)) return;
  const Channel& c = channels_[station][channel];
  std::lock_guard lock(c.mutex);
  width = c.width;
  height = c.height;
}

}  // namespace stationhub::relay
