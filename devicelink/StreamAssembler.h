#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "devicelink/DeviceProtocol.h"

namespace stationhub::devicelink {

// The stream events, fired on the window thread. Data points into the engine
// and is valid only until the call returns.
class StreamEventSink {
 public:
  virtual ~StreamEventSink() = default;
  virtual void FrameDrop(int32_t channel) = 0;
  virtual void HeadStreamReady(int32_t channel, bool video, const uint8_t* data, int32_t size) = 0;
  virtual void DataStreamReady(int32_t channel, bool video, int32_t frameNumber, bool key,
                               const uint8_t* data, int32_t size) = 0;
  virtual void MotionDetected(int32_t channel) = 0;
};

// One frame being put together, per kind and channel.
struct FrameSlot {
  std::unique_ptr<uint8_t[]> buffer;  // kFrameBufferSize bytes, kept across links
  int currentFrame = -1;              // frame in hand or last handled; -1 none
  int lastFragment = -1;              // index of the last fragment stored
  int byteCount = 0;                  // bytes stored in the buffer
  bool inProgress = false;
  bool dropped = false;  // from a loss until the next delivered frame
};

// Parses stream datagrams and puts frames together in eight slots (video
// channels 0-3, then audio channels 0-3), deciding what counts as a lost frame.
// Window thread only; nothing is allocated after construction.
class StreamAssembler {
 public:
  static constexpr int kSlots = 8;

  explicit StreamAssembler(StreamEventSink& sink);

  // Every slot: no current frame, byte count 0, not in progress, drop flag clear.
  void reset();

  // Dispatches one stream datagram of `size` bytes against the channel enables
  // of `enables` (the configuration record's first byte). Returns the number
  // of bytes to add to the rate count: `size` for a datagram that passed the
  // length checks, 0 for one ignored before them.
  size_t dispatch(const uint8_t* data, size_t size, uint8_t enables);

  const FrameSlot& slot(int index) const { return slots_[index]; }

 private:
  void putFragment(bool video, const Fragment& fragment);
  void loss(FrameSlot& slot, int channel);

  StreamEventSink& sink_;
  FrameSlot slots_[kSlots];
};

}  // namespace stationhub::devicelink
