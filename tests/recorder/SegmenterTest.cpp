// Continuous recording in segments and retention by size: the segmenter on a
// real media sink (its SetSavedFileName while open does each switch), file
// names from strftime patterns, and retention deleting only the pattern's
// oldest recordings.

#include "recording/Segmenter.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "media/MediaSink.h"
#include "platform/ManualEventLoop.h"
#include "recording/Retention.h"
#include "tests/recorder/FixedNoon.h"
#include "tests/support/AviReaders.h"
#include "tests/support/FileSizeLimit.h"
#include "tests/support/MediaSinkTestSupport.h"
#include "tests/support/RecordingMaterial.h"

namespace stationhub::recording {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using media::testing::md5Of;
using media::testing::PacketList;
using media::testing::packetsByStream;
using Clock = Segmenter::Clock;

class TempDir {
 public:
  TempDir() {
    path_ = fs::temp_directory_path() /
            ("segmenter_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(SegmentNames, ExpandUniquelyAndMatchOnlyTheirOwnNames) {
  TempDir dir;
  const SegmentNames names((dir.path() / "cam0-%Y%m%d-%H%M%S.avi").string());
  EXPECT_EQ(names.problem(), "");
  EXPECT_EQ(names.folder(), dir.path().string());
  const std::string first = names.next(noon());
  EXPECT_EQ(first, (dir.path() / "cam0-20240305-120000.avi").string());
  // Taken on disk, or the current file: the next free "-N".
  std::ofstream(first) << "x";
  EXPECT_EQ(names.next(noon()), (dir.path() / "cam0-20240305-120000-2.avi").string());
  EXPECT_EQ(names.next(noon(), (dir.path() / "cam0-20240305-120000-2.avi").string()),
            (dir.path() / "cam0-20240305-120000-3.avi").string());

  struct Case {
    const char* name;
    bool matches;
  };
  const Case cases[] = {
      {"cam0-20240305-120000.avi", true},
      {"cam0-20240305-120000-2.avi", true},
      {"cam0-20240305-120000.avi.bak", false},
      {"cam1-20240305-120000.avi", false},
      {"cam0-2024030a-120000.avi", false},
      {"cam0--.avi", false},
      {"notes.avi", false},
  };
  for (const Case& c : cases) EXPECT_EQ(names.matches(c.name), c.matches) << c.name;

  // Conversions in the folder part, or a pattern without a file name, are refused.
  EXPECT_NE(SegmentNames((dir.path() / "%Y" / "a.avi").string()).problem(), "");
  EXPECT_NE(SegmentNames((dir.path() / "").string() + "/").problem(), "");
  // So are conversions whose names would land in another folder (%D gives
  // slashes) or that retention could not find again (an unfinished
  // conversion, which the C library writes padded: "%_5" gives "  %_5").
  for (const char* bad : {"cam-%D.avi", "cam-%_5"})
    EXPECT_NE(SegmentNames((dir.path() / bad).string()).problem(), "") << bad;
  EXPECT_EQ(SegmentNames((dir.path() / "cam-%F-%_5d.avi").string()).problem(), "");
  // A long run of conversions side by side is matched in one step: a name of
  // their digits that is not the pattern's is refused at once, not after
  // every way of cutting it among them has been tried (minutes).
  const SegmentNames run((dir.path() / "c%H%M%S%H%M%S%H%M%S%H%M%S%H%M%S.avi").string());
  EXPECT_FALSE(run.matches("c" + std::string(60, '1') + "x.avi"));
  EXPECT_FALSE(run.matches("c" + std::string(14, '1') + ".avi"));
  EXPECT_TRUE(run.matches("c" + std::string(30, '1') + ".avi"));
  EXPECT_TRUE(run.matches("c" + std::string(15, '1') + "-2.avi"));
  // Nor do conversions of both classes in turn (each of which can take the
  // other's characters) make a name slow to refuse.
  const SegmentNames mixed((dir.path() / "c%a%H%a%H%a%H%a%H%a%H%a%H%a%H%a%H.avi").string());
  EXPECT_FALSE(mixed.matches("c" + std::string(200, '1') + "x.avi"));
  EXPECT_FALSE(mixed.matches("c" + std::string(200, '1') + "x-y.avi"));
  EXPECT_TRUE(mixed.matches("cMon1Mon1Mon1Mon1Mon1Mon1Mon1Mon1.avi"));
  EXPECT_TRUE(mixed.matches("cMon1Mon1Mon1Mon1Mon1Mon1Mon1Mon1-3.avi"));
  EXPECT_FALSE(mixed.matches("cMon1Mon1Mon1Mon1Mon1Mon1Mon1Mon1-.avi"));
  // A pattern without a time still makes a new name for every file.
  const SegmentNames fixed((dir.path() / "same.avi").string());
  EXPECT_EQ(fixed.next(noon()), (dir.path() / "same.avi").string());
  EXPECT_EQ(fixed.next(noon(), (dir.path() / "same.avi").string()),
            (dir.path() / "same-2.avi").string());
  EXPECT_TRUE(fixed.matches("same-12.avi"));
  EXPECT_FALSE(fixed.matches("samex.avi"));
}

// The segmenter on a media sink, frames at 25 a second with a key frame every
// 10, files of 1 second: the first file starts anew at the first key frame;
// each next file starts at the first key frame after the period; every file
// starts with a key frame and together they hold every frame from the first
// key frame on, each once, in order.
class SegmenterTest : public ::testing::Test, public Segmenter::FileSwitch {
 protected:
  static void SetUpTestSuite() {
    frames_ = new std::vector<media::testing::EncodedFrame>(
        media::testing::encodeAtRate(320, 240, 60, 10, 2500, 100));
  }
  static void TearDownTestSuite() { delete frames_; }
  void SetUp() override { owner_.visible = false; }
  void TearDown() override { sink_.Close(); }

  bool switchTo(const std::string& name) override {
    switches_.push_back(name);
    sink_.SetSavedFileName(name);
    return sink_.recording();
  }

  // Starts the sink as the recorder's Start does, with the segmenter's first file.
  void start(Segmenter& segmenter) {
    sink_.SetSavedFileName(segmenter.firstFile(noon()));
    ASSERT_EQ(sink_.Open(), 0);
    segmenter.started(sink_.recording(), t0_);
    const Bytes video = media::testing::videoHeader(320, 240, 1);
    const Bytes audio = media::testing::audioHeader(8000, 32216);
    ASSERT_EQ(sink_.PutHeader(true, video.data(), 5), 0);
    ASSERT_EQ(sink_.PutHeader(false, audio.data(), 9), 0);
  }
  // Frame i at i x 40 ms, as the observer sees it before the sink.
  Segmenter::Event frame(Segmenter& segmenter, size_t i) {
    const auto& f = (*frames_)[i];
    const auto now = t0_ + std::chrono::milliseconds(40 * static_cast<int>(i));
    const auto event = segmenter.beforeFrame(true, f.key, noon() + static_cast<int>(i / 25), now);
    EXPECT_EQ(
        sink_.PutData(true, 0, f.key ? 1 : 0, f.data.data(), static_cast<uint32_t>(f.data.size())),
        0);
    return event;
  }
  PacketList md5s(size_t from, size_t to) const {
    PacketList out;
    for (size_t i = from; i < to; ++i)
      out.push_back(md5Of((*frames_)[i].data.data(), (*frames_)[i].data.size()));
    return out;
  }

  static std::vector<media::testing::EncodedFrame>* frames_;
  TempDir dir_;
  media::testing::FakeOwner owner_;
  platform::ManualEventLoop loop_;
  media::MediaSink sink_{owner_, loop_};
  Clock::time_point t0_ = Clock::now();
  std::vector<std::string> switches_;
};
std::vector<media::testing::EncodedFrame>* SegmenterTest::frames_ = nullptr;

TEST_F(SegmenterTest, EveryFileStartsWithAKeyFrameAndTogetherTheyHoldEveryFrameOnce) {
  ASSERT_EQ(frames_->size(), 60u);
  const SegmentNames names((dir_.path() / "seg-%H%M%S.avi").string());
  Segmenter segmenter(names, 1000ms, *this);
  start(segmenter);
  const std::string first = segmenter.currentFile();
  // Joining mid-stream: frames 7 to 59, the first key frame is frame 10.
  std::vector<Segmenter::Event> events;
  for (size_t i = 7; i < 60; ++i) events.push_back(frame(segmenter, i));
  sink_.Close();

  // The first file started anew under its name at frame 10; then switches at
  // the first key frame a second (25 frames) or more after each start: 40.
  ASSERT_EQ(switches_.size(), 2u);
  EXPECT_EQ(switches_[0], first);
  EXPECT_EQ(events[10 - 7], Segmenter::Event::kRestarted);
  EXPECT_EQ(events[40 - 7], Segmenter::Event::kSwitched);
  EXPECT_EQ(segmenter.filesStarted(), 2);
  EXPECT_EQ(packetsByStream(first).at(0), md5s(10, 40));
  EXPECT_EQ(packetsByStream(switches_[1]).at(0), md5s(40, 60));
  EXPECT_EQ(switches_[1], (dir_.path() / "seg-120001.avi").string());
  for (const std::string& f : {first, switches_[1]}) {
    const auto flags = media::testing::run(
        "ffprobe -v error -select_streams v -show_entries packet=flags -of csv=p=0 " +
        media::testing::quoted(f));
    EXPECT_EQ(flags.output.substr(0, 1), "K") << f;
    // Both streams in every file, from the formats known.
    EXPECT_EQ(media::testing::parseAvi(f).streams.size(), 2u) << f;
  }
}

// A file that cannot be created (a full disk: its header cannot be written)
// leaves no file behind and the recorder without a file; the next try comes
// at the first cut a period later, not at every key frame, and the frames in
// between are not recorded.
TEST_F(SegmenterTest, AFileThatCannotBeCreatedIsTriedAgainAtTheNextBoundary) {
  const SegmentNames names((dir_.path() / "seg-%H%M%S.avi").string());
  Segmenter segmenter(names, 500ms, *this);
  start(segmenter);
  const std::string first = segmenter.currentFile();
  for (size_t i = 0; i < 20; ++i) frame(segmenter, i);
  std::string failed;
  {
    stationhub::testing::FileSizeLimit full(4096);
    ASSERT_TRUE(full.ok());
    EXPECT_EQ(frame(segmenter, 20), Segmenter::Event::kFailed);  // 0.8 s
    failed = segmenter.currentFile();
    EXPECT_FALSE(segmenter.recording());
    EXPECT_EQ(sink_.recordingWriteError(), EFBIG);
  }
  EXPECT_FALSE(fs::exists(failed));
  // Room again, but the key frame at 1.2 s is within the period of the try.
  for (size_t i = 21; i < 40; ++i) EXPECT_EQ(frame(segmenter, i), Segmenter::Event::kNone) << i;
  EXPECT_EQ(switches_.size(), 1u);
  EXPECT_EQ(frame(segmenter, 40), Segmenter::Event::kSwitched);  // 1.6 s
  EXPECT_TRUE(segmenter.recording());
  for (size_t i = 41; i < 45; ++i) frame(segmenter, i);
  sink_.Close();
  EXPECT_EQ(packetsByStream(segmenter.currentFile()).at(0), md5s(40, 45));
  // The recording's files: the first and the last; nothing of the failed one.
  std::set<std::string> files;
  for (const auto& e : fs::directory_iterator(dir_.path())) files.insert(e.path().string());
  EXPECT_EQ(files, (std::set<std::string>{first, switches_[1]}));
}

// With no video for a whole period, audio frames are where files may start.
TEST_F(SegmenterTest, WithoutVideoAudioFramesAreTheCuts) {
  const SegmentNames names((dir_.path() / "sound-%H%M%S.avi").string());
  Segmenter segmenter(names, 1000ms, *this);
  start(segmenter);
  const auto at = [&](int ms) { return t0_ + std::chrono::milliseconds(ms); };
  EXPECT_EQ(segmenter.beforeFrame(false, true, noon(), at(100)), Segmenter::Event::kNone);
  EXPECT_EQ(segmenter.beforeFrame(false, true, noon(), at(900)), Segmenter::Event::kNone);
  EXPECT_EQ(segmenter.beforeFrame(false, true, noon(), at(1000)), Segmenter::Event::kNone);
  EXPECT_EQ(segmenter.beforeFrame(false, true, noon() + 2, at(2100)), Segmenter::Event::kSwitched);
  EXPECT_EQ(switches_.size(), 1u);
  EXPECT_EQ(segmenter.filesStarted(), 2);
}

// Retention: once the pattern's files pass the limit, the oldest go until
// the rest fit, whatever they hold (a recording cut short without its
// header counts too); the file being written and other files of the folder
// are left alone.
TEST(Retention, DeletesTheOldestRecordingsOfThePatternOnly) {
  TempDir dir;
  const SegmentNames names((dir.path() / "cam-%H%M%S.avi").string());
  const Bytes avi = [] {
    Bytes b = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'A', 'V', 'I', ' '};
    b.resize(1000, 0);
    return b;
  }();
  auto make = [&](const std::string& name, const Bytes& content, int ageSeconds) {
    const fs::path p = dir.path() / name;
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(content.data()),
               static_cast<std::streamsize>(content.size()));
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::seconds(ageSeconds));
    return p.string();
  };
  make("cam-100000.avi", avi, 500);
  make("cam-100100.avi", avi, 400);
  make("cam-100200-2.avi", avi, 300);
  make("cam-100300.avi", avi, 200);
  const std::string current = make("cam-100400.avi", avi, 0);
  make("cam-090000.avi", Bytes(500, 'x'), 900);  // cut short: no AVI header
  make("cam-090100.avi", Bytes(), 800);          // empty
  make("holiday.avi", avi, 1000);                // not the pattern's
  // 5500 bytes of the pattern, 2500 allowed: the oldest go, headerless or not.
  const auto deleted = enforceRetention(names, 2500, current);
  std::vector<std::string> names_deleted;
  for (const auto& d : deleted) names_deleted.push_back(fs::path(d).filename());
  EXPECT_EQ(names_deleted,
            (std::vector<std::string>{"cam-090000.avi", "cam-090100.avi", "cam-100000.avi",
                                      "cam-100100.avi", "cam-100200-2.avi"}));
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path())) left.insert(e.path().filename());
  EXPECT_EQ(left, (std::set<std::string>{"cam-100300.avi", "cam-100400.avi", "holiday.avi"}));
  // Within the limit nothing goes; the file being written never does.
  EXPECT_TRUE(enforceRetention(names, 2500, current).empty());
  EXPECT_EQ(enforceRetention(names, 1, current).size(), 1u);
  EXPECT_TRUE(fs::exists(current));
}

}  // namespace
}  // namespace stationhub::recording
