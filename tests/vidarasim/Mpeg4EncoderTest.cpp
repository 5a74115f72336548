#include "tools/vidara-sim/Mpeg4Encoder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>
#include <vector>

#include "devicelink/DeviceProtocol.h"
#include "tests/vidarasim/FfmpegDecode.h"
#include "tools/vidara-sim/TestPicture.h"

namespace stationhub::vidarasim {
namespace {

struct Case {
  const char* name;
  VideoFormat format;
  int frames;
};

// Picture sizes of the four video modes, frame rates of several codes, key
// frame intervals of several I-P codes, the quantizer's extremes.
const Case kCases[] = {
    {"NTSC CIF, 30 fps, key every 2, q 5", {320, 240, 30, 1, 2, 5}, 7},
    {"NTSC full, 7.5 fps, key every 4, q 31", {640, 480, 30, 4, 4, 31}, 9},
    {"PAL CIF, 12.5 fps, key every 8, q 10", {352, 288, 25, 2, 8, 10}, 17},
    {"PAL full, 0.78 fps, key every 4, q 1", {704, 576, 25, 32, 4, 1}, 5},
};

struct Encoded {
  std::vector<uint8_t> data;
  bool key;
};

std::vector<Encoded> encodeFrames(const VideoFormat& format, int count) {
  Mpeg4Encoder encoder;
  std::string error;
  EXPECT_TRUE(encoder.open(format, &error)) << error;
  TestPicture painter(1);
  std::vector<Encoded> out;
  for (int i = 0; i < count && encoder.isOpen(); ++i) {
    PlanarPicture picture{};
    EXPECT_TRUE(encoder.picture(&picture));
    const std::string_view lines[2] = {"VIDARA 127.3.0.1", "CH 1 12:34:56.789"};
    painter.paint(picture, static_cast<uint32_t>(i), lines, 2);
    Mpeg4Encoder::Frame frame;
    EXPECT_TRUE(encoder.encode(&frame));
    out.push_back({std::vector<uint8_t>(frame.data, frame.data + frame.size), frame.key});
  }
  return out;
}

// Mean distance of the chroma samples from grey: a colourful picture is far from 0.
double chromaSpread(const AVFrame& f) {
  double sum = 0;
  int n = 0;
  for (int plane = 1; plane <= 2; ++plane)
    for (int y = 0; y < f.height / 2; y += 4)
      for (int x = 0; x < f.width / 2; x += 4) {
        sum += std::abs(f.data[plane][y * f.linesize[plane] + x] - 128);
        ++n;
      }
  return sum / n;
}

TEST(Mpeg4Encoder, FramesDecodeAtTheModeSizeWithKeyFramesAtTheInterval) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto frames = encodeFrames(c.format, c.frames);
    ASSERT_EQ(frames.size(), static_cast<size_t>(c.frames));
    auto decoder = testing::openDecoder(AV_CODEC_ID_MPEG4);
    ASSERT_TRUE(decoder);
    for (int i = 0; i < c.frames; ++i) {
      const bool keyDue = i % c.format.keyInterval == 0;
      EXPECT_EQ(frames[i].key, keyDue) << "frame " << i;
      // A frame must fit 255 fragments of the largest datagram.
      EXPECT_LT(frames[i].data.size(), 255 * devicelink::kFragmentDataMax) << "frame " << i;
      auto picture = testing::decodeOne(decoder.get(), frames[i].data.data(),
                                        static_cast<int>(frames[i].data.size()));
      ASSERT_TRUE(picture) << "frame " << i;
      EXPECT_EQ(picture->width, c.format.width);
      EXPECT_EQ(picture->height, c.format.height);
      EXPECT_EQ(picture->key_frame != 0, keyDue) << "frame " << i;
      EXPECT_GT(chromaSpread(*picture), 20.0) << "the test picture is colourful";
    }
  }
}

// A receiver that joins mid-stream starts at a key frame: each key frame must
// carry what the decoder needs on its own.
TEST(Mpeg4Encoder, DecoderJoiningAtALaterKeyFrameDecodesIt) {
  const VideoFormat format{352, 288, 25, 1, 4, 5};
  const auto frames = encodeFrames(format, 9);
  ASSERT_EQ(frames.size(), 9u);
  ASSERT_TRUE(frames[8].key);
  auto decoder = testing::openDecoder(AV_CODEC_ID_MPEG4);
  ASSERT_TRUE(decoder);
  for (int i = 8; i < 9; ++i) {
    auto picture = testing::decodeOne(decoder.get(), frames[i].data.data(),
                                      static_cast<int>(frames[i].data.size()));
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, 352);
    EXPECT_EQ(picture->height, 288);
  }
}

// The configured quantizer sets the coarseness: a finer quantizer gives every
// frame more bytes.
TEST(Mpeg4Encoder, FinerQuantizerGivesLargerFrames) {
  const auto fine = encodeFrames({352, 288, 25, 1, 4, 2}, 4);
  const auto coarse = encodeFrames({352, 288, 25, 1, 4, 31}, 4);
  ASSERT_EQ(fine.size(), 4u);
  ASSERT_EQ(coarse.size(), 4u);
  for (size_t i = 0; i < fine.size(); ++i)
    EXPECT_GT(fine[i].data.size(), 2 * coarse[i].data.size()) << "frame " << i;
}

// The picture moves: consecutive frames differ.
TEST(Mpeg4Encoder, TestPictureMovesFromFrameToFrame) {
  const VideoFormat format{320, 240, 30, 1, 2, 3};
  const auto frames = encodeFrames(format, 3);
  auto decoder = testing::openDecoder(AV_CODEC_ID_MPEG4);
  ASSERT_TRUE(decoder);
  auto a = testing::decodeOne(decoder.get(), frames[0].data.data(),
                              static_cast<int>(frames[0].data.size()));
  ASSERT_TRUE(a);
  std::vector<uint8_t> first(a->data[0], a->data[0] + a->linesize[0] * a->height);
  auto b = testing::decodeOne(decoder.get(), frames[2].data.data(),
                              static_cast<int>(frames[2].data.size()));
  ASSERT_TRUE(b);
  // Frame 2 is the next key frame (interval 2), so it decodes without frame 1.
  int changed = 0;
  for (int y = 0; y < b->height; ++y)
    for (int x = 0; x < b->width; ++x)
      changed += std::abs(first[y * a->linesize[0] + x] - b->data[0][y * b->linesize[0] + x]) > 8;
  EXPECT_GT(changed, b->width * b->height / 4);
}

}  // namespace
}  // namespace stationhub::vidarasim
