/*
 * Encodes one block of 16-bit mono samples as IMA ADPCM. The block head keeps the first sample
 * unchanged and the current step index. Each later sample becomes a 4-bit code from encodeSample,
 * which updates the running predictor and step index the same way a decoder does. The predictor
 * restarts from the head sample in each block, while the step index carries over in the encoder
 * from one block to the next.
 */
#include "tools/vidara-sim/ImaAdpcmEncoder.h"

#include <algorithm>

#include "platform/ByteOrder.h"

namespace stationhub::vidarasim {
namespace {

constexpr int kStepTable[89] = {
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,   21,    23,
    25,    28,    31,    34,    37,    41,    45,    50,    55,    60,    66,   73,    80,
    88,    97,    107,   118,   130,   143,   157,   173,   190,   209,   230,  253,   279,
    307,   337,   371,   408,   449,   494,   544,   598,   658,   724,   796,  876,   963,
    1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,  2272,  2499,  2749, 3024,  3327,
    3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,  9493, 10442, 11487,
    12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};

constexpr int kIndexTable[16] = {-1, -1, -1, -1, 2, 4, 6, 8, -1, -1, -1, -1, 2, 4, 6, 8};

// Picks the code for one sample and moves predictor and step index exactly as
// a decoder does: difference ((2 * magnitude + 1) * step) / 8.
uint8_t encodeSample(int sample, int& predictor, int& stepIndex) {
  const int step = kStepTable[stepIndex];
  int diff = sample - predictor;
  uint8_t sign = 0;
  if (diff < 0) {
    sign = 8;
    diff = -diff;
  }
  // The magnitude is the difference measured in quarter steps, capped at 7. For example, step 16
  // and diff 37 give 148 / 16 = 9, which is capped to 7, so delta becomes (15 * 16) >> 3 = 30.
  const int magnitude = std::min(7, (diff * 4) / step);
  const int delta = ((2 * magnitude + 1) * step) >> 3;
  predictor = std::clamp(sign ? predictor - delta : predictor + delta, -32768, 32767);
  const uint8_t code = static_cast<uint8_t>(sign | magnitude);
  // Magnitudes 0 to 3 lower the step index by one and 4 to 7 raise it. The sign bit changes
  // nothing because both halves of the table match. Clamping keeps the index inside the 89-entry
  // step table.
  stepIndex = std::clamp(stepIndex + kIndexTable[code], 0, 88);
  return code;
}

}  // namespace

void ImaAdpcmEncoder::encodeBlock(const int16_t* samples, uint8_t* block) {
  int predictor = samples[0];
  platform::writeLe16(block, static_cast<uint16_t>(samples[0]));
  block[2] = static_cast<uint8_t>(stepIndex_);
  block[3] = 0;
  uint8_t* out = block + 4;
  // The loop starts at 1 because sample 0 sits in the head. With 1009 samples the pairs run i = 1
  // to 1007, filling 504 bytes after the 4-byte head.
  for (int i = 1; i < kSamplesPerBlock; i += 2) {
    const uint8_t low = encodeSample(samples[i], predictor, stepIndex_);
    const uint8_t high = encodeSample(samples[i + 1], predictor, stepIndex_);
    *out++ = static_cast<uint8_t>(low | (high << 4));
  }
}

}  // namespace stationhub::vidarasim
