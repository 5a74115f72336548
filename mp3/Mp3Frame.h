#pragma once

#include <cstddef>
#include <cstdint>

namespace stationhub::mp3 {

// Bytes of the MPEG audio Layer III frame (MPEG-1, 2 or 2.5) whose 4-byte
// header starts at `header`, padding included; 0 when the bytes are no such
// header (no sync, another layer, a free or bad bit rate, a reserved rate).
// Inline: test helpers read frames with it without linking the encoder.
inline size_t layer3FrameLength(const uint8_t* h) {
  if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0) return 0;
  const int version = (h[1] >> 3) & 3;  // 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5
  const int layer = (h[1] >> 1) & 3;    // 1 Layer III
  const int bitrateIndex = h[2] >> 4;
  const int rateIndex = (h[2] >> 2) & 3;
  if (version == 1 || layer != 1 || bitrateIndex == 0 || bitrateIndex == 15 || rateIndex == 3)
    return 0;
  static constexpr int kMpeg1Kbps[15] = {0,   32,  40,  48,  56,  64,  80, 96,
                                         112, 128, 160, 192, 224, 256, 320};
  static constexpr int kMpeg2Kbps[15] = {0,  8,  16, 24,  32,  40,  48, 56,
                                         64, 80, 96, 112, 128, 144, 160};
  static constexpr int kRates[3] = {44100, 48000, 32000};
  const bool mpeg1 = version == 3;
  // MPEG-2 halves the sampling rates of MPEG-1, MPEG-2.5 quarters them.
  const int rate = kRates[rateIndex] >> (mpeg1 ? 0 : version == 2 ? 1 : 2);
  const int kbps = (mpeg1 ? kMpeg1Kbps : kMpeg2Kbps)[bitrateIndex];
  const int padding = (h[2] >> 1) & 1;
  return static_cast<size_t>((mpeg1 ? 144000 : 72000) * kbps / rate + padding);
}

}  // namespace stationhub::mp3
