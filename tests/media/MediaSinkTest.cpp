#include "media/MediaSink.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/ManualEventLoop.h"
#include "tests/support/Djpeg.h"
#include "tests/support/MediaSinkTestSupport.h"
#include "tests/support/Mpeg4TestStream.h"
#include "tests/support/TempDir.h"

namespace stationhub::media {
namespace {

using Bytes = std::vector<uint8_t>;

using testing::audioHeader;
using testing::FakeOwner;
using testing::videoHeader;

class MediaSinkTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { frames_ = testing::encodeTestFrames(160, 120, 12, 10); }
  int header(const Bytes& h) {
    return sink_.PutHeader(true, h.data(), static_cast<uint32_t>(h.size()));
  }
  int frame(const Bytes& f, uint8_t key = 0) {
    return sink_.PutData(true, 0, key, f.data(), static_cast<uint32_t>(f.size()));
  }

  static std::vector<testing::EncodedFrame> frames_;
  FakeOwner owner_;
  platform::ManualEventLoop loop_;
  MediaSink sink_{owner_, loop_};
};
std::vector<testing::EncodedFrame> MediaSinkTest::frames_;

TEST_F(MediaSinkTest, OpenAndCloseReportTheirState) {
  EXPECT_EQ(sink_.Close(), 1);
  EXPECT_EQ(header(videoHeader(160, 120, 1)), 1);  // before Open
  EXPECT_EQ(sink_.Open(), 0);
  EXPECT_EQ(sink_.Open(""), 1);
  EXPECT_TRUE(sink_.isOpen());
  EXPECT_EQ(sink_.mode(), MediaSink::kLiveMode);
  EXPECT_EQ(sink_.Close(), 0);
  EXPECT_EQ(owner_.invalidations, 1);  // the control repaints black
  EXPECT_EQ(sink_.Close(), 1);
}

TEST_F(MediaSinkTest, VideoHeaderBuildsTheDisplayForItsSize) {
  ASSERT_EQ(sink_.Open(), 0);
  EXPECT_EQ(sink_.Resize(100, 100), 1);            // no video window before a header
  EXPECT_EQ(frame(frames_.at(0).data, 1), 1);      // video not started
  EXPECT_EQ(header({0xA0, 0x00, 0x78, 0x00}), 3);  // 4 bytes
  EXPECT_FALSE(sink_.videoStarted());
  EXPECT_FALSE(sink_.videoFormatKnown());

  ASSERT_EQ(header(videoHeader(160, 120, 1)), 0);
  EXPECT_TRUE(sink_.videoStarted());
  EXPECT_EQ(sink_.frameRateDivisor(), 1);
  EXPECT_EQ(sink_.pipeline().frameCapacity(), 57600u);
  EXPECT_EQ(owner_.video.opens, 1);
  EXPECT_EQ(owner_.video.pictureWidth, 160);
  // The picture fills the control's window and follows its size.
  EXPECT_EQ(owner_.video.w, 320);
  EXPECT_EQ(owner_.video.h, 240);
  EXPECT_EQ(sink_.Resize(640, 480), 0);
  EXPECT_EQ(owner_.video.w, 640);
  EXPECT_EQ(owner_.video.h, 480);

  // One byte more than width x height x 3: refused, not decoded.
  EXPECT_EQ(frame(Bytes(57601, 0)), 3);
  EXPECT_EQ(owner_.video.presents, 0);

  // Another size tears the display down and builds it again.
  ASSERT_EQ(header(videoHeader(352, 288, 2)), 0);
  EXPECT_EQ(owner_.video.closes, 1);
  EXPECT_EQ(owner_.video.opens, 2);
  EXPECT_EQ(sink_.pipeline().frameCapacity(), 352u * 288u * 3u);
  EXPECT_EQ(sink_.frameRateDivisor(), 2);
}

TEST_F(MediaSinkTest, FramesAreDecodedOnlyWhileTheWindowIsVisible) {
  ASSERT_FALSE(frames_.empty());
  ASSERT_EQ(sink_.Open(), 0);
  ASSERT_EQ(header(videoHeader(160, 120, 1)), 0);
  ASSERT_TRUE(frames_[0].key);
  EXPECT_EQ(frame(frames_[0].data, 1), 0);
  EXPECT_EQ(owner_.video.presents, 1);
  // Left red, right blue (B, G, R).
  ASSERT_EQ(owner_.video.lastPixel.size(), 6u);
  EXPECT_GT(owner_.video.lastPixel[2], 180);
  EXPECT_LT(owner_.video.lastPixel[0], 80);
  EXPECT_GT(owner_.video.lastPixel[3], 180);
  EXPECT_LT(owner_.video.lastPixel[5], 80);

  owner_.visible = false;
  EXPECT_EQ(frame(frames_[1].data), 0);
  EXPECT_EQ(owner_.video.presents, 1);
  owner_.visible = true;
  EXPECT_EQ(frame(frames_[2].data), 0);
  EXPECT_EQ(owner_.video.presents, 2);
  // An empty frame, no bytes at address 0 as the control passes a host's
  // empty block, is refused unread, and decoding goes on with the next.
  EXPECT_EQ(sink_.PutData(true, 0, 0, nullptr, 0), 3);
  EXPECT_EQ(owner_.video.presents, 2);
  EXPECT_EQ(frame(frames_[3].data), 0);
  EXPECT_EQ(owner_.video.presents, 3);

  // After Close frames are refused until a new Open and a new header.
  EXPECT_EQ(sink_.Close(), 0);
  EXPECT_EQ(owner_.video.closes, 1);
  EXPECT_EQ(frame(frames_[3].data), 1);
  ASSERT_EQ(sink_.Open(), 0);
  EXPECT_EQ(frame(frames_[3].data), 1);
  ASSERT_EQ(header(videoHeader(160, 120, 1)), 0);
  EXPECT_EQ(frame(frames_[10].data, 1), 0);
}

TEST_F(MediaSinkTest, WithoutADecoderTheHeaderReturnsFourAndFramesOne) {
  sink_.setDecoderLookup([](AVCodecID) -> const AVCodec* { return nullptr; });
  ASSERT_EQ(sink_.Open(), 0);
  EXPECT_EQ(header(videoHeader(160, 120, 1)), 4);
  EXPECT_FALSE(sink_.videoStarted());
  EXPECT_EQ(frame(frames_.at(0).data, 1), 1);
  EXPECT_FALSE(sink_.CatchImage("/nonexistent/never.jpg"));
  // Audio is unaffected.
  const Bytes a = audioHeader(8000, 32216);
  EXPECT_EQ(sink_.PutHeader(false, a.data(), 9), 0);
}

TEST_F(MediaSinkTest, ImpossiblePictureSizesBuildNoDisplay) {
  ASSERT_EQ(sink_.Open(), 0);
  EXPECT_EQ(header(videoHeader(0, 120, 1)), 4);
  EXPECT_EQ(header(videoHeader(65535, 65535, 1)), 4);
  EXPECT_EQ(sink_.pipeline().frameCapacity(), 0u);
  EXPECT_EQ(header(videoHeader(704, 576, 1)), 0);
}

TEST_F(MediaSinkTest, AudioHeaderRangeTest) {
  struct Case {
    int32_t sampleRate, bitRate;
    uint32_t size;
    int result, channels;
  };
  const Case cases[] = {
      {8000, 32216, 9, 0, 1},    // 200 passes
      {7960, 32216, 9, 6, 0},    // 199 fails
      {8000, 64432, 9, 0, 2},    // 10,470.2 > 8000: two channels, 400
      {400040, 32216, 9, 6, 0},  // 10,001 fails
      {8000, 32216, 8, 3, 0},    // too short
  };
  ASSERT_EQ(sink_.Open(), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sampleRate);
    const Bytes a = audioHeader(c.sampleRate, c.bitRate);
    EXPECT_EQ(sink_.PutHeader(false, a.data(), c.size), c.result);
    if (c.result == 0) {
      EXPECT_EQ(sink_.audioChannels(), c.channels);
    }
  }
  // A failing header leaves the audio side as it was: still started.
  EXPECT_TRUE(sink_.audioStarted());
  const Bytes big(65537, 0);
  EXPECT_EQ(sink_.PutData(false, 0, 0, big.data(), 65537), 4);
  EXPECT_EQ(sink_.PutData(false, 0, 0, big.data(), 508), 0);
  ASSERT_EQ(sink_.Close(), 0);
  EXPECT_EQ(sink_.PutData(false, 0, 0, big.data(), 508), 1);
}

// Reads a JPEG back with djpeg: width, height and the RGB pixels.
using Decoded = stationhub::testing::DjpegPicture;
Decoded djpeg(const std::string& file) {
  return stationhub::testing::decodeWithDjpeg(file);
}

TEST_F(MediaSinkTest, CatchImageWritesThePictureOnDisplayAsJpeg) {
  const stationhub::testing::TempDir dir("media-sink-test");
  ASSERT_TRUE(dir.valid());
  const std::string file = dir.file("shot.jpg");

  ASSERT_EQ(sink_.Open(), 0);
  EXPECT_FALSE(sink_.CatchImage(file.c_str()));  // no display
  ASSERT_EQ(header(videoHeader(160, 120, 1)), 0);
  EXPECT_FALSE(sink_.CatchImage(file.c_str()));  // no picture yet
  EXPECT_FALSE(std::filesystem::exists(file));
  ASSERT_EQ(frame(frames_.at(0).data, 1), 0);
  // Hidden: the last picture shown is still the one saved.
  owner_.visible = false;
  EXPECT_TRUE(sink_.CatchImage(file.c_str()));
  Decoded d = djpeg(file);
  ASSERT_EQ(d.width, 160);
  ASSERT_EQ(d.height, 120);
  ASSERT_EQ(d.rgb.size(), 160u * 120u * 3u);
  const uint8_t* left = &d.rgb[(60 * 160 + 20) * 3];
  const uint8_t* right = &d.rgb[(60 * 160 + 140) * 3];
  EXPECT_GT(left[0], 180);  // red
  EXPECT_LT(left[2], 80);
  EXPECT_GT(right[2], 180);  // blue
  EXPECT_LT(right[0], 80);

  // Again with the same path: the file is replaced.
  std::filesystem::resize_file(file, 3);
  EXPECT_TRUE(sink_.CatchImage(file.c_str()));
  EXPECT_EQ(djpeg(file).width, 160);

  // A file that cannot be written is no snapshot: false, and why.
  const std::string missing = dir.file("no/shot.jpg");
  EXPECT_FALSE(sink_.CatchImage(missing.c_str()));
  EXPECT_FALSE(std::filesystem::exists(missing));
  EXPECT_EQ(sink_.pipeline().snapshotError(),
            "cannot write " + missing + ": No such file or directory");
  // A write that fails at the flush (a full disk) is a failure too.
  EXPECT_FALSE(sink_.CatchImage("/dev/full"));
  EXPECT_EQ(sink_.pipeline().snapshotError(), "cannot write /dev/full: No space left on device");
  EXPECT_TRUE(std::filesystem::exists("/dev/full"));  // a device is never removed
  EXPECT_TRUE(sink_.CatchImage(file.c_str()));
  EXPECT_EQ(sink_.pipeline().snapshotError(), "");

  ASSERT_EQ(sink_.Close(), 0);
  EXPECT_FALSE(sink_.CatchImage(file.c_str()));
  EXPECT_EQ(sink_.pipeline().snapshotError(), "no picture on display");
}

// File playback mode through the owner's playback window: the calls in their
// order, the window's own failures (2, the window closed again, the sink still
// closed), and the live side refused while the file plays.
TEST(MediaSinkFilePlayback, OpensPlaysPlacesAndClosesThePlaybackWindow) {
  struct FakePlayback : PlaybackWindow {
    int openResult = 0, playResult = 0;
    std::vector<std::string> calls;
    int open(const char* file) override {
      calls.push_back(std::string("open ") + file);
      return openResult;
    }
    int play() override {
      calls.push_back("play");
      return playResult;
    }
    void setPosition(int x, int y, int w, int h) override {
      calls.push_back("place " + std::to_string(x) + "," + std::to_string(y) + "," +
                      std::to_string(w) + "x" + std::to_string(h));
    }
    void close() override { calls.push_back("close"); }
  };
  struct Owner : FakeOwner {
    PlaybackWindow* window = nullptr;
    PlaybackWindow* playbackWindow() override { return window; }
  } owner;
  platform::ManualEventLoop loop;
  MediaSink sink(owner, loop);
  // No playback window at all.
  EXPECT_EQ(sink.Open("clip.mp4"), 2);
  FakePlayback window;
  owner.window = &window;
  using Calls = std::vector<std::string>;
  struct Case {
    int openResult, playResult;
    Calls calls;
  };
  const Case failures[] = {
      {1, 0, {"open clip.mp4", "close"}},
      {0, 1, {"open clip.mp4", "play", "close"}},
  };
  for (const Case& c : failures) {
    window.calls.clear();
    window.openResult = c.openResult;
    window.playResult = c.playResult;
    EXPECT_EQ(sink.Open("clip.mp4"), 2);
    EXPECT_EQ(window.calls, c.calls);
    EXPECT_FALSE(sink.isOpen());
    EXPECT_EQ(sink.Close(), 1);
  }

  window.calls.clear();
  window.openResult = window.playResult = 0;
  sink.SetSavedFileName("rec.avi");
  owner.width = 200;
  owner.height = 150;
  ASSERT_EQ(sink.Open("clip.mp4"), 0);
  EXPECT_EQ(window.calls, (Calls{"open clip.mp4", "play", "place 0,0,200x150"}));
  EXPECT_EQ(sink.mode(), MediaSink::kFilePlaybackMode);
  EXPECT_EQ(sink.savedFileName(), "");  // no recording in this mode
  EXPECT_EQ(sink.Open(""), 1);
  const Bytes v = videoHeader(160, 120, 1);
  const Bytes a = audioHeader(8000, 32216);
  EXPECT_EQ(sink.PutHeader(true, v.data(), 5), 2);
  EXPECT_EQ(sink.PutHeader(false, a.data(), 9), 2);
  EXPECT_EQ(sink.PutData(true, 0, 1, v.data(), 5), 1);
  EXPECT_EQ(sink.PutData(false, 0, 1, a.data(), 9), 1);
  EXPECT_EQ(sink.Resize(300, 300), 1);  // the playback window keeps its size
  window.calls.clear();
  const int before = owner.invalidations;
  EXPECT_EQ(sink.Close(), 0);
  EXPECT_EQ(window.calls, (Calls{"close"}));
  EXPECT_EQ(owner.invalidations, before + 1);
  // Live mode again afterwards.
  EXPECT_EQ(sink.Open(), 0);
  EXPECT_EQ(sink.PutHeader(false, a.data(), 9), 0);
  EXPECT_EQ(sink.Close(), 0);
  EXPECT_EQ(window.calls, (Calls{"close"}));
}

}  // namespace
}  // namespace stationhub::media
