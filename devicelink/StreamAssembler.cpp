#include "devicelink/StreamAssembler.h"

#include <cstring>

namespace stationhub::devicelink {

StreamAssembler::StreamAssembler(StreamEventSink& sink) : sink_(sink) {
  for (FrameSlot& slot : slots_) slot.buffer.reset(new uint8_t[kFrameBufferSize]);
}

void StreamAssembler::reset() {
  for (FrameSlot& slot : slots_) {
    slot.currentFrame = -1;
    slot.lastFragment = -1;
    slot.byteCount = 0;
    slot.inProgress = false;
    slot.dropped = false;
  }
}

size_t StreamAssembler::dispatch(const uint8_t* data, size_t size, uint8_t enables) {
  StreamDatagram datagram;
  if (!parseStreamDatagram(data, size, datagram)) return 0;
  if (datagram.type == kTypeStreamHeader) {
    // A header names no channel: it serves every channel whose bit is on. Only
    // a header of exactly its size is taken; it goes on unparsed, as it came.
    using link::kAudioHeaderSize;
    using link::kVideoHeaderSize;
    if (datagram.kind == kKindVideo && datagram.length == kVideoHeaderSize) {
      for (int i = 0; i < kChannels; ++i)
        if (enables & (1u << i)) sink_.HeadStreamReady(i, true, datagram.payload, kVideoHeaderSize);
    } else if (datagram.kind == kKindAudio && datagram.length == kAudioHeaderSize) {
      for (int i = 0; i < kChannels; ++i)
        if (enables & (1u << (i + 4)))
          sink_.HeadStreamReady(i, false, datagram.payload, kAudioHeaderSize);
    }
  } else if (datagram.type == kTypeFragment &&
             (datagram.kind == kKindVideo || datagram.kind == kKindAudio)) {
    Fragment fragment;
    if (parseFragment(datagram.payload, datagram.length, fragment))
      putFragment(datagram.kind == kKindVideo, fragment);
  }
  return size;
}

void StreamAssembler::loss(FrameSlot& slot, int channel) {
  // Only the first loss since the last delivered frame is reported.
  if (!slot.dropped) {
    slot.dropped = true;
    sink_.FrameDrop(channel);
  }
}

void StreamAssembler::putFragment(bool video, const Fragment& fragment) {
  const int channel = fragment.channel;
  if (channel >= kChannels) return;
  FrameSlot& slot = slots_[(video ? 0 : kChannels) + channel];
  const int f = fragment.frameNumber;
  const int i = fragment.index;

  if (slot.inProgress) {
    if (f != slot.currentFrame) {
      // Another frame replaces the one in hand, whose data is thrown away.
      loss(slot, channel);
      slot.currentFrame = f;
      slot.lastFragment = -1;
      slot.byteCount = 0;
    }
  } else {
    if (slot.currentFrame != -1) {
      // A late fragment of a frame already finished or given up.
      if (f == slot.currentFrame) return;
      // Frame numbers compare as plain numbers against current + 1 (1..256):
      // 255 then 0 is no loss, and a step backwards starts anew without one.
      if (f > slot.currentFrame + 1) loss(slot, channel);
    }
    slot.currentFrame = f;
    slot.lastFragment = -1;
    slot.byteCount = 0;
    slot.inProgress = true;
  }

  const int k = slot.lastFragment;
  if (k == -1 && i != 0) {
    loss(slot, channel);
    slot.inProgress = false;
    return;
  }
  if (i < k + 1) return;  // a duplicate
  if (i > k + 1) {
    loss(slot, channel);
    slot.inProgress = false;
    return;
  }

  slot.lastFragment = i;
  // Data that would not fit the frame buffer is skipped; the frame goes on.
  if (static_cast<size_t>(slot.byteCount) + fragment.dataSize < kFrameBufferSize) {
    if (fragment.dataSize > 0)
      std::memcpy(slot.buffer.get() + slot.byteCount, fragment.data, fragment.dataSize);
    slot.byteCount += static_cast<int>(fragment.dataSize);
  }

  if (i != fragment.count - 1) return;

  // Complete. Video resumes after a loss only with a key frame; audio always.
  if (!video || !slot.dropped || fragment.key) {
    slot.dropped = false;
    sink_.DataStreamReady(channel, video, f, fragment.key, slot.buffer.get(), slot.byteCount);
  }
  // Motion counts whether or not the frame itself was delivered.
  if (video && fragment.motion) sink_.MotionDetected(channel);
  slot.inProgress = false;
}

}  // namespace stationhub::devicelink
