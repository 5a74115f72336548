// The file player on its own, on the manual window thread with a manual wave
// output: opening, closing in the middle of a playback (the worker waiting
// on a full pool), playing again from the start, pausing and seeking, and
// its errors.
#include "media/FilePlayer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "audio/ManualWaveOut.h"
#include "platform/ManualEventLoop.h"
#include "tests/support/AviReaders.h"
#include "tests/support/MediaSinkTestSupport.h"
#include "tests/support/TempDir.h"

namespace stationhub::media {
namespace {

using namespace std::chrono_literals;

class FilePlayerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new stationhub::testing::TempDir("fileplayer");
    clip_ = dir_->path() / "clip.mp4";
    const testing::CommandResult made = testing::run(
        "ffmpeg -v error -y -f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i "
        "sine=f=440:sample_rate=22050 -t 2 -c:v mpeg4 -c:a aac " +
        testing::quoted(clip_));
    ASSERT_EQ(made.status, 0) << made.output;
    // Four seconds as this system records them (AVI, MPEG-4, IMA ADPCM), with
    // a key frame at every whole second.
    keyed_ = dir_->path() / "keyed.avi";
    const testing::CommandResult keyed = testing::run(
        "ffmpeg -v error -y -f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i "
        "sine=f=440:sample_rate=8000 -t 4 -c:v mpeg4 -g 25 -c:a adpcm_ima_wav -ac 1 " +
        testing::quoted(keyed_));
    ASSERT_EQ(keyed.status, 0) << keyed.output;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    auto out = std::make_unique<audio::ManualWaveOut>();
    out_ = out.get();
    ASSERT_TRUE(player_.setWaveOut(std::move(out)));
  }
  // One step of the playback: whatever the worker can decode is there, the
  // output finishes one buffer, the clock moves on 10 ms.
  bool step() {
    if (!loop_.pumpUntil([&] { return player_.workerIdle(); }, 5s)) return false;
    loop_.pump();
    out_->completeNext();
    loop_.pump();
    loop_.advance(10ms);
    return true;
  }
  bool playToEnd() {
    for (int i = 0; i < 2000 && !player_.finished(); ++i)
      if (!step()) return false;
    return player_.finished();
  }

  // Time passes with nothing taken by the output (as while it is paused).
  void idle(int times) {
    for (int i = 0; i < times; ++i) {
      loop_.pumpUntil([&] { return player_.workerIdle(); }, 5s);
      loop_.pump();
      loop_.advance(10ms);
    }
  }

  static stationhub::testing::TempDir* dir_;
  static std::filesystem::path clip_;
  static std::filesystem::path keyed_;
  platform::ManualEventLoop loop_;
  testing::FakeVideoWindow video_;
  audio::ManualWaveOut* out_ = nullptr;
  FilePlayer player_{loop_, video_};
};
stationhub::testing::TempDir* FilePlayerTest::dir_ = nullptr;
std::filesystem::path FilePlayerTest::clip_;
std::filesystem::path FilePlayerTest::keyed_;

TEST_F(FilePlayerTest, RefusesWhatItCannotPlay) {
  EXPECT_EQ(player_.play(), 1);
  EXPECT_EQ(player_.open(""), FilePlayer::kNotOpened);
  EXPECT_EQ(player_.open((dir_->path() / "missing.mp4").c_str()), FilePlayer::kNotOpened);
  EXPECT_FALSE(player_.isOpen());
  EXPECT_EQ(video_.opens, 0);
  // Nothing to hold or move before a file plays.
  EXPECT_FALSE(player_.pause());
  EXPECT_FALSE(player_.seek(0));
  ASSERT_EQ(player_.open(clip_.c_str()), FilePlayer::kOpened);
  EXPECT_FALSE(player_.pause());
  EXPECT_FALSE(player_.resume());
  EXPECT_FALSE(player_.seek(1000));
  EXPECT_EQ(player_.positionMs(), 0);
  EXPECT_NEAR(static_cast<double>(player_.durationMs()), 2000, 50);
}

// A sound file's header names any rate it likes; the player's buffers are
// sized from it, so a rate beyond any sound card's is not played (here the
// whole file, as it has nothing else), where it used to overflow the buffer
// size and fill gigabytes.
TEST_F(FilePlayerTest, SoundAtAnImpossibleRateIsNotPlayed) {
  auto wav = [&](uint32_t rate) {
    const std::filesystem::path file = dir_->path() / ("rate" + std::to_string(rate) + ".wav");
    std::vector<uint8_t> bytes;
    auto text = [&](const char* t) { bytes.insert(bytes.end(), t, t + 4); };
    auto u32 = [&](uint32_t v) {
      for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    auto u16 = [&](uint16_t v) {
      bytes.push_back(static_cast<uint8_t>(v));
      bytes.push_back(static_cast<uint8_t>(v >> 8));
    };
    const uint32_t samples = 4000;
    text("RIFF");
    u32(36 + samples * 2);
    text("WAVE");
    text("fmt ");
    u32(16);
    u16(1);  // PCM
    u16(1);  // mono
    u32(rate);
    u32(rate * 2);
    u16(2);
    u16(16);
    text("data");
    u32(samples * 2);
    bytes.resize(bytes.size() + samples * 2, 0);
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return file;
  };
  ASSERT_EQ(player_.open(wav(48000).c_str()), FilePlayer::kOpened);
  EXPECT_TRUE(player_.hasAudio());
  player_.close();
  EXPECT_EQ(player_.open(wav(1040195392).c_str()), FilePlayer::kNotOpened);
  EXPECT_FALSE(player_.isOpen());
}

TEST_F(FilePlayerTest, CloseInTheMiddleStopsTheWorkerAndTheSound) {
  ASSERT_EQ(player_.open(clip_.c_str()), FilePlayer::kOpened);
  EXPECT_EQ(video_.opens, 1);
  EXPECT_EQ(video_.pictureWidth, 160);
  EXPECT_FALSE(player_.setWaveOut(nullptr));  // not while open
  ASSERT_EQ(player_.play(), 0);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(step());
  ASSERT_GT(player_.picturesShown(), 0);
  // The worker is waiting on a full pool here; close wakes and joins it.
  ASSERT_TRUE(loop_.pumpUntil([&] { return player_.workerIdle(); }, 5s));
  player_.close();
  EXPECT_FALSE(player_.isOpen());
  EXPECT_EQ(video_.closes, 1);
  EXPECT_FALSE(out_->isOpen());
  EXPECT_EQ(out_->calls().back(), "close");
  // Notices of that output that come afterwards change nothing.
  loop_.pump();
  loop_.advance(100ms);
  EXPECT_FALSE(player_.playing());
}

TEST_F(FilePlayerTest, PlaysOnceAndAgainFromTheStart) {
  ASSERT_EQ(player_.open(clip_.c_str()), FilePlayer::kOpened);
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(player_.play(), 0) << round;
    EXPECT_TRUE(player_.playing());
    ASSERT_TRUE(playToEnd()) << round;
    EXPECT_GE(player_.picturesShown(), 48) << round;
    EXPECT_GE(player_.lastPictureMs(), 1900) << round;
    EXPECT_NEAR(static_cast<double>(player_.framesPlayed()), 2.0 * 22050, 0.05 * 22050) << round;
    // Stopped on its last picture; the output is closed.
    EXPECT_FALSE(out_->isOpen());
    const int shown = player_.picturesShown();
    loop_.advance(500ms);
    EXPECT_EQ(player_.picturesShown(), shown);
  }
  player_.close();
}

TEST_F(FilePlayerTest, PauseHoldsThePictureTheSoundAndThePosition) {
  ASSERT_EQ(player_.open(keyed_.c_str()), FilePlayer::kOpened);
  ASSERT_EQ(player_.play(), 0);
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(step());
  ASSERT_GT(player_.positionMs(), 0);
  ASSERT_TRUE(player_.pause());
  EXPECT_FALSE(player_.pause());
  EXPECT_TRUE(player_.paused());
  EXPECT_TRUE(out_->paused());
  const int64_t held = player_.positionMs();
  const int shown = player_.picturesShown();
  idle(100);  // a second
  EXPECT_EQ(player_.positionMs(), held);
  EXPECT_EQ(player_.picturesShown(), shown);
  EXPECT_TRUE(player_.playing());

  ASSERT_TRUE(player_.resume());
  EXPECT_FALSE(out_->paused());
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(step());
  EXPECT_GT(player_.positionMs(), held);
  EXPECT_GT(player_.picturesShown(), shown);
  // It goes on where it was held: no second is skipped for the pause.
  EXPECT_LT(player_.positionMs(), held + 500);
  ASSERT_TRUE(playToEnd());
  EXPECT_FALSE(player_.pause());
  EXPECT_EQ(player_.positionMs(), player_.durationMs());
}

// A seek lands on the key frame at or before its target; the sound starts
// there too and both run to the end together.
TEST_F(FilePlayerTest, SeekPlaysOnFromTheKeyFrameWithTheSound) {
  ASSERT_EQ(player_.open(keyed_.c_str()), FilePlayer::kOpened);
  ASSERT_EQ(player_.play(), 0);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(step());
  const struct {
    int64_t target;
    int64_t keyFrame;
  } cases[] = {{2500, 2000}, {1000, 1000}, {-300, 0}, {999'999, 3000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    ASSERT_TRUE(player_.seek(c.target));
    for (int i = 0; i < 20 && player_.picturesShown() == 0; ++i) ASSERT_TRUE(step());
    ASSERT_EQ(player_.picturesShown(), 1);
    // The playback starts at the key frame, not at the target: the sound's
    // clock starts within its first buffers of it (the pictures before the
    // clock are passed over as late ones).
    EXPECT_GE(player_.lastPictureMs(), c.keyFrame);
    EXPECT_LE(player_.lastPictureMs(), c.keyFrame + 120);
    EXPECT_NEAR(static_cast<double>(player_.positionMs()), c.keyFrame, 120);
    ASSERT_TRUE(playToEnd());
    EXPECT_EQ(player_.lastPictureMs(), 3960);
    // The pictures from the key frame on were shown (25 a second), and the
    // sound played from there to the end (its last block runs a little past
    // the pictures).
    const double seconds = (4000 - c.keyFrame) / 1000.0;
    EXPECT_NEAR(player_.picturesShown(), seconds * 25, 4);
    EXPECT_NEAR(static_cast<double>(player_.framesPlayed()), seconds * 8000, 0.1 * 8000);
    // After the end a seek plays again (the next case).
  }
}

TEST_F(FilePlayerTest, SeekWhilePausedShowsWhereItLandsAndStaysPaused) {
  ASSERT_EQ(player_.open(keyed_.c_str()), FilePlayer::kOpened);
  ASSERT_EQ(player_.play(), 0);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(step());
  ASSERT_TRUE(player_.pause());
  ASSERT_TRUE(player_.seek(3400));
  idle(30);
  EXPECT_TRUE(player_.paused());
  EXPECT_TRUE(out_->paused());
  EXPECT_EQ(player_.picturesShown(), 1);
  EXPECT_EQ(player_.lastPictureMs(), 3000);
  EXPECT_EQ(player_.positionMs(), 3000);
  ASSERT_TRUE(player_.resume());
  ASSERT_TRUE(playToEnd());
  EXPECT_NEAR(static_cast<double>(player_.framesPlayed()), 8000, 0.1 * 8000);
}

}  // namespace
}  // namespace stationhub::media
