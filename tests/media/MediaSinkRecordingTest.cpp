// The media sink's AVI recording: files created at Open and at
// SetSavedFileName, one stream per header with the stream header values of
// the picture size and divisor, frames written as they come with their key
// flags, the index counters, result codes 2, 3 and 5, and the files checked by
// ffprobe, ffmpeg and our own reading of their structure.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "media/MediaSink.h"
#include "media/RecordingStreams.h"
#include "platform/ManualEventLoop.h"
#include "tests/support/AviReaders.h"
#include "tests/support/MediaSinkTestSupport.h"
#include "tests/support/RecordingMaterial.h"

namespace stationhub::media {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using testing::audioHeader;
using testing::AviLayout;
using testing::cc;
using testing::chunksOf;
using testing::decodeAll;
using testing::FakeOwner;
using testing::md5Of;
using testing::PacketList;
using testing::packetsByStream;
using testing::parseAvi;
using testing::probe;
using testing::Probe;
using testing::streamField;
using testing::strhField;
using testing::videoHeader;

class MediaSinkRecordingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    frames_ =
        new std::vector<testing::EncodedFrame>(testing::encodeAtRate(320, 240, 30, 10, 2997, 100));
    blocks_ = new std::vector<Bytes>(testing::imaBlocks(12));
  }
  static void TearDownTestSuite() {
    delete frames_;
    delete blocks_;
  }
  void SetUp() override {
    ASSERT_EQ(frames_->size(), 30u);
    dir_ = fs::temp_directory_path() /
           ("media_sink_recording_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    // Recording does not need the picture: frames are not decoded while hidden.
    owner_.visible = false;
  }
  void TearDown() override { fs::remove_all(dir_); }

  int header(const Bytes& h, bool video = true) {
    return sink_.PutHeader(video, h.data(), static_cast<uint32_t>(h.size()));
  }
  int video(size_t i) {
    const auto& f = (*frames_)[i];
    return sink_.PutData(true, static_cast<uint32_t>(i), f.key ? 1 : 0, f.data.data(),
                         static_cast<uint32_t>(f.data.size()));
  }
  int audio(const Bytes& b) {
    return sink_.PutData(false, 0, 1, b.data(), static_cast<uint32_t>(b.size()));
  }
  // Both headers as the relay sends them after a login: CIF at 29.97, one channel at 8000.
  void headers() {
    ASSERT_EQ(header(videoHeader(320, 240, 1)), 0);
    ASSERT_EQ(header(audioHeader(8000, 32216), false), 0);
  }
  PacketList md5s(size_t from, size_t to) const {
    PacketList out;
    for (size_t i = from; i < to; ++i)
      out.push_back(md5Of((*frames_)[i].data.data(), (*frames_)[i].data.size()));
    return out;
  }

  static std::vector<testing::EncodedFrame>* frames_;
  static std::vector<Bytes>* blocks_;
  fs::path dir_;
  FakeOwner owner_;
  platform::ManualEventLoop loop_;
  MediaSink sink_{owner_, loop_};
};
std::vector<testing::EncodedFrame>* MediaSinkRecordingTest::frames_ = nullptr;
std::vector<Bytes>* MediaSinkRecordingTest::blocks_ = nullptr;

// A recording is a standard AVI: an MPEG-4 "divx" video stream at 29.97 with
// the frames byte for byte and their key flags indexed, an IMA ADPCM stream of
// 508-byte blocks of 1009 samples; every frame decodes. An audio frame of
// 1016 bytes advances the audio position by 2 blocks, one of 600 bytes by 1
// (the 92 bytes that make no block are not stored).
TEST_F(MediaSinkRecordingTest, RecordingHoldsTheFramesAsReceivedWithTheirKeyFlags) {
  const fs::path file = dir_ / "rec.avi";
  sink_.SetSavedFileName(file.string());
  ASSERT_EQ(sink_.Open(), 0);
  EXPECT_TRUE(sink_.recording());
  headers();
  EXPECT_TRUE(sink_.hasVideoStream());
  EXPECT_TRUE(sink_.hasAudioStream());

  Bytes two = (*blocks_)[0];
  two.insert(two.end(), (*blocks_)[1].begin(), (*blocks_)[1].end());
  Bytes six(600);
  std::copy((*blocks_)[2].begin(), (*blocks_)[2].end(), six.begin());
  struct AudioCase {
    const Bytes* frame;
    int32_t advance;
  };
  const AudioCase audioCases[] = {{&two, 2}, {&six, 1}, {&(*blocks_)[3], 1}};
  size_t nextAudio = 0;
  for (size_t i = 0; i < frames_->size(); ++i) {
    ASSERT_EQ(video(i), 0) << i;
    EXPECT_EQ(sink_.videoFrameIndex(), static_cast<int32_t>(i + 1));
    if (i % 8 == 0 && nextAudio < std::size(audioCases)) {
      const AudioCase& c = audioCases[nextAudio++];
      const int32_t before = sink_.audioSampleIndex();
      EXPECT_EQ(audio(*c.frame), 0);
      EXPECT_EQ(sink_.audioSampleIndex() - before, c.advance);
    }
  }
  EXPECT_EQ(sink_.audioSampleIndex(), 4);
  ASSERT_EQ(sink_.Close(), 0);
  EXPECT_FALSE(sink_.recording());

  const Probe p = probe(file);
  EXPECT_EQ(p.count("errors"), 0u) << p.at("errors");
  EXPECT_EQ(streamField(p, 0, "codec_name"), "mpeg4");
  EXPECT_EQ(streamField(p, 0, "codec_tag_string"), "divx");
  EXPECT_NEAR(testing::fraction(streamField(p, 0, "r_frame_rate")), 29.97, 0.001);
  EXPECT_EQ(streamField(p, 0, "nb_read_frames"), "30");
  EXPECT_EQ(streamField(p, 1, "codec_name"), "adpcm_ima_wav");
  EXPECT_EQ(streamField(p, 1, "sample_rate"), "8000");
  EXPECT_EQ(streamField(p, 1, "channels"), "1");
  const auto decoded = decodeAll(file);
  EXPECT_EQ(decoded.status, 0);
  EXPECT_EQ(decoded.output, "");
  EXPECT_EQ(packetsByStream(file).at(0), md5s(0, 30));

  const AviLayout avi = parseAvi(file);
  ASSERT_EQ(avi.streams.size(), 2u);
  EXPECT_EQ(strhField(avi.streams[0], 0), cc("vids"));
  EXPECT_EQ(strhField(avi.streams[0], 4), cc("divx"));
  EXPECT_EQ(strhField(avi.streams[1], 0), cc("auds"));
  EXPECT_EQ(strhField(avi.streams[1], 20), 508u);   // scale
  EXPECT_EQ(strhField(avi.streams[1], 24), 4027u);  // rate
  EXPECT_EQ(strhField(avi.streams[1], 32), 4u);     // length in blocks
  EXPECT_EQ(strhField(avi.streams[1], 44), 508u);   // sample size
  uint8_t audioFormat[recording::kAudioFormatSize];
  recording::buildAudioFormat(audioFormat, 1, 8000);
  EXPECT_EQ(avi.streams[1].strf, Bytes(audioFormat, audioFormat + sizeof audioFormat));
  // The audio chunks: 1016, 508 (of the 600) and 508 bytes, as the blocks arrived.
  const auto audioChunks = chunksOf(avi, 1);
  ASSERT_EQ(audioChunks.size(), 3u);
  EXPECT_EQ(audioChunks[0].size, 1016u);
  EXPECT_EQ(audioChunks[1].size, 508u);
  // Key flags in the classic index, frame by frame.
  ASSERT_TRUE(avi.segments.at(0).hasIdx1);
  const Bytes& idx1 = avi.segments[0].idx1;
  size_t frame = 0;
  for (size_t e = 0; e + 16 <= idx1.size(); e += 16) {
    if (platform::readLe32(idx1.data() + e) != cc("00dc")) continue;
    EXPECT_EQ(platform::readLe32(idx1.data() + e + 4), (*frames_)[frame].key ? 0x10u : 0u) << frame;
    ++frame;
  }
  EXPECT_EQ(frame, 30u);
}

// The video stream header from the header's size and divisor: 25 / divisor
// for the two PAL sizes, 29.97 / divisor for every other; a divisor of 0
// records as 1.
TEST_F(MediaSinkRecordingTest, VideoStreamHeaderFollowsTheHeadersSizeAndDivisor) {
  struct Case {
    uint16_t width, height;
    uint8_t divisor;
    uint32_t scale, rate;
  };
  const Case cases[] = {
      {704, 576, 1, 100, 2500}, {352, 288, 2, 200, 2500}, {352, 240, 2, 200, 2997},
      {640, 480, 1, 100, 2997}, {320, 240, 0, 100, 2997},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " / " +
                 std::to_string(c.divisor));
    const fs::path file = dir_ / "rate.avi";
    sink_.SetSavedFileName(file.string());
    ASSERT_EQ(sink_.Open(), 0);
    ASSERT_EQ(header(videoHeader(c.width, c.height, c.divisor)), 0);
    ASSERT_EQ(sink_.Close(), 0);
    const AviLayout avi = parseAvi(file);
    ASSERT_EQ(avi.streams.size(), 1u);
    EXPECT_EQ(strhField(avi.streams[0], 20), c.scale);
    EXPECT_EQ(strhField(avi.streams[0], 24), c.rate);
    EXPECT_EQ(strhField(avi.streams[0], 40), 0xFFFFFFFFu);  // quality
    EXPECT_EQ(platform::readLe16(avi.streams[0].strh.data() + 52), c.width);
    EXPECT_EQ(platform::readLe16(avi.streams[0].strh.data() + 54), c.height);
    uint8_t format[recording::kVideoFormatSize];
    recording::buildVideoFormat(format, c.width, c.height);
    EXPECT_EQ(avi.streams[0].strf, Bytes(format, format + sizeof format));
  }
}

// Every header of a kind adds a stream: a file that sees two video headers
// holds two video streams, the frames after each in its own.
TEST_F(MediaSinkRecordingTest, EveryVideoHeaderStartsAStreamOfItsOwn) {
  const fs::path file = dir_ / "two.avi";
  sink_.SetSavedFileName(file.string());
  ASSERT_EQ(sink_.Open(), 0);
  headers();
  for (size_t i = 0; i < 10; ++i) ASSERT_EQ(video(i), 0);
  ASSERT_EQ(header(videoHeader(320, 240, 2)), 0);
  EXPECT_EQ(sink_.videoFrameIndex(), 0);
  for (size_t i = 10; i < 30; ++i) ASSERT_EQ(video(i), 0);
  ASSERT_EQ(sink_.Close(), 0);

  const AviLayout avi = parseAvi(file);
  ASSERT_EQ(avi.streams.size(), 3u);
  EXPECT_EQ(strhField(avi.streams[2], 0), cc("vids"));
  EXPECT_EQ(strhField(avi.streams[2], 20), 200u);
  const auto packets = packetsByStream(file);
  EXPECT_EQ(packets.at(0), md5s(0, 10));
  EXPECT_EQ(packets.at(2), md5s(10, 30));
}

// Every login of the stream client brings the headers again (after a relay
// restart, a silent station): a header equal to the one in force changes
// nothing, so the recording stays one video and one audio stream that players
// play through, and the picture is not torn down and built again.
TEST_F(MediaSinkRecordingTest, AHeaderEqualToTheOneInForceChangesNothing) {
  const fs::path file = dir_ / "relogin.avi";
  sink_.SetSavedFileName(file.string());
  ASSERT_EQ(sink_.Open(), 0);
  headers();
  for (size_t i = 0; i < 10; ++i) ASSERT_EQ(video(i), 0);
  ASSERT_EQ(audio((*blocks_)[0]), 0);
  for (size_t relogin = 0; relogin < 8; ++relogin) {
    headers();
    for (size_t i = 10 + 2 * relogin; i < 12 + 2 * relogin; ++i) ASSERT_EQ(video(i), 0);
    ASSERT_EQ(audio((*blocks_)[1 + relogin]), 0);
  }
  EXPECT_EQ(owner_.video.opens, 1) << "the picture was built once";
  EXPECT_EQ(sink_.videoFrameIndex(), 26);
  ASSERT_EQ(sink_.Close(), 0);

  const AviLayout avi = parseAvi(file);
  ASSERT_EQ(avi.streams.size(), 2u) << "one video and one audio stream";
  const auto packets = packetsByStream(file);
  EXPECT_EQ(packets.at(0), md5s(0, 26));
  EXPECT_EQ(packets.at(1).size(), 9u);
}

// A channel fed at its real pace on the window thread's clock (video at 9.99
// frames a second, a block of sound every 126 ms) loses seven frames of a
// group of pictures (their numbers skip; the sound goes on), then goes silent
// for five seconds and comes back with both numberings begun anew, as after a
// relay restart. Both tracks still last the time the stream did, within one
// of their units: the lost frames are empty index entries (dropped frames),
// the lost sound silence, and every frame decodes.
TEST_F(MediaSinkRecordingTest, LostFramesAndASilenceKeepBothTracksOnRealTime) {
  const fs::path file = dir_ / "gaps.avi";
  sink_.SetSavedFileName(file.string());
  ASSERT_EQ(sink_.Open(), 0);
  ASSERT_EQ(header(videoHeader(320, 240, 3)), 0);  // 29.97 / 3
  ASSERT_EQ(header(audioHeader(8000, 32216), false), 0);
  constexpr double kFrameMs = 3 * 100000.0 / 2997;
  constexpr double kBlockMs = 1009 / 8.0;
  constexpr int kEndMs = 14000;
  auto silent = [](int t) { return t >= 6000 && t < 11000; };
  uint32_t videoNumber = 0, audioNumber = 0;
  size_t content = 0, written = 0, lost = 0, blocks = 0;
  int nextVideo = 0, nextAudio = 0, lastVideo = 0, lastAudio = 0;
  bool restarted = false;
  for (int t = 0; t < kEndMs; ++t) {
    if (!restarted && t >= 11000) {
      restarted = true;  // numbering and pictures begin anew, at a key frame
      videoNumber = audioNumber = 0;
      content = 0;
    }
    const bool videoDue = nextVideo * kFrameMs <= t, audioDue = nextAudio * kBlockMs <= t;
    if (videoDue) ++nextVideo;
    if (audioDue) ++nextAudio;
    if (!silent(t) && videoDue) {
      const auto& f = (*frames_)[content % frames_->size()];
      // Frames 3 to 9 of the fourth group are lost; frame 10 is a key frame.
      if (restarted || content < 33 || content > 39) {
        ASSERT_EQ(sink_.PutData(true, videoNumber, f.key ? 1 : 0, f.data.data(),
                                static_cast<uint32_t>(f.data.size())),
                  0);
        ++written;
        lastVideo = t;
      } else {
        ++lost;
      }
      ++videoNumber;
      ++content;
    }
    if (!silent(t) && audioDue) {
      ASSERT_EQ(
          sink_.PutData(false, audioNumber++, 1, (*blocks_)[blocks % blocks_->size()].data(), 508),
          0);
      ++blocks;
      lastAudio = t;
    }
    loop_.advance(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(lost, 7u);
  // Each track spans from its first unit to the end of its last one.
  EXPECT_NEAR(sink_.videoFrameIndex() * kFrameMs, lastVideo + kFrameMs, kFrameMs);
  EXPECT_NEAR(sink_.audioSampleIndex() * kBlockMs, lastAudio + kBlockMs, kBlockMs);
  ASSERT_EQ(sink_.Close(), 0);

  const AviLayout avi = parseAvi(file);
  ASSERT_EQ(avi.streams.size(), 2u);
  size_t empty = 0, full = 0;
  for (const auto& c : chunksOf(avi, 0)) (c.size == 0 ? empty : full) += 1;
  EXPECT_EQ(full, written);
  // Seven lost frames and five seconds of silence, less a frame either way.
  EXPECT_NEAR(static_cast<double>(empty), 7 + 5000 / kFrameMs, 1.0);
  const auto decoded = decodeAll(file);
  EXPECT_EQ(decoded.status, 0) << decoded.output;
  const Probe p = probe(file);
  EXPECT_NEAR(testing::streamSeconds(p, 0), kEndMs / 1000.0, kFrameMs / 1000);
  EXPECT_NEAR(testing::streamSeconds(p, 1), kEndMs / 1000.0, kBlockMs / 1000);
  // The silence is silence in the sound: at least its five seconds less a block at each end.
  const fs::path raw = dir_ / "gaps.raw";
  ASSERT_EQ(testing::run("ffmpeg -nostdin -v error -y -i " + testing::quoted(file) +
                         " -map 0:a -f s16le " + testing::quoted(raw))
                .status,
            0);
  std::vector<int16_t> sound(fs::file_size(raw) / 2);
  FILE* in = std::fopen(raw.c_str(), "rb");
  ASSERT_NE(in, nullptr);
  ASSERT_EQ(std::fread(sound.data(), 2, sound.size(), in), sound.size());
  std::fclose(in);
  size_t longest = 0, run = 0;
  for (int16_t v : sound) {
    run = v == 0 ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  EXPECT_GE(longest, static_cast<size_t>((5000 - 2 * kBlockMs) * 8));
  EXPECT_LE(longest, static_cast<size_t>((5000 + kBlockMs) * 8));
}

// A recording that begins in the middle of a group of pictures starts at its
// first key frame: the frames before it (which no player can decode) are
// skipped and counted, and so is their sound, so that picture and sound
// start together.
TEST_F(MediaSinkRecordingTest, ARecordingStartsAtItsFirstKeyFrame) {
  size_t firstKey = 3;
  ASSERT_FALSE((*frames_)[firstKey].key) << "the material starts a GOP at 0 and at 10";
  while (!(*frames_)[firstKey].key) ++firstKey;
  const fs::path file = dir_ / "midgop.avi";
  sink_.SetSavedFileName(file.string());
  ASSERT_EQ(sink_.Open(), 0);
  headers();
  for (size_t i = 3; i < 30; ++i) {
    ASSERT_EQ(video(i), 0) << i;
    ASSERT_EQ(audio((*blocks_)[(i - 3) % blocks_->size()]), 0) << i;
  }
  EXPECT_EQ(sink_.videoFramesSkipped(), firstKey - 3);
  EXPECT_EQ(sink_.videoFrameIndex(), static_cast<int32_t>(30 - firstKey));
  ASSERT_EQ(sink_.Close(), 0);

  const auto packets = packetsByStream(file);
  EXPECT_EQ(packets.at(0), md5s(firstKey, 30));
  EXPECT_EQ(packets.at(1).size(), 30 - firstKey) << "the sound of the skipped frames is left out";
}

// A new name while open ends the file (complete: every frame readable) and
// starts the next with both streams at once, from the formats known; the next
// frames go to it. The same name again deletes the file and starts it anew.
TEST_F(MediaSinkRecordingTest, SetSavedFileNameWhileOpenStartsTheNextFileWithBothStreams) {
  const fs::path first = dir_ / "first.avi", second = dir_ / "second.avi";
  sink_.SetSavedFileName(first.string());
  ASSERT_EQ(sink_.Open(), 0);
  headers();
  for (size_t i = 0; i < 10; ++i) ASSERT_EQ(video(i), 0);
  ASSERT_EQ(audio((*blocks_)[0]), 0);

  sink_.SetSavedFileName(second.string());
  EXPECT_EQ(sink_.savedFileName(), second.string());
  EXPECT_TRUE(sink_.recording());
  EXPECT_TRUE(sink_.hasVideoStream());
  EXPECT_TRUE(sink_.hasAudioStream());
  EXPECT_EQ(sink_.videoFrameIndex(), 0);
  EXPECT_EQ(sink_.audioSampleIndex(), 0);
  // The first file is complete already, while the sink goes on.
  EXPECT_EQ(streamField(probe(first), 0, "nb_read_frames"), "10");
  EXPECT_EQ(packetsByStream(first).at(0), md5s(0, 10));

  for (size_t i = 10; i < 30; ++i) ASSERT_EQ(video(i), 0);
  ASSERT_EQ(audio((*blocks_)[1]), 0);
  ASSERT_EQ(sink_.Close(), 0);
  const auto packets = packetsByStream(second);
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets.at(0), md5s(10, 30));
  EXPECT_EQ(packets.at(1).size(), 1u);
  const AviLayout avi = parseAvi(second);
  ASSERT_EQ(avi.streams.size(), 2u);
  EXPECT_EQ(avi.streams[0].strf, parseAvi(first).streams[0].strf);
  EXPECT_EQ(avi.streams[1].strf, parseAvi(first).streams[1].strf);
  EXPECT_EQ(decodeAll(second).output, "");

  // The name of the file being written starts it anew.
  ASSERT_EQ(sink_.Open(), 0);
  headers();
  for (size_t i = 0; i < 5; ++i) ASSERT_EQ(video(i), 0);
  sink_.SetSavedFileName(second.string());
  for (size_t i = 20; i < 23; ++i) ASSERT_EQ(video(i), 0);
  ASSERT_EQ(sink_.Close(), 0);
  EXPECT_EQ(packetsByStream(second).at(0), md5s(20, 23));
}

// An empty name while recording closes the file; the picture and the sound go on.
TEST_F(MediaSinkRecordingTest, EmptyNameEndsTheRecordingWhileDisplayAndSoundGoOn) {
  const fs::path file = dir_ / "ended.avi";
  owner_.visible = true;
  sink_.SetSavedFileName(file.string());
  ASSERT_EQ(sink_.Open(), 0);
  headers();
  for (size_t i = 0; i < 5; ++i) ASSERT_EQ(video(i), 0);
  sink_.SetSavedFileName("");
  EXPECT_FALSE(sink_.recording());
  EXPECT_FALSE(sink_.hasVideoStream());
  EXPECT_TRUE(sink_.videoStarted());
  EXPECT_TRUE(sink_.audioStarted());
  const int shown = owner_.video.presents;
  for (size_t i = 5; i < 10; ++i) EXPECT_EQ(video(i), 0);
  EXPECT_EQ(owner_.video.presents, shown + 5);
  EXPECT_EQ(audio((*blocks_)[0]), 0);
  EXPECT_EQ(packetsByStream(file).at(0), md5s(0, 5));
  ASSERT_EQ(sink_.Close(), 0);
  EXPECT_EQ(packetsByStream(file).at(0), md5s(0, 5));
}

// Open, Close, Open with the same stored name leaves only the second
// recording: the name survives Close, and the next Open starts the file anew.
TEST_F(MediaSinkRecordingTest, OpenCloseOpenLeavesOnlyTheSecondRecording) {
  const fs::path file = dir_ / "again.avi";
  sink_.SetSavedFileName(file.string());
  ASSERT_EQ(sink_.Open(), 0);
  headers();
  for (size_t i = 0; i < 20; ++i) ASSERT_EQ(video(i), 0);
  ASSERT_EQ(sink_.Close(), 0);
  EXPECT_EQ(sink_.savedFileName(), file.string());

  ASSERT_EQ(sink_.Open(), 0);
  ASSERT_EQ(header(videoHeader(320, 240, 1)), 0);
  for (size_t i = 20; i < 30; ++i) ASSERT_EQ(video(i), 0);
  ASSERT_EQ(sink_.Close(), 0);
  const auto packets = packetsByStream(file);
  ASSERT_EQ(packets.size(), 1u);  // no audio header this time
  EXPECT_EQ(packets.at(0), md5s(20, 30));
}

// A file that cannot be created: Open returns 3 and the sink stays closed;
// at SetSavedFileName while open there is no recording and the rest goes on.
// A file another recording is writing is neither deleted nor taken.
TEST_F(MediaSinkRecordingTest, AFileThatCannotBeCreatedLeavesNoRecording) {
  const fs::path missing = dir_ / "no" / "such" / "dir.avi";
  sink_.SetSavedFileName(missing.string());
  EXPECT_EQ(sink_.Open(), 3);
  EXPECT_FALSE(sink_.isOpen());
  EXPECT_EQ(header(videoHeader(320, 240, 1)), 1);

  sink_.SetSavedFileName("");
  ASSERT_EQ(sink_.Open(), 0);
  headers();
  sink_.SetSavedFileName(missing.string());
  EXPECT_TRUE(sink_.isOpen());
  EXPECT_FALSE(sink_.recording());
  EXPECT_EQ(video(0), 0);
  EXPECT_EQ(audio((*blocks_)[0]), 0);
  ASSERT_EQ(sink_.Close(), 0);

  const fs::path busy = dir_ / "busy.avi";
  AviWriter other;
  ASSERT_TRUE(other.Open(busy.string()));
  sink_.SetSavedFileName(busy.string());
  EXPECT_EQ(sink_.Open(), 3);
  uint8_t format[recording::kVideoFormatSize];
  recording::buildVideoFormat(format, 320, 240);
  const int stream = other.CreateStream(recording::videoStreamHeader(format, 1));
  ASSERT_TRUE(other.SetFormat(stream, format, sizeof format));
  ASSERT_TRUE(other.Write(stream, 0, 1, (*frames_)[0].data.data(),
                          static_cast<uint32_t>((*frames_)[0].data.size()), AviWriter::kKeyFrame));
  ASSERT_TRUE(other.Close());
  EXPECT_EQ(packetsByStream(busy).at(0), md5s(0, 1));
}

// The writer refuses streams past its table and picture sides past 32,767:
// a video header then returns 5 and builds no display (its frames return 1);
// an audio header returns 5 and does not start audio.
TEST_F(MediaSinkRecordingTest, AStreamThatCannotBeCreatedReturnsFive) {
  const fs::path file = dir_ / "refused.avi";
  sink_.SetSavedFileName(file.string());
  ASSERT_EQ(sink_.Open(), 0);
  EXPECT_EQ(header(videoHeader(40000, 16, 1)), 5);
  EXPECT_FALSE(sink_.videoStarted());
  EXPECT_EQ(owner_.video.opens, 0);
  EXPECT_EQ(video(0), 1);

  // Headers that differ each open a stream of their own, until the file has no room.
  for (int i = 0; i < AviWriter::kMaxStreams; ++i)
    ASSERT_EQ(header(videoHeader(160, static_cast<uint16_t>(120 + 16 * i), 1)), 0) << i;
  EXPECT_EQ(header(audioHeader(8000, 32216), false), 5);
  EXPECT_FALSE(sink_.audioStarted());
  EXPECT_TRUE(sink_.audioFormatKnown());
  EXPECT_EQ(audio((*blocks_)[0]), 1);
  ASSERT_EQ(sink_.Close(), 0);
}

// A write that fails returns 2; the positions advance all the same, so the
// frames after it keep their time (the failed frame reads as dropped).
TEST_F(MediaSinkRecordingTest, AFailedWriteReturnsTwoAndTheIndexAdvances) {
  const fs::path file = dir_ / "full.avi";
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  sink_.SetSavedFileName(file.string());
  ASSERT_EQ(sink_.Open(), 0);
  ASSERT_EQ(header(videoHeader(352, 288, 1)), 0);
  const auto key = testing::encodeAtRate(352, 288, 1, 1, 2500, 100);
  ASSERT_EQ(key.size(), 1u);
  // Larger than the writer's buffer, so that it goes to the file at once.
  Bytes big = key[0].data;
  big.resize(1536 * 1024, 0);
  auto put = [&](const Bytes& f) {
    return sink_.PutData(true, 0, 1, f.data(), static_cast<uint32_t>(f.size()));
  };
  ASSERT_EQ(put(key[0].data), 0);
  sink_.FlushRecording();
  rlimit limit = saved;
  limit.rlim_cur = fs::file_size(file) + 64 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  EXPECT_EQ(put(big), 2);
  EXPECT_EQ(sink_.videoFrameIndex(), 2);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  EXPECT_EQ(put(key[0].data), 0);
  EXPECT_EQ(sink_.videoFrameIndex(), 3);
  ASSERT_EQ(sink_.Close(), 0);
  ::signal(SIGXFSZ, SIG_DFL);
  // Three positions: the first and last frames and the failed one between as
  // an empty (dropped) frame.
  const AviLayout avi = parseAvi(file);
  const auto chunks = chunksOf(avi, 0);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[1].size, 0u);
  EXPECT_EQ(strhField(avi.streams.at(0), 32), 3u);
}

}  // namespace
}  // namespace stationhub::media
