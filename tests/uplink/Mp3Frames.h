#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "mp3/Mp3Frame.h"

// The uplink's MP3 frames as the station takes them: MPEG-1 Layer III, 128
// kbit/s, 44.1 kHz, 417 bytes, 418 with the padding bit.
namespace stationhub::uplink::testing {

inline bool isUplinkFrameHeader(const uint8_t* p) {
  return p[0] == 0xFF && (p[1] & 0xFE) == 0xFA && (p[2] & 0xFC) == 0x90;
}

// Splits `bytes` into uplink frames. False when they are anything but whole
// uplink frames back to back.
inline bool splitUplinkFrames(const std::vector<uint8_t>& bytes,
                              std::vector<std::vector<uint8_t>>& frames) {
  frames.clear();
  size_t at = 0;
  while (at < bytes.size()) {
    if (bytes.size() - at < 4 || !isUplinkFrameHeader(&bytes[at])) return false;
    const size_t length = mp3::layer3FrameLength(&bytes[at]);
    if (bytes.size() - at < length) return false;
    frames.emplace_back(bytes.begin() + at, bytes.begin() + at + length);
    at += length;
  }
  return true;
}

}  // namespace stationhub::uplink::testing
