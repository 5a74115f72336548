#include "tools/vidara-sim/ImaAdpcmEncoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <numbers>
#include <vector>

#include "tests/vidarasim/FfmpegDecode.h"

namespace stationhub::vidarasim {
namespace {

constexpr int kBlocks = 6;
constexpr int kN = ImaAdpcmEncoder::kSamplesPerBlock;

struct Signal {
  const char* name;
  double (*sample)(int i);
  // RMS error over RMS signal. The limits sit a little above what FFmpeg's own
  // IMA ADPCM encoder reaches on the same signals (2 kHz: 0.110, square: 0.575):
  // IMA adapts its step slowly, so loud high tones and full-scale jumps cost.
  double maxRmsErrorRatio;
};

const Signal kSignals[] = {
    {"tone 440 Hz", [](int i) { return 9000.0 * std::sin(2 * std::numbers::pi * 440 * i / 8000); },
     0.05},
    {"loud tone 2 kHz",
     [](int i) { return 30000.0 * std::sin(2 * std::numbers::pi * 2000 * i / 8000); }, 0.12},
    {"quiet tone 300 Hz",
     [](int i) { return 200.0 * std::sin(2 * std::numbers::pi * 300 * i / 8000); }, 0.10},
    // Full-scale steps: the predictor must clamp, and settle after each jump.
    {"square 50 Hz", [](int i) { return (i / 80) % 2 ? 32767.0 : -32768.0; }, 0.62},
};

// Each block decodes with FFmpeg's IMA ADPCM wave decoder (block align 508)
// into 1009 samples close to what was coded, the step index carrying over.
TEST(ImaAdpcmEncoder, BlocksRoundTripThroughFfmpegWaveDecoder) {
  EXPECT_EQ(ImaAdpcmEncoder::kSamplesPerBlock, 1009);
  for (const Signal& signal : kSignals) {
    SCOPED_TRACE(signal.name);
    auto decoder = testing::openDecoder(AV_CODEC_ID_ADPCM_IMA_WAV);
    ASSERT_TRUE(decoder);
    ImaAdpcmEncoder encoder;
    std::vector<int16_t> pcm(kN);
    std::vector<uint8_t> block(ImaAdpcmEncoder::kBlockAlign);
    double errorEnergy = 0, signalEnergy = 0;
    for (int b = 0; b < kBlocks; ++b) {
      for (int i = 0; i < kN; ++i)
        pcm[i] = static_cast<int16_t>(
            std::clamp(std::lround(signal.sample(b * kN + i)), -32768L, 32767L));
      encoder.encodeBlock(pcm.data(), block.data());
      EXPECT_LE(block[2], 88);
      EXPECT_EQ(block[3], 0);
      auto frame = testing::decodeOne(decoder.get(), block.data(), static_cast<int>(block.size()));
      ASSERT_TRUE(frame) << "block " << b;
      ASSERT_EQ(frame->nb_samples, kN);
      ASSERT_EQ(frame->format, AV_SAMPLE_FMT_S16P);
      const auto* out = reinterpret_cast<const int16_t*>(frame->data[0]);
      EXPECT_EQ(out[0], pcm[0]) << "the block head carries the first sample exactly";
      for (int i = 0; i < kN; ++i) {
        const double e = out[i] - pcm[i];
        errorEnergy += e * e;
        signalEnergy += static_cast<double>(pcm[i]) * pcm[i];
      }
    }
    EXPECT_LT(std::sqrt(errorEnergy / signalEnergy), signal.maxRmsErrorRatio);
  }
}

}  // namespace
}  // namespace stationhub::vidarasim
