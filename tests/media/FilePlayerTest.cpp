// The file player on its own, on the manual window thread with a manual wave
// output: opening, closing in the middle of a playback (the worker waiting
// on a full pool), playing again from the start, and its errors.
#include "media/FilePlayer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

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

  static stationhub::testing::TempDir* dir_;
  static std::filesystem::path clip_;
  platform::ManualEventLoop loop_;
  testing::FakeVideoWindow video_;
  audio::ManualWaveOut* out_ = nullptr;
  FilePlayer player_{loop_, video_};
};
stationhub::testing::TempDir* FilePlayerTest::dir_ = nullptr;
std::filesystem::path FilePlayerTest::clip_;

TEST_F(FilePlayerTest, RefusesWhatItCannotPlay) {
  EXPECT_EQ(player_.play(), 1);
  EXPECT_EQ(player_.open(""), FilePlayer::kNotOpened);
  EXPECT_EQ(player_.open((dir_->path() / "missing.mp4").c_str()), FilePlayer::kNotOpened);
  EXPECT_FALSE(player_.isOpen());
  EXPECT_EQ(video_.opens, 0);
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

}  // namespace
}  // namespace stationhub::media
