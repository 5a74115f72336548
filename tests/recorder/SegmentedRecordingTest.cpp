// The continuous recording's policy on a fake recorder, no sockets and no
// media: when it moves to the next file, what it reports once, and retention
// after each new file.

#include "recording/SegmentedRecording.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/recorder/FixedNoon.h"
#include "tests/support/TempDir.h"

namespace stationhub::recording {
namespace {

namespace fs = std::filesystem;
using Clock = SegmentedRecording::Clock;
using stationhub::testing::TempDir;

// A recorder whose every file is an AVI recording of 1000 bytes, or that
// cannot create files while `failing`; the events as lines.
class SegmentedRecordingTest : public ::testing::Test,
                               public SegmentedRecording::Recorder,
                               public SegmentedRecording::Events {
 protected:
  static void write(const std::string& path) {
    std::string avi("RIFF\0\0\0\0AVI ", 12);
    avi.resize(1000, '\0');
    std::ofstream(path, std::ios::binary) << avi;
  }
  bool switchFile(const std::string& name) override {
    ++tries;
    if (failing) return false;
    write(name);
    return true;
  }
  void nextFile(const std::string& name) override { events.push_back("next " + leaf(name)); }
  void cannotCreate(const std::string& name) override { events.push_back("cannot " + leaf(name)); }
  void deleted(const std::string& name) override { events.push_back("deleted " + leaf(name)); }
  static std::string leaf(const std::string& path) { return fs::path(path).filename().string(); }

  // Starts as the program does: the recorder creates the first file.
  void start(SegmentedRecording& recording) {
    ASSERT_EQ(recording.problem(), "");
    write(recording.firstFile(noon()));
    recording.started(t0_);
  }
  // Video frame i at i x 40 ms, a key frame every ten.
  void frame(SegmentedRecording& recording, int i) {
    recording.beforeFrame(true, i % 10 == 0, noon() + i / 25,
                          t0_ + std::chrono::milliseconds(40 * i));
  }
  std::string pattern() const { return dir_.file("seg-%H%M%S.avi"); }

  TempDir dir_;
  Clock::time_point t0_ = Clock::now();
  bool failing = false;
  int tries = 0;
  std::vector<std::string> events;
};

TEST_F(SegmentedRecordingTest, NextFileAtTheFirstKeyFrameAfterThePeriodAndRetentionAfterEach) {
  // Two older recordings of the pattern: with the first file 3000 bytes, over the limit.
  const std::pair<const char*, int> older[] = {{"seg-110000.avi", 200}, {"seg-110100.avi", 100}};
  for (const auto& [name, age] : older) {
    write(dir_.file(name));
    fs::last_write_time(dir_.file(name),
                        fs::file_time_type::clock::now() - std::chrono::seconds(age));
  }
  SegmentedRecording recording({pattern(), std::chrono::seconds(1), 2500}, *this, *this);
  start(recording);
  EXPECT_EQ(events, std::vector<std::string>{"deleted seg-110000.avi"});
  events.clear();
  for (int i = 0; i < 100; ++i) frame(recording, i);
  // 1.2 s per file: the key frames at 1.2 s, 2.4 s and 3.6 s each start the next.
  EXPECT_EQ(events, (std::vector<std::string>{"next seg-120001.avi", "deleted seg-110100.avi",
                                              "next seg-120002.avi", "deleted seg-120000.avi",
                                              "next seg-120003.avi", "deleted seg-120001.avi"}));
  EXPECT_EQ(recording.filesStarted(), 4);
  EXPECT_EQ(leaf(recording.currentFile()), "seg-120003.avi");
  EXPECT_TRUE(fs::exists(dir_.file("seg-120002.avi")));
}

// A file not created is told once for each run of failures, and tried again
// a period after each try (at the next key frame from then), not at every one.
TEST_F(SegmentedRecordingTest, AFileNotCreatedIsToldOnceForEachRunOfFailuresAndTriedOnceAPeriod) {
  SegmentedRecording recording({pattern(), std::chrono::seconds(1), 0}, *this, *this);
  start(recording);
  for (int i = 0; i < 30; ++i) frame(recording, i);
  failing = true;
  frame(recording, 30);  // the cut at 1.2 s fails
  failing = false;
  // Room again: the cuts at 1.6 and 2.0 s are within the period of the try; 2.4 s starts a file.
  for (int i = 31; i < 65; ++i) frame(recording, i);
  EXPECT_EQ(tries, 2);
  failing = true;
  // 3.6 s is the next cut a period after the file began, then 4.8 s.
  for (int i = 65; i < 125; ++i) frame(recording, i);
  EXPECT_EQ(tries, 4);
  EXPECT_EQ(events, (std::vector<std::string>{"cannot seg-120001.avi", "next seg-120002.avi",
                                              "cannot seg-120003.avi"}));
  // Without a limit, nothing is deleted.
  EXPECT_TRUE(fs::exists(dir_.file("seg-120000.avi")));
}

TEST_F(SegmentedRecordingTest, APatternThatCannotBeUsedIsRefusedBeforeAnyFile) {
  SegmentedRecording recording({dir_.file("%Y/seg.avi"), std::chrono::seconds(1), 0}, *this, *this);
  EXPECT_NE(recording.problem(), "");
}

}  // namespace
}  // namespace stationhub::recording
