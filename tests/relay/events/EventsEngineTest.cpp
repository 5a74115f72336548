// The motion events' engine as the relay drives it, on a fake clock: stream
// events in on the calling thread (the window thread), clips and index out,
// read by ffprobe, ffmpeg and djpeg.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <numeric>
#include <random>

#include "platform/ByteOrder.h"
#include "relay/events/EventIndex.h"
#include "relay/events/MotionEvents.h"
#include "tests/support/AviReaders.h"
#include "tests/support/Djpeg.h"
#include "tests/support/FileSizeLimit.h"
#include "tests/support/Mpeg4TestStream.h"
#include "tests/support/TempDir.h"

namespace stationhub::relay::events {
namespace {

namespace mt = media::testing;
using stationhub::testing::TempDir;

constexpr int64_t kFrameMs = 40;
constexpr uint32_t kAudioBlock = 508;

// One frame handed to the engine.
struct Fed {
  int64_t timeMs;
  bool key;
  bool flagged;
  std::pair<int, std::string> md5;
};

class EventsEngineTest : public ::testing::Test {
 protected:
  void start(EventOptions options) {
    options.dir = dir_.path().string();
    options_ = options;
    events_ = std::make_unique<MotionEvents>(
        options,
        [this](const std::string& line) {
          std::lock_guard lock(logMutex_);
          log_.push_back(line);
        },
        [this] { return now_.load(); });
    std::string error;
    ASSERT_TRUE(events_->start(error)) << error;
    uint8_t video[5];
    platform::writeLe16(video, 352);
    platform::writeLe16(video + 2, 288);
    video[4] = 1;
    events_->onHeadStreamReady(0, 0, true, video, 5);
    uint8_t audio[9] = {};
    platform::writeLe32(audio, 8000);
    platform::writeLe32(audio + 4, 4027 * 8);
    events_->onHeadStreamReady(0, 0, false, audio, 9);
  }

  // Video frames of station 0, channel 0, one every 40 ms, with an audio
  // block after every third; each flagged one followed by its motion alarm.
  void feed(int count, bool flagged) {
    for (int i = 0; i < count; ++i) {
      const mt::EncodedFrame& f = frames_[next_++ % frames_.size()];
      events_->onDataStreamReady(0, 0, true, number_++ & 0xFF, f.key, f.data.data(),
                                 static_cast<int>(f.data.size()));
      if (flagged) events_->onMotionDetected(0, 0);
      fed_.push_back({now_, f.key, flagged, mt::md5Of(f.data.data(), f.data.size())});
      if (next_ % 3 == 0) {
        const uint8_t block[kAudioBlock] = {};
        events_->onDataStreamReady(0, 0, false, audioNumber_++ & 0xFF, true, block, kAudioBlock);
      }
      now_ += kFrameMs;
    }
  }
  void drain() { ASSERT_TRUE(events_->drain()); }

  std::vector<EventRow> rows() {
    EventCatalog catalog(dir_.path().string());
    EventCatalog::Page page;
    EXPECT_TRUE(catalog.list({}, 0, 1000, page));
    std::reverse(page.rows.begin(), page.rows.end());  // oldest first
    return page.rows;
  }
  std::string clip(const EventRow& row) const { return dir_.file(row.file); }
  int64_t clipBytesOnDisk() const {
    int64_t total = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
      if (e.path().extension() == ".avi") total += static_cast<int64_t>(e.file_size());
    return total;
  }
  size_t said(const std::string& what) {
    std::lock_guard lock(logMutex_);
    return static_cast<size_t>(std::count_if(log_.begin(), log_.end(), [&](const auto& l) {
      return l.find(what) != std::string::npos;
    }));
  }
  // The fed frames [first, last] as framemd5 gives a clip's packets.
  mt::PacketList fedPackets(size_t first, size_t last) const {
    mt::PacketList out;
    for (size_t i = first; i <= last; ++i) out.push_back(fed_[i].md5);
    return out;
  }
  // The index of the newest key frame fed at or before `timeMs`.
  size_t keyAtOrBefore(int64_t timeMs) const {
    size_t found = 0;
    for (size_t i = 0; i < fed_.size() && fed_[i].timeMs <= timeMs; ++i)
      if (fed_[i].key) found = i;
    return found;
  }

  TempDir dir_;
  EventOptions options_;
  std::atomic<int64_t> now_{1797382560000};
  std::mutex logMutex_;
  std::vector<std::string> log_;
  std::unique_ptr<MotionEvents> events_;
  const std::vector<mt::EncodedFrame> frames_ = mt::encodeTestFrames(352, 288, 100, 10);
  size_t next_ = 0;
  uint32_t number_ = 0;
  uint32_t audioNumber_ = 0;
  std::vector<Fed> fed_;
};

TEST_F(EventsEngineTest, AClipRunsFromTheKeyFrameBeforeThePrerollToTheQuietTime) {
  ASSERT_EQ(frames_.size(), 100u);
  start({.dir = {}, .quietMs = 1000, .prerollMs = 1000});
  feed(62, false);
  // Motion alarms without a frame of their own just before them (a frame
  // withheld after a loss, another channel's) start nothing.
  events_->onFrameDrop(0, 0);
  events_->onMotionDetected(0, 0);
  events_->onMotionDetected(0, 1);
  const size_t firstFlag = fed_.size();
  feed(20, true);
  const size_t lastFlag = fed_.size() - 1;
  feed(3, false);
  drain();
  EXPECT_TRUE(events_->drain());
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_EQ(rows()[0].state, ClipState::kWriting) << "the quiet time has not passed";
  feed(40, false);
  drain();

  const std::vector<EventRow> all = rows();
  ASSERT_EQ(all.size(), 1u);
  const EventRow& r = all[0];
  EXPECT_EQ(r.station, 0);
  EXPECT_EQ(r.channel, 0);
  EXPECT_EQ(r.startMs, fed_[firstFlag].timeMs);
  EXPECT_EQ(r.endMs, fed_[lastFlag].timeMs);
  EXPECT_EQ(r.flaggedFrames, 20);
  EXPECT_EQ(r.state, ClipState::kComplete);
  EXPECT_EQ(r.part, 1);
  EXPECT_EQ(r.bytes, static_cast<int64_t>(std::filesystem::file_size(clip(r))));

  // From the newest key frame a second or more before the motion to the
  // last frame within the quiet time after it, every frame once, as fed.
  const size_t first = keyAtOrBefore(fed_[firstFlag].timeMs - 1000);
  size_t last = lastFlag;
  while (fed_[last + 1].timeMs < fed_[lastFlag].timeMs + 1000) ++last;
  EXPECT_TRUE(fed_[first].key);
  EXPECT_LE(fed_[first].timeMs, fed_[firstFlag].timeMs - 1000);
  const auto packets = mt::packetsByStream(clip(r));
  EXPECT_EQ(packets.count(0) ? packets.at(0) : mt::PacketList{}, fedPackets(first, last));
  ASSERT_EQ(packets.count(1), 1u) << "the channel's sound";
  EXPECT_FALSE(packets.at(1).empty());
  const mt::Probe probe = mt::probe(clip(r));
  EXPECT_EQ(mt::streamField(probe, 0, "codec_name"), "mpeg4");
  EXPECT_EQ(mt::streamField(probe, 1, "codec_name"), "adpcm_ima_wav");
  EXPECT_EQ(probe.count("errors"), 0u) << probe.at("errors");

  // The thumbnail is a picture of the clip's size.
  std::vector<uint8_t> jpeg;
  ASSERT_TRUE(EventCatalog(dir_.path().string()).thumbnail(r.id, jpeg));
  const std::string jpegFile = dir_.file("thumb.jpg");
  std::ofstream(jpegFile, std::ios::binary)
      .write(reinterpret_cast<const char*>(jpeg.data()), static_cast<std::streamsize>(jpeg.size()));
  const auto picture = stationhub::testing::decodeWithDjpeg(jpegFile);
  EXPECT_EQ(picture.width, 352);
  EXPECT_EQ(picture.height, 288);
  ASSERT_FALSE(picture.rgb.empty());
  EXPECT_GT(picture.rgb[0], 150) << "red on the left";
}

// A channel that flags every frame gives clips of at most the longest,
// each starting with a key frame, not one clip a frame nor one without end.
TEST_F(EventsEngineTest, ALongEventIsCutIntoClipsOfAtMostTheLongest) {
  start({.dir = {}, .quietMs = 1000, .prerollMs = 400, .maxMs = 2000});
  feed(20, false);
  feed(175, true);  // 7 s of motion
  feed(40, false);
  drain();
  // 7.4 s and the post-roll in clips of 2 s that overlap back to a key frame.
  const std::vector<EventRow> all = rows();
  ASSERT_GE(all.size(), 4u);
  ASSERT_LE(all.size(), 6u);
  int64_t flagged = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(all[i].file);
    EXPECT_EQ(all[i].part, static_cast<int>(i + 1));
    EXPECT_EQ(all[i].state, ClipState::kComplete);
    flagged += all[i].flaggedFrames;
    const auto packets = mt::packetsByStream(clip(all[i]));
    ASSERT_EQ(packets.count(0), 1u);
    const mt::PacketList& video = packets.at(0);
    // Find the clip's run of frames among those fed: it starts with a key frame.
    const auto start = std::find_if(fed_.begin(), fed_.end(), [&](const Fed& f) {
      return f.key && f.md5 == video.front() && f.timeMs >= all[i].startMs - 2000;
    });
    ASSERT_NE(start, fed_.end());
    const size_t first = static_cast<size_t>(start - fed_.begin());
    ASSERT_LE(first + video.size(), fed_.size());
    EXPECT_EQ(video, fedPackets(first, first + video.size() - 1));
    const int64_t span = fed_[first + video.size() - 1].timeMs - fed_[first].timeMs;
    EXPECT_LE(span, 2000);
  }
  EXPECT_GE(flagged, 175) << "every flagged frame is in a clip (the overlaps twice)";
}

// The budget holds across 50 events: the oldest clips go with their rows,
// never the one being written; and the age limit follows the clock.
TEST_F(EventsEngineTest, RetentionKeepsTheClipsUnderTheBudgetAcross50Events) {
  // Each clip is about 80 KB (mostly the header's room for its indexes).
  constexpr int64_t kBudget = 500000;
  start({.dir = {}, .quietMs = 200, .prerollMs = 200, .keepBytes = kBudget, .keepDays = 1});
  for (int event = 0; event < 50; ++event) {
    feed(10, false);
    feed(5, true);
    feed(10, false);
    drain();
    SCOPED_TRACE(event);
    EXPECT_LE(clipBytesOnDisk(), kBudget);
    const std::vector<EventRow> all = rows();
    std::set<std::string> onDisk, inIndex;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
      if (e.path().extension() == ".avi") onDisk.insert(e.path().filename().string());
    for (const EventRow& r : all) inIndex.insert(r.file);
    ASSERT_EQ(onDisk, inIndex) << "the index and the files agree";
  }
  const std::vector<EventRow> kept = rows();
  EXPECT_GT(kept.size(), 2u);
  EXPECT_LT(kept.size(), 50u);
  EXPECT_GT(said("oldest clip"), 0u);

  // Two days on, an event is being written: the old clips go, it stays.
  now_ += 2 * 24 * 3600 * 1000;
  feed(10, false);
  feed(5, true);
  drain();
  const std::vector<EventRow> left = rows();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].state, ClipState::kWriting);
}

// A full disk (a file-size limit here) stops the clip where it is: the
// clip plays to there, its row says so, one log line, and later events are
// written again once there is room.
TEST_F(EventsEngineTest, AFullDiskStopsTheClipCleanly) {
  start({.dir = {}, .quietMs = 400, .prerollMs = 0});
  // A real key frame, then large frames of noise: the limit comes quickly
  // while the index stays small.
  std::mt19937 random(7);
  std::vector<uint8_t> noise(60000);
  for (uint8_t& b : noise) b = static_cast<uint8_t>(random());
  {
    stationhub::testing::FileSizeLimit limit(1 << 20);
    ASSERT_TRUE(limit.ok());
    const mt::EncodedFrame& key = frames_[0];
    events_->onDataStreamReady(0, 0, true, number_++, true, key.data.data(),
                               static_cast<int>(key.data.size()));
    events_->onMotionDetected(0, 0);
    for (int i = 0; i < 40; ++i) {
      now_ += kFrameMs;
      events_->onDataStreamReady(0, 0, true, number_++, false, noise.data(),
                                 static_cast<int>(noise.size()));
      events_->onMotionDetected(0, 0);
    }
    drain();
  }
  std::vector<EventRow> all = rows();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].state, ClipState::kDiskFull);
  EXPECT_EQ(said("stopped"), 1u);
  const mt::Probe probe = mt::probe(clip(all[0]), "-count_packets");
  const int packets = std::atoi(mt::streamField(probe, 0, "nb_read_packets").c_str());
  EXPECT_GE(packets, 10);
  EXPECT_LT(packets, 41);

  // Room again: the next event has a whole clip.
  now_ += 1000;
  feed(20, false);
  feed(5, true);
  feed(20, false);
  drain();
  all = rows();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].state, ClipState::kComplete);
  EXPECT_EQ(mt::decodeAll(clip(all[1])).status, 0);
}

}  // namespace
}  // namespace stationhub::relay::events
