#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "link/RelayProtocol.h"
#include "relay/StationControl.h"

namespace stationhub::relay {

// The frames of each channel since its last key frame, kept so that a
// snapshot can be decoded when someone asks for one, and only then.
//
// Each of the sixteen channels of the linked stations has one buffer of
// kBytesPerChannel bytes (16 MiB in all) and a table of kFramesPerChannel
// frames, reserved and touched once by enable(); storing a frame copies it
// and never allocates. A key frame
// starts the channel over. When the frames of one key-frame interval outgrow
// the buffer or the table, or a frame was lost, the channel keeps what it has
// (a picture that is a little older) and takes nothing more until the next
// key frame, since a decoder cannot go on past a missing frame anyway; a key
// frame larger than the whole buffer leaves the channel without a picture.
//
// The window thread stores frames; any thread copies a channel out. Each
// channel has its own small lock, held only for a copy: the window thread
// waits at most for one copy of a channel's buffer.
class SnapshotCache {
 public:
  static constexpr size_t kBytesPerChannel = 1 << 20;
  // Room for the longest key-frame interval the relay configures (256).
  static constexpr int kFramesPerChannel = 512;

  enum class Result {
    kNoStream,    // nothing reserved for this station and channel
    kNoKeyFrame,  // no key frame yet (or since the station was lost)
    kOk
  };

  // What copy() hands out: the video header's picture size, the frames from
  // the key frame on, one after another, and where each ends.
  struct Frames {
    int width = 0;
    int height = 0;
    uint64_t generation = 0;
    std::vector<uint8_t> bytes;
    std::vector<size_t> ends;
  };

  SnapshotCache();
  ~SnapshotCache();
  SnapshotCache(const SnapshotCache&) = delete;
  SnapshotCache& operator=(const SnapshotCache&) = delete;

  // Reserves the buffers; until then every store returns at once, so a relay
  // that serves no snapshots pays one test per frame.
  void enable();
  bool enabled() const { return enabled_; }

  // Window thread.
  void putHeader(int station, int channel, const uint8_t* data, int size);
  void putFrame(int station, int channel, bool key, const uint8_t* data, int size);
  // A frame of the channel was lost: nothing more until the next key frame.
  void frameLost(int station, int channel);
  // The station was lost: its channels wait for a new key frame.
  void resetStation(int station);

  // Any thread: a copy of the channel's frames.
  Result copy(int station, int channel, Frames& out) const;
  // Bytes held for a channel now: more than 0 once a key frame is held.
  size_t bytesHeld(int station, int channel) const;
  // The size of the channel's last video header; 0 x 0 before the first.
  void pictureSize(int station, int channel, int& width, int& height) const;

 private:
  struct Channel {
    mutable std::mutex mutex;
    // Guarded by mutex.
    std::unique_ptr<uint8_t[]> buffer;
    std::unique_ptr<size_t[]> ends;
    size_t used = 0;
    int frames = 0;
    bool haveKey = false;
    bool closed = false;  // full or after a loss: waits for the next key frame
    int width = 0;
    int height = 0;
    uint64_t generation = 0;  // frames stored so far
  };
  static bool valid(int station, int channel) {
    return station >= 0 && station < kLinkedStations && channel >= 0 && channel < link::kChannels;
  }

  bool enabled_ = false;
  std::array<std::array<Channel, link::kChannels>, kLinkedStations> channels_;
};

}  // namespace stationhub::relay
