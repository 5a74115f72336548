#pragma once

#include <cstdint>

namespace stationhub::vidarasim {

// Mono IMA ADPCM in the standard block layout of wave files: a 4-byte block
// head (first sample as 16-bit little-endian, step index, a zero byte), then
// two 4-bit codes a byte, low nibble first. With 508-byte blocks a block
// carries 1009 samples, the head's sample and 1008 coded ones.
//
// The encoder tracks the decoder's own predictor, so coding error does not
// build up; the step index carries over from block to block.
class ImaAdpcmEncoder {
 public:
  static constexpr int kBlockAlign = 508;
  static constexpr int kSamplesPerBlock = (kBlockAlign - 4) * 2 + 1;

  // Codes exactly kSamplesPerBlock samples into exactly kBlockAlign bytes.
  void encodeBlock(const int16_t* samples, uint8_t* block);
  void reset() { stepIndex_ = 0; }

 private:
  int stepIndex_ = 0;
};

}  // namespace stationhub::vidarasim
