#pragma once

// Test material for recordings: MPEG-4 frames from the simulator's encoder and
// IMA ADPCM blocks of a tone from its audio encoder.

#include <cmath>
#include <cstdint>
#include <numbers>
#include <numeric>
#include <string>
#include <vector>

#include "tests/support/Mpeg4TestStream.h"
#include "tools/vidara-sim/ImaAdpcmEncoder.h"
#include "tools/vidara-sim/Mpeg4Encoder.h"
#include "tools/vidara-sim/TestPicture.h"

namespace stationhub::media::testing {

// MPEG-4 frames whose own timing is the stream's (rate / scale frames a second),
// as the video server's are: readers that guess a frame rate from the pictures
// then agree with the file.
inline std::vector<EncodedFrame> encodeAtRate(int width, int height, int count, int keyInterval,
                                              int rate, int scale) {
  std::vector<EncodedFrame> out;
  vidarasim::VideoFormat format;
  format.width = width;
  format.height = height;
  const int common = std::gcd(rate, scale);
  format.rateNumerator = rate / common;
  format.rateDenominator = scale / common;
  format.keyInterval = keyInterval;
  vidarasim::Mpeg4Encoder encoder;
  std::string error;
  if (!encoder.open(format, &error)) return out;
  const vidarasim::TestPicture painter(0);
  for (int i = 0; i < count; ++i) {
    vidarasim::PlanarPicture picture{};
    if (!encoder.picture(&picture)) break;
    painter.paint(picture, static_cast<uint32_t>(i), nullptr, 0);
    vidarasim::Mpeg4Encoder::Frame frame;
    if (!encoder.encode(&frame)) break;
    out.push_back({std::vector<uint8_t>(frame.data, frame.data + frame.size), frame.key});
  }
  return out;
}

// `count` blocks of a tone of `hz` at 8000 samples a second, phase carried on.
inline std::vector<std::vector<uint8_t>> imaBlocks(int count, double hz = 440) {
  std::vector<std::vector<uint8_t>> blocks;
  vidarasim::ImaAdpcmEncoder encoder;
  std::vector<int16_t> pcm(vidarasim::ImaAdpcmEncoder::kSamplesPerBlock);
  int n = 0;
  for (int b = 0; b < count; ++b) {
    for (auto& s : pcm)
      s = static_cast<int16_t>(8000 * std::sin(2 * std::numbers::pi * hz * n++ / 8000));
    std::vector<uint8_t> block(vidarasim::ImaAdpcmEncoder::kBlockAlign);
    encoder.encodeBlock(pcm.data(), block.data());
    blocks.push_back(std::move(block));
  }
  return blocks;
}

}  // namespace stationhub::media::testing
