#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/ByteOrder.h"

// The two stream headers a video server sends before its frames. They travel
// unchanged from the video server through VSLinkCtrl and the relay to the media
// sink, which is the only reader of their fields; this is their one definition.
namespace stationhub::link {

inline constexpr int kVideoHeaderSize = 5;
inline constexpr int kAudioHeaderSize = 9;

// Video header: width and height (16-bit), then the frame-rate divisor.
struct VideoHeader {
  uint16_t width = 0;
  uint16_t height = 0;
  uint8_t frameRateDivisor = 0;
};

// Audio header: sample rate and bit rate (32-bit); the ninth byte is read by nobody.
struct AudioHeader {
  uint32_t sampleRate = 0;
  uint32_t bitRate = 0;
};

// Reads the first five bytes; false when fewer arrived. Longer input is
// accepted: where only exactly five bytes are valid, the caller checks that.
inline bool parseVideoHeader(const uint8_t* data, size_t size, VideoHeader& out) {
  if (data == nullptr || size < static_cast<size_t>(kVideoHeaderSize)) return false;
  out.width = platform::readLe16(data);
  out.height = platform::readLe16(data + 2);
  out.frameRateDivisor = data[4];
  return true;
}

// Reads the first nine bytes; false when fewer arrived.
inline bool parseAudioHeader(const uint8_t* data, size_t size, AudioHeader& out) {
  if (data == nullptr || size < static_cast<size_t>(kAudioHeaderSize)) return false;
  out.sampleRate = platform::readLe32(data);
  out.bitRate = platform::readLe32(data + 4);
  return true;
}

// Writes the five bytes; returns kVideoHeaderSize.
inline int writeVideoHeader(uint8_t out[kVideoHeaderSize], const VideoHeader& header) {
  platform::writeLe16(out, header.width);
  platform::writeLe16(out + 2, header.height);
  out[4] = header.frameRateDivisor;
  return kVideoHeaderSize;
}

// Writes the nine bytes, the unread one as zero; returns kAudioHeaderSize.
inline int writeAudioHeader(uint8_t out[kAudioHeaderSize], const AudioHeader& header) {
  platform::writeLe32(out, header.sampleRate);
  platform::writeLe32(out + 4, header.bitRate);
  out[8] = 0;
  return kAudioHeaderSize;
}

}  // namespace stationhub::link
