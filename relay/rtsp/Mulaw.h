#pragma once

#include <cstddef>
#include <cstdint>

namespace stationhub::relay::rtsp {

// G.711 mu-law: a 16-bit sample to its 8-bit code (the usual bias-and-segment
// form: 14-bit magnitude plus bias, the segment from the highest bit set, four
// mantissa bits, the whole inverted).
inline uint8_t mulawFromLinear(int16_t sample) {
  constexpr int kBias = 0x84;
  constexpr int kClip = 32635;
  int value = sample;
  const uint8_t sign = value < 0 ? 0x80 : 0x00;
  if (value < 0) value = -value;
  if (value > kClip) value = kClip;
  value += kBias;
  int segment = 7;
  for (int mask = 0x4000; (value & mask) == 0 && segment > 0; mask >>= 1) --segment;
  const int mantissa = (value >> (segment + 3)) & 0x0F;
  return static_cast<uint8_t>(~(sign | (segment << 4) | mantissa));
}

// The code back to a 16-bit sample, for tests.
inline int16_t linearFromMulaw(uint8_t code) {
  code = static_cast<uint8_t>(~code);
  const int segment = (code >> 4) & 0x07;
  const int mantissa = code & 0x0F;
  const int magnitude = (((mantissa << 3) + 0x84) << segment) - 0x84;
  return static_cast<int16_t>((code & 0x80) != 0 ? -magnitude : magnitude);
}

inline void mulawEncode(const int16_t* samples, size_t count, uint8_t* out) {
  for (size_t i = 0; i < count; ++i) out[i] = mulawFromLinear(samples[i]);
}

}  // namespace stationhub::relay::rtsp
