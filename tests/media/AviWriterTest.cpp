#include "media/AviWriter.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <numbers>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/md5.h>
}

#include "media/RecordingStreams.h"
#include "platform/ByteOrder.h"
#include "tests/support/AviReaders.h"
#include "tests/support/Mpeg4TestStream.h"
#include "tests/support/RecordingMaterial.h"
#include "tools/vidara-sim/ImaAdpcmEncoder.h"
#include "tools/vidara-sim/Mpeg4Encoder.h"

namespace stationhub::media {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using platform::readLe16;
using platform::readLe32;

constexpr uint32_t kBlock = recording::kImaAdpcmBlockAlign;
constexpr uint8_t kUserData[4] = {0, 0, 1, 0xB2};

// Outside readers: ffprobe and ffmpeg (AviReaders.h).
using testing::CommandResult;
using testing::decodeAll;
using testing::fraction;
using testing::md5Of;
using testing::PacketList;
using testing::packetsByStream;
using testing::probe;
using testing::Probe;
using testing::quoted;
using testing::run;
using testing::streamField;

// Our own look at the file's structure (AviReaders.h).
using testing::AviLayout;
using testing::cc;
using testing::chunksOf;
using testing::FileReader;
using testing::parseAvi;
using testing::strhField;

// ---------------------------------------------------------------------------
// Test material and the writer's set-up for a recording.

using testing::encodeAtRate;
using testing::imaBlocks;

int addVideo(AviWriter& w, int width, int height, int divisor) {
  uint8_t format[recording::kVideoFormatSize];
  recording::buildVideoFormat(format, width, height);
  const int s = w.CreateStream(recording::videoStreamHeader(format, divisor));
  if (s < 0) return -1;
  if (!w.SetFormat(s, format, sizeof format)) {
    w.ReleaseStream(s);
    return -1;
  }
  return s;
}

int addAudio(AviWriter& w, int channels = 1, uint32_t sampleRate = 8000) {
  uint8_t format[recording::kAudioFormatSize];
  recording::buildAudioFormat(format, channels, sampleRate);
  const int s = w.CreateStream(recording::audioStreamHeader(format));
  if (s < 0) return -1;
  if (!w.SetFormat(s, format, sizeof format)) {
    w.ReleaseStream(s);
    return -1;
  }
  return s;
}

bool writeFrame(AviWriter& w, int stream, int32_t position, const Bytes& data, bool key) {
  return w.Write(stream, position, 1, data.data(), static_cast<uint32_t>(data.size()),
                 key ? AviWriter::kKeyFrame : 0);
}

bool writeAudio(AviWriter& w, int stream, int32_t& position, const Bytes& data) {
  const int32_t samples = static_cast<int32_t>(data.size() / kBlock);
  const bool ok =
      w.Write(stream, position, samples, data.data(), static_cast<uint32_t>(data.size()), 0);
  position += samples;
  return ok;
}

// A key frame of `size` bytes that any MPEG-4 reader takes: the encoder's key
// frame with user data before its picture, the stamp first (so that each frame
// is its own), then filler without zero bytes, which no start code can hide in.
Bytes paddedKeyFrame(const Bytes& key, size_t size, uint32_t stamp) {
  const uint8_t vop[4] = {0, 0, 1, 0xB6};
  const auto at = std::search(key.begin(), key.end(), vop, vop + 4);
  Bytes out(key.begin(), at);
  out.insert(out.end(), kUserData, kUserData + 4);
  for (int i = 0; i < 5; ++i)
    out.push_back(static_cast<uint8_t>(0x80 | ((stamp >> (7 * i)) & 0x7F)));
  const size_t fill = size - out.size() - static_cast<size_t>(key.end() - at);
  for (size_t i = 0; i < fill; ++i) out.push_back(static_cast<uint8_t>(0x41 + (i * 7) % 26));
  out.insert(out.end(), at, key.end());
  return out;
}

Bytes joined(const Bytes& a, const Bytes& b) {
  Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

class AviWriterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    frames_ = new std::vector<testing::EncodedFrame>(encodeAtRate(320, 240, 60, 10, 2997, 100));
    blocks_ = new std::vector<Bytes>(imaBlocks(40));
  }
  static void TearDownTestSuite() {
    delete frames_;
    delete blocks_;
  }
  void SetUp() override {
    ASSERT_EQ(frames_->size(), 60u);
    dir_ = fs::temp_directory_path() /
           ("avi_writer_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override {
    if (!::testing::Test::HasFailure() || !std::getenv("AVI_TEST_KEEP")) fs::remove_all(dir_);
  }

  const testing::EncodedFrame& frame(size_t i) const { return (*frames_)[i % frames_->size()]; }

  static std::vector<testing::EncodedFrame>* frames_;
  static std::vector<Bytes>* blocks_;
  fs::path dir_;
};

std::vector<testing::EncodedFrame>* AviWriterTest::frames_ = nullptr;
std::vector<Bytes>* AviWriterTest::blocks_ = nullptr;

// ---------------------------------------------------------------------------

// A recording of MPEG-4 video and IMA ADPCM audio is a standard AVI: ffprobe
// finds both streams as given, ffmpeg decodes every frame without a complaint,
// every frame and block reads back byte for byte, and the header carries the
// stream headers, formats, counters and indexes exactly.
TEST_F(AviWriterTest, RecordingReadsBackExactlyInFfmpegAndInItsHeaders) {
  const fs::path file = dir_ / "rec.avi";
  AviWriter w;
  ASSERT_TRUE(w.Open(file.string()));
  const int video = addVideo(w, 320, 240, 1);
  const int audio = addAudio(w, 1, 8000);
  ASSERT_GE(video, 0);
  ASSERT_GE(audio, 0);

  // Audio frames of one and two blocks, and one of 600 bytes: one whole block
  // and 92 bytes that make no block.
  std::vector<Bytes> expectedBlocks;
  int32_t audioPos = 0;
  size_t nextBlock = 0;
  for (int i = 0; i < 60; ++i) {
    ASSERT_TRUE(writeFrame(w, video, i, frame(i).data, frame(i).key));
    if (i % 6 == 2) {
      const Bytes& b = (*blocks_)[nextBlock++];
      ASSERT_TRUE(writeAudio(w, audio, audioPos, b));
      expectedBlocks.push_back(b);
    } else if (i % 6 == 5) {
      const Bytes& a = (*blocks_)[nextBlock++];
      const Bytes& b = (*blocks_)[nextBlock++];
      ASSERT_TRUE(writeAudio(w, audio, audioPos, joined(a, b)));
      expectedBlocks.push_back(a);
      expectedBlocks.push_back(b);
    }
  }
  {
    Bytes odd = (*blocks_)[nextBlock];
    odd.resize(600, 0x5A);
    int32_t samples = -1, bytes = -1;
    ASSERT_TRUE(w.Write(audio, audioPos, 1, odd.data(), 600, 0, &samples, &bytes));
    EXPECT_EQ(samples, 1);
    EXPECT_EQ(bytes, 508);
    expectedBlocks.push_back((*blocks_)[nextBlock]);
    ++audioPos;
  }
  EXPECT_EQ(w.streamLength(video), 60);
  EXPECT_EQ(w.streamLength(audio), audioPos);
  ASSERT_TRUE(w.Close());

  const Probe p = probe(file);
  EXPECT_EQ(p.count("errors"), 0u) << p.at("errors");
  EXPECT_EQ(p.at("format.nb_streams"), "2");
  EXPECT_EQ(streamField(p, 0, "codec_name"), "mpeg4");
  EXPECT_EQ(streamField(p, 0, "codec_tag_string"), "divx");
  EXPECT_EQ(streamField(p, 0, "width"), "320");
  EXPECT_EQ(streamField(p, 0, "height"), "240");
  // ffprobe's guess from the timestamps snaps to the nearest common rate.
  EXPECT_NEAR(fraction(streamField(p, 0, "r_frame_rate")), 29.97, 0.001);
  EXPECT_EQ(streamField(p, 0, "avg_frame_rate"), "2997/100");
  EXPECT_EQ(streamField(p, 0, "nb_frames"), "60");
  EXPECT_EQ(streamField(p, 0, "nb_read_frames"), "60");
  EXPECT_EQ(streamField(p, 1, "codec_name"), "adpcm_ima_wav");
  EXPECT_EQ(streamField(p, 1, "codec_tag"), "0x0011");
  EXPECT_EQ(streamField(p, 1, "sample_rate"), "8000");
  EXPECT_EQ(streamField(p, 1, "channels"), "1");
  EXPECT_EQ(streamField(p, 1, "nb_read_frames"), std::to_string(expectedBlocks.size()));
  // Every audio packet is one 508-byte block that decodes into 1009 samples.
  const CommandResult audioFrames =
      run("ffprobe -v error -select_streams a -show_entries "
          "frame=pkt_size,nb_samples -of csv=p=0 " +
          quoted(file));
  std::istringstream frameLines(audioFrames.output);
  std::string frameLine;
  size_t audioFrameCount = 0;
  while (std::getline(frameLines, frameLine)) {
    EXPECT_EQ(frameLine, "508,1009");
    ++audioFrameCount;
  }
  EXPECT_EQ(audioFrameCount, expectedBlocks.size());

  const CommandResult decoded = decodeAll(file);
  EXPECT_EQ(decoded.status, 0);
  EXPECT_EQ(decoded.output, "");

  // ffmpeg's packets: the video frames, and the audio stream in 508-byte blocks.
  const auto packets = packetsByStream(file);
  PacketList expectVideo, expectAudio;
  for (int i = 0; i < 60; ++i)
    expectVideo.push_back(md5Of(frame(i).data.data(), frame(i).data.size()));
  for (const Bytes& b : expectedBlocks) expectAudio.push_back(md5Of(b.data(), b.size()));
  ASSERT_EQ(packets.count(0), 1u);
  ASSERT_EQ(packets.count(1), 1u);
  EXPECT_EQ(packets.at(0), expectVideo);
  EXPECT_EQ(packets.at(1), expectAudio);

  // The header, field by field.
  const AviLayout avi = parseAvi(file);
  ASSERT_EQ(avi.segments.size(), 1u);
  ASSERT_EQ(avi.streams.size(), 2u);
  EXPECT_EQ(avi.segments[0].form, cc("AVI "));
  EXPECT_EQ(avi.segments[0].pos + 8 + avi.segments[0].size, fs::file_size(file));
  ASSERT_EQ(avi.avih.size(), 56u);
  EXPECT_EQ(readLe32(avi.avih.data() + 0), 33366u);         // microseconds a frame at 29.97
  EXPECT_EQ(readLe32(avi.avih.data() + 12) & 0x10, 0x10u);  // has an index
  EXPECT_EQ(readLe32(avi.avih.data() + 16), 60u);           // frames
  EXPECT_EQ(readLe32(avi.avih.data() + 24), 2u);            // streams
  EXPECT_EQ(readLe32(avi.avih.data() + 32), 320u);
  EXPECT_EQ(readLe32(avi.avih.data() + 36), 240u);
  ASSERT_GE(avi.dmlh.size(), 4u);
  EXPECT_EQ(readLe32(avi.dmlh.data()), 60u);

  const auto& v = avi.streams[0];
  ASSERT_EQ(v.strh.size(), 56u);
  EXPECT_EQ(strhField(v, 0), cc("vids"));
  EXPECT_EQ(strhField(v, 4), cc("divx"));
  EXPECT_EQ(strhField(v, 20), 100u);         // scale
  EXPECT_EQ(strhField(v, 24), 2997u);        // rate
  EXPECT_EQ(strhField(v, 32), 60u);          // length
  EXPECT_EQ(strhField(v, 40), 0xFFFFFFFFu);  // quality
  EXPECT_EQ(strhField(v, 44), 0u);           // sample size
  EXPECT_EQ(strhField(v, 48), 0u);           // left, top
  EXPECT_EQ(readLe16(v.strh.data() + 52), 320);
  EXPECT_EQ(readLe16(v.strh.data() + 54), 240);
  uint8_t videoFormat[40];
  recording::buildVideoFormat(videoFormat, 320, 240);
  EXPECT_EQ(v.strf, Bytes(videoFormat, videoFormat + 40));

  const auto& a = avi.streams[1];
  EXPECT_EQ(strhField(a, 0), cc("auds"));
  EXPECT_EQ(strhField(a, 4), 0u);
  EXPECT_EQ(strhField(a, 20), 508u);   // scale
  EXPECT_EQ(strhField(a, 24), 4027u);  // rate
  EXPECT_EQ(strhField(a, 32), static_cast<uint32_t>(audioPos));
  EXPECT_EQ(strhField(a, 40), 0u);
  EXPECT_EQ(strhField(a, 44), 508u);  // sample size
  const Bytes audioFormat = {0x11, 0, 1,    0,    0x40, 0x1F, 0, 0, 0xBB, 0x0F,
                             0,    0, 0xFC, 0x01, 4,    0,    2, 0, 0xF1, 0x03};
  ASSERT_EQ(a.strf.size(), 50u);
  EXPECT_EQ(Bytes(a.strf.begin(), a.strf.begin() + 20), audioFormat);
  EXPECT_EQ(Bytes(a.strf.begin() + 20, a.strf.end()), Bytes(30, 0));

  // Our own read of the chunks: the frames as written, the key frames flagged
  // in idx1 and in the stream's standard index.
  const auto videoChunks = chunksOf(avi, 0);
  ASSERT_EQ(videoChunks.size(), 60u);
  FileReader f(file);
  for (size_t i = 0; i < 60; ++i)
    EXPECT_EQ(f.read(videoChunks[i].pos + 8, videoChunks[i].size), frame(i).data) << i;
  const auto& seg = avi.segments[0];
  ASSERT_TRUE(seg.hasIdx1);
  const size_t entries = seg.idx1.size() / 16;
  EXPECT_EQ(entries, 60 + chunksOf(avi, 1).size());
  size_t videoEntry = 0;
  for (size_t e = 0; e < entries; ++e) {
    const uint8_t* ent = seg.idx1.data() + 16 * e;
    const uint32_t id = readLe32(ent);
    const auto chunk = f.read(seg.moviCode + readLe32(ent + 8), 8);
    EXPECT_EQ(readLe32(chunk.data()), id);
    EXPECT_EQ(readLe32(chunk.data() + 4), readLe32(ent + 12));
    if (id == cc("00dc")) {
      EXPECT_EQ(readLe32(ent + 4), frame(videoEntry).key ? 0x10u : 0u) << videoEntry;
      ++videoEntry;
    } else {
      EXPECT_EQ(id, cc("01wb"));
      EXPECT_EQ(readLe32(ent + 4), 0x10u);
    }
  }
  ASSERT_EQ(v.indxId, cc("indx"));
  EXPECT_EQ(readLe32(v.indx.data() + 4), 1u);  // entries in use
  EXPECT_EQ(readLe32(v.indx.data() + 8), cc("00dc"));
  const uint64_t ixPos =
      readLe32(v.indx.data() + 24) | (uint64_t{readLe32(v.indx.data() + 28)} << 32);
  EXPECT_EQ(readLe32(v.indx.data() + 36), 60u);  // duration
  const Bytes ix = f.read(ixPos, 32 + 8 * 60);
  ASSERT_EQ(ix.size(), 32u + 8 * 60);
  EXPECT_EQ(readLe32(ix.data()), cc("ix00"));
  EXPECT_EQ(readLe32(ix.data() + 12), 60u);
  const uint64_t base = readLe32(ix.data() + 20) | (uint64_t{readLe32(ix.data() + 24)} << 32);
  for (size_t i = 0; i < 60; ++i) {
    const uint32_t off = readLe32(ix.data() + 32 + 8 * i), size = readLe32(ix.data() + 36 + 8 * i);
    EXPECT_EQ(base + off, videoChunks[i].pos + 8) << i;
    EXPECT_EQ(size & 0x7FFFFFFF, videoChunks[i].size) << i;
    EXPECT_EQ((size >> 31) == 0, frame(i).key) << i;
  }
}

// The frame rate is rate / scale: 25 / divisor for the two PAL sizes and 29.97 /
// divisor for every other size; a divisor of 0 records as 1.
TEST_F(AviWriterTest, FrameRateFollowsPictureSizeAndDivisor) {
  struct Case {
    int width, height, divisor, sizeCode;
    uint32_t scale, rate;
    const char* avgFrameRate;  // as ffprobe reduces it
  };
  const Case cases[] = {
      {320, 240, 1, 0, 100, 2997, "2997/100"},  {640, 480, 3, 1, 300, 2997, "999/100"},
      {352, 288, 1, 2, 100, 2500, "25/1"},      {704, 576, 1, 3, 100, 2500, "25/1"},
      {352, 240, 2, -1, 200, 2997, "2997/200"}, {176, 144, 4, -1, 400, 2997, "2997/400"},
      {352, 288, 0, 2, 100, 2500, "25/1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " / " +
                 std::to_string(c.divisor));
    EXPECT_EQ(recording::videoSizeCode(c.width, c.height), c.sizeCode);
    const auto frames = encodeAtRate(c.width, c.height, 3, 10, c.rate, c.scale);
    ASSERT_EQ(frames.size(), 3u);
    const fs::path file = dir_ / "rate.avi";
    AviWriter w;
    ASSERT_TRUE(w.Open(file.string()));
    const int video = addVideo(w, c.width, c.height, c.divisor);
    ASSERT_GE(video, 0);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(writeFrame(w, video, i, frames[i].data, frames[i].key));
    ASSERT_TRUE(w.Close());

    const AviLayout avi = parseAvi(file);
    ASSERT_EQ(avi.streams.size(), 1u);
    EXPECT_EQ(strhField(avi.streams[0], 20), c.scale);
    EXPECT_EQ(strhField(avi.streams[0], 24), c.rate);
    const Probe p = probe(file);
    EXPECT_NEAR(fraction(streamField(p, 0, "r_frame_rate")), double(c.rate) / c.scale, 0.001);
    EXPECT_EQ(streamField(p, 0, "avg_frame_rate"), c.avgFrameRate);
    EXPECT_EQ(streamField(p, 0, "width"), std::to_string(c.width));
    EXPECT_EQ(streamField(p, 0, "nb_read_frames"), "3");
  }
}

// Streams come as their headers come: an audio stream after video frames were
// written, and a second video stream (another picture size) after the first was
// released. Each is a stream of its own in the file with its own frames.
TEST_F(AviWriterTest, StreamsAddedAfterFramesKeepTheirFrames) {
  const auto small = encodeAtRate(176, 144, 20, 10, 2997, 200);
  ASSERT_EQ(small.size(), 20u);
  const fs::path file = dir_ / "late.avi";
  AviWriter w;
  ASSERT_TRUE(w.Open(file.string()));
  const int first = addVideo(w, 320, 240, 1);
  ASSERT_GE(first, 0);
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(writeFrame(w, first, i, frame(i).data, frame(i).key));

  const int audio = addAudio(w);
  ASSERT_GE(audio, 0);
  int32_t audioPos = 0;
  for (int i = 30; i < 40; ++i) {
    ASSERT_TRUE(writeFrame(w, first, i, frame(i).data, frame(i).key));
    ASSERT_TRUE(writeAudio(w, audio, audioPos, (*blocks_)[i - 30]));
  }
  w.ReleaseStream(first);
  EXPECT_FALSE(writeFrame(w, first, 40, frame(40).data, frame(40).key));

  const int second = addVideo(w, 176, 144, 2);
  ASSERT_GE(second, 0);
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(writeFrame(w, second, i, small[i].data, small[i].key));
    if (i % 2) {
      ASSERT_TRUE(writeAudio(w, audio, audioPos, (*blocks_)[10 + i / 2]));
    }
  }
  EXPECT_EQ(w.streamCount(), 3);
  ASSERT_TRUE(w.Close());

  const Probe p = probe(file);
  ASSERT_EQ(p.at("format.nb_streams"), "3");
  EXPECT_EQ(streamField(p, 0, "width"), "320");
  EXPECT_EQ(streamField(p, 0, "nb_read_frames"), "40");
  EXPECT_EQ(streamField(p, 1, "codec_name"), "adpcm_ima_wav");
  EXPECT_EQ(streamField(p, 1, "nb_read_frames"), "20");
  EXPECT_EQ(streamField(p, 2, "codec_name"), "mpeg4");
  EXPECT_EQ(streamField(p, 2, "width"), "176");
  EXPECT_EQ(streamField(p, 2, "avg_frame_rate"), "2997/200");
  EXPECT_EQ(streamField(p, 2, "nb_read_frames"), "20");
  const CommandResult decoded = decodeAll(file);
  EXPECT_EQ(decoded.status, 0);
  EXPECT_EQ(decoded.output, "");

  const auto packets = packetsByStream(file);
  PacketList expectFirst, expectSecond;
  for (int i = 0; i < 40; ++i)
    expectFirst.push_back(md5Of(frame(i).data.data(), frame(i).data.size()));
  for (const auto& s : small) expectSecond.push_back(md5Of(s.data.data(), s.data.size()));
  EXPECT_EQ(packets.at(0), expectFirst);
  EXPECT_EQ(packets.at(2), expectSecond);
  ASSERT_EQ(packets.at(1).size(), 20u);
}

// Key frames are indexed, so a reader seeks: ffprobe sees the key flags as
// written, and ffmpeg starting in the middle decodes cleanly from a key frame.
TEST_F(AviWriterTest, SeekingLandsOnIndexedKeyFrames) {
  const fs::path file = dir_ / "seek.avi";
  AviWriter w;
  ASSERT_TRUE(w.Open(file.string()));
  const int video = addVideo(w, 352, 288, 1);  // 25 frames a second
  const int audio = addAudio(w);
  ASSERT_GE(video, 0);
  ASSERT_GE(audio, 0);
  const auto frames = encodeAtRate(352, 288, 150, 25, 25, 1);
  ASSERT_EQ(frames.size(), 150u);
  int32_t audioPos = 0;
  for (int i = 0; i < 150; ++i) {
    ASSERT_TRUE(writeFrame(w, video, i, frames[i].data, frames[i].key));
    if (i % 3 == 0) {
      ASSERT_TRUE(writeAudio(w, audio, audioPos, (*blocks_)[(i / 3) % 24]));
    }
  }
  ASSERT_TRUE(w.Close());

  const CommandResult flags =
      run("ffprobe -v error -select_streams v -show_entries packet=flags "
          "-of csv=p=0 " +
          quoted(file));
  std::istringstream lines(flags.output);
  std::string line;
  std::vector<bool> keys;
  while (std::getline(lines, line)) keys.push_back(!line.empty() && line[0] == 'K');
  ASSERT_EQ(keys.size(), 150u);
  for (int i = 0; i < 150; ++i) EXPECT_EQ(keys[i], frames[i].key) << i;

  // Seek to 3.5 s: the first packet is the key frame at 3 s or 4 s.
  const CommandResult seek =
      run("ffprobe -v error -read_intervals 3.5%+#1 -select_streams v "
          "-show_entries packet=pts_time,flags -of csv=p=0 " +
          quoted(file));
  double pts = -1;
  char flag = 0;
  ASSERT_EQ(std::sscanf(seek.output.c_str(), "%lf,%c", &pts, &flag), 2) << seek.output;
  EXPECT_EQ(flag, 'K');
  EXPECT_TRUE(std::abs(pts - 3.0) < 1e-6 || std::abs(pts - 4.0) < 1e-6) << pts;

  const CommandResult decoded = decodeAll(file, "-ss 3.5");
  EXPECT_EQ(decoded.status, 0);
  EXPECT_EQ(decoded.output, "");
}

// A position past the stream's end (writes that failed in between) keeps the
// video's timing with empty chunks, which players take as dropped frames.
TEST_F(AviWriterTest, VideoGapKeepsItsTimeAsDroppedFrames) {
  const fs::path file = dir_ / "gap.avi";
  AviWriter w;
  ASSERT_TRUE(w.Open(file.string()));
  const int video = addVideo(w, 352, 288, 1);
  ASSERT_GE(video, 0);
  const auto frames = encodeAtRate(352, 288, 4, 1, 25, 1);  // all key frames
  ASSERT_TRUE(writeFrame(w, video, 0, frames[0].data, true));
  ASSERT_TRUE(writeFrame(w, video, 1, frames[1].data, true));
  ASSERT_TRUE(writeFrame(w, video, 4, frames[2].data, true));
  EXPECT_FALSE(writeFrame(w, video, 3, frames[3].data, true));  // behind the end
  EXPECT_EQ(w.streamLength(video), 5);
  ASSERT_TRUE(w.Close());

  const AviLayout avi = parseAvi(file);
  const auto chunks = chunksOf(avi, 0);
  ASSERT_EQ(chunks.size(), 5u);
  EXPECT_EQ(chunks[2].size, 0u);
  EXPECT_EQ(chunks[3].size, 0u);
  EXPECT_EQ(strhField(avi.streams[0], 32), 5u);
  const CommandResult pts =
      run("ffprobe -v error -select_streams v -show_entries packet=pts_time "
          "-of csv=p=0 " +
          quoted(file));
  EXPECT_NE(pts.output.find("0.160000"), std::string::npos) << pts.output;  // frame 4 at 4/25 s
  const CommandResult decoded = decodeAll(file);
  EXPECT_EQ(decoded.status, 0);
  EXPECT_EQ(decoded.output, "");
}

// Past 1 GiB the file goes on in AVIX segments: each stream's super index in
// the header lists one standard index per segment, dmlh counts all frames, and
// ffprobe and ffmpeg read the file to its end and seek into its last segment.
TEST_F(AviWriterTest, FilesPastOneGibContinueInOpenDmlSegments) {
  constexpr int kFrames = 5600;
  constexpr uint32_t kFrameSize = 200 * 1024;
  const fs::path file = dir_ / "big.avi";
  const auto key = encodeAtRate(352, 288, 1, 1, 25, 1);
  ASSERT_EQ(key.size(), 1u);
  Bytes data = paddedKeyFrame(key[0].data, kFrameSize, 0);
  const size_t stampAt =
      std::search(data.begin(), data.end(), kUserData, kUserData + 4) - data.begin() + 4;
  auto stamp = [&](uint32_t i) {
    for (int b = 0; b < 5; ++b)
      data[stampAt + b] = static_cast<uint8_t>(0x80 | ((i >> (7 * b)) & 0x7F));
  };
  const Bytes block(kBlock, 0);  // a silent IMA ADPCM block
  {
    AviWriter w;
    ASSERT_TRUE(w.Open(file.string()));
    const int video = addVideo(w, 352, 288, 1);
    const int audio = addAudio(w);
    ASSERT_GE(video, 0);
    ASSERT_GE(audio, 0);
    int32_t audioPos = 0;
    for (int i = 0; i < kFrames; ++i) {
      stamp(static_cast<uint32_t>(i));
      ASSERT_TRUE(writeFrame(w, video, i, data, i % 25 == 0)) << i;
      if (i % 3 == 0) {
        ASSERT_TRUE(writeAudio(w, audio, audioPos, block));
      }
    }
    ASSERT_TRUE(w.Close());
  }
  const uint64_t fileSize = fs::file_size(file);
  ASSERT_GT(fileSize, 1ull << 30);
  constexpr int kBlocks = (kFrames + 2) / 3;

  const AviLayout avi = parseAvi(file);
  ASSERT_GE(avi.segments.size(), 2u);
  EXPECT_EQ(avi.segments[0].form, cc("AVI "));
  uint64_t end = 0;
  size_t videoInFirst = 0;
  for (size_t s = 0; s < avi.segments.size(); ++s) {
    const auto& seg = avi.segments[s];
    if (s > 0) {
      EXPECT_EQ(seg.form, cc("AVIX"));
    }
    EXPECT_EQ(seg.pos, end);
    EXPECT_LE(seg.size, 1u << 30);
    EXPECT_EQ(seg.hasIdx1, s == 0);
    end = seg.pos + 8 + seg.size;
  }
  EXPECT_EQ(end, fileSize);
  for (const auto& c : avi.segments[0].chunks) videoInFirst += c.id == cc("00dc");
  EXPECT_EQ(readLe32(avi.avih.data() + 16), videoInFirst);
  EXPECT_EQ(readLe32(avi.dmlh.data()), static_cast<uint32_t>(kFrames));
  EXPECT_EQ(strhField(avi.streams[0], 32), static_cast<uint32_t>(kFrames));
  EXPECT_EQ(strhField(avi.streams[1], 32), static_cast<uint32_t>(kBlocks));

  // One super index entry per segment, each naming a standard index that covers
  // exactly that segment's chunks of the stream.
  FileReader f(file);
  for (int stream = 0; stream < 2; ++stream) {
    SCOPED_TRACE(stream);
    const auto& s = avi.streams[stream];
    ASSERT_EQ(s.indxId, cc("indx"));
    ASSERT_EQ(readLe32(s.indx.data() + 4), avi.segments.size());
    uint32_t durations = 0;
    for (size_t e = 0; e < avi.segments.size(); ++e) {
      const uint8_t* ent = s.indx.data() + 24 + 16 * e;
      const uint64_t at = readLe32(ent) | (uint64_t{readLe32(ent + 4)} << 32);
      const Bytes head = f.read(at, 32);
      const uint32_t entries = readLe32(head.data() + 12);
      size_t inSegment = 0;
      for (const auto& c : avi.segments[e].chunks)
        inSegment += c.id == (stream == 0 ? cc("00dc") : cc("01wb"));
      EXPECT_EQ(readLe32(head.data()), stream == 0 ? cc("ix00") : cc("ix01"));
      EXPECT_EQ(entries, inSegment);
      EXPECT_EQ(readLe32(ent + 12), inSegment);  // duration
      EXPECT_GT(at, avi.segments[e].pos);
      EXPECT_LT(at, avi.segments[e].pos + 8 + avi.segments[e].size);
      durations += readLe32(ent + 12);
    }
    EXPECT_EQ(durations, stream == 0 ? static_cast<uint32_t>(kFrames) : kBlocks);
  }
  // Every frame in its place.
  const auto chunks = chunksOf(avi, 0);
  ASSERT_EQ(chunks.size(), static_cast<size_t>(kFrames));
  for (int i = 0; i < kFrames; i += 97) {
    stamp(static_cast<uint32_t>(i));
    ASSERT_EQ(f.read(chunks[i].pos + 8, kFrameSize), data) << i;
  }

  // ffprobe reads every packet to the end of the file without a complaint.
  const Probe p = probe(file, "-count_packets");
  EXPECT_EQ(p.count("errors"), 0u) << p.at("errors");
  EXPECT_EQ(streamField(p, 0, "nb_read_packets"), std::to_string(kFrames));
  EXPECT_EQ(streamField(p, 1, "nb_read_packets"), std::to_string(kBlocks));
  EXPECT_NEAR(std::stod(streamField(p, 0, "duration")), kFrames / 25.0, 0.05);
  const CommandResult seek =
      run("ffprobe -v error -read_intervals 210.5%+#1 -select_streams v "
          "-show_entries packet=pts_time,flags -of csv=p=0 " +
          quoted(file));
  double pts = -1;
  char flag = 0;
  ASSERT_EQ(std::sscanf(seek.output.c_str(), "%lf,%c", &pts, &flag), 2) << seek.output;
  EXPECT_EQ(flag, 'K');
  EXPECT_NEAR(pts, 210.5, 0.51);
}

// What a kill leaves: a child process records, the parent SIGKILLs it. The file
// holds both streams (the audio one added after frames) and ffmpeg decodes it
// without a complaint up to the last key frame at least; so it does after the
// tail is cut off anywhere, as a power loss may.
TEST_F(AviWriterTest, RecordingCutOffByKillOrPowerLossStaysReadable) {
  const fs::path file = dir_ / "cut.avi";
  const auto frames = encodeAtRate(352, 288, 100, 10, 25, 1);
  ASSERT_EQ(frames.size(), 100u);
  constexpr int kSignalAfter = 95;  // frame 90 is the last key frame before it
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    AviWriter w;
    if (!w.Open(file.string())) ::_exit(1);
    const int video = addVideo(w, 352, 288, 1);
    int audio = -1;
    int32_t audioPos = 0;
    for (int i = 0; i < 100; ++i) {
      if (i == 20) audio = addAudio(w);
      writeFrame(w, video, i, frames[i].data, frames[i].key);
      if (audio >= 0 && i % 3 == 0) writeAudio(w, audio, audioPos, (*blocks_)[(i / 3) % 24]);
      if (i == kSignalAfter) {
        const char c = 1;
        if (::write(ready[1], &c, 1) != 1) ::_exit(2);
        for (;;) ::pause();
      }
    }
    ::_exit(3);
  }
  ::close(ready[1]);
  pollfd pfd{ready[0], POLLIN, 0};
  const int polled = ::poll(&pfd, 1, 20000);
  char c = 0;
  const bool signalled = polled == 1 && ::read(ready[0], &c, 1) == 1;
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(ready[0]);
  ASSERT_TRUE(signalled);
  ASSERT_TRUE(WIFSIGNALED(status));

  const Probe p = probe(file);
  EXPECT_EQ(p.count("errors"), 0u) << p.at("errors");
  ASSERT_EQ(p.at("format.nb_streams"), "2");
  EXPECT_EQ(streamField(p, 1, "codec_name"), "adpcm_ima_wav");
  const int videoFrames = std::stoi(streamField(p, 0, "nb_read_frames"));
  EXPECT_GE(videoFrames, 91);
  EXPECT_LE(videoFrames, kSignalAfter + 1);
  EXPECT_GE(std::stoi(streamField(p, 1, "nb_read_frames")), 20);
  CommandResult decoded = decodeAll(file);
  EXPECT_EQ(decoded.status, 0);
  EXPECT_EQ(decoded.output, "");

  // Cut the tail at a chunk boundary and in the middle of chunks.
  const AviLayout avi = parseAvi(file, true);
  const auto videoChunks = chunksOf(avi, 0);
  ASSERT_GE(videoChunks.size(), 91u);
  const uint64_t size = fs::file_size(file);
  for (uint64_t cut : {videoChunks[60].pos, videoChunks[40].pos + 101, size - 7, size / 2 + 1}) {
    SCOPED_TRACE(cut);
    const fs::path copy = dir_ / "cut-copy.avi";
    fs::copy_file(file, copy, fs::copy_options::overwrite_existing);
    fs::resize_file(copy, cut);
    size_t whole = 0;
    for (const auto& ch : videoChunks) whole += ch.pos + 8 + ch.size <= cut;
    const Probe q = probe(copy);
    EXPECT_EQ(q.count("errors"), 0u) << q.at("errors");
    ASSERT_EQ(q.at("format.nb_streams"), "2");
    EXPECT_GE(std::stoi(streamField(q, 0, "nb_read_frames")), static_cast<int>(whole) - 1);
    decoded = decodeAll(copy);
    EXPECT_EQ(decoded.status, 0);
    EXPECT_EQ(decoded.output, "");
  }
}

// Buffered frames reach the file at each key frame and once a second; the
// header on disk lists a stream as soon as its format is set and has its
// counters brought up to date with the once-a-second write.
TEST_F(AviWriterTest, DataReachesTheFileAtKeyFramesAndEverySecond) {
  static AviWriter::Clock::time_point now = AviWriter::Clock::time_point{} + std::chrono::hours(1);
  const fs::path file = dir_ / "flush.avi";
  AviWriter w;
  w.setClock([] { return now; });
  ASSERT_TRUE(w.Open(file.string()));
  const int video = addVideo(w, 320, 240, 1);
  ASSERT_GE(video, 0);
  const uint64_t empty = fs::file_size(file);
  {
    const AviLayout avi = parseAvi(file);
    ASSERT_EQ(avi.streams.size(), 1u);
    EXPECT_EQ(strhField(avi.streams[0], 4), cc("divx"));
  }
  auto chunkBytes = [&](size_t i) { return 8 + frame(i).data.size() + (frame(i).data.size() & 1); };

  ASSERT_FALSE(frame(1).key);
  ASSERT_TRUE(writeFrame(w, video, 0, frame(1).data, false));
  EXPECT_EQ(fs::file_size(file), empty);  // still buffered
  ASSERT_TRUE(writeFrame(w, video, 1, frame(0).data, true));
  EXPECT_EQ(fs::file_size(file), empty + chunkBytes(1) + chunkBytes(0));
  const uint64_t afterKey = fs::file_size(file);
  ASSERT_TRUE(writeFrame(w, video, 2, frame(2).data, false));
  now += std::chrono::milliseconds(999);
  ASSERT_TRUE(writeFrame(w, video, 3, frame(3).data, false));
  EXPECT_EQ(fs::file_size(file), afterKey);
  EXPECT_EQ(strhField(parseAvi(file).streams[0], 32), 0u);  // counters not yet written

  now += std::chrono::milliseconds(1);
  ASSERT_TRUE(writeFrame(w, video, 4, frame(4).data, false));
  EXPECT_EQ(fs::file_size(file), afterKey + chunkBytes(2) + chunkBytes(3) + chunkBytes(4));
  const AviLayout avi = parseAvi(file);
  EXPECT_EQ(strhField(avi.streams[0], 32), 5u);
  EXPECT_EQ(avi.segments[0].pos + 8 + avi.segments[0].size, fs::file_size(file));
  EXPECT_EQ(chunksOf(avi, 0).size(), 5u);

  ASSERT_TRUE(writeFrame(w, video, 5, frame(5).data, false));
  ASSERT_TRUE(w.Flush());
  EXPECT_EQ(strhField(parseAvi(file).streams[0], 32), 6u);
  ASSERT_TRUE(w.Close());
}

// Writes that fail (the file may not grow: RLIMIT_FSIZE stands in for a full
// disk) report false and leave no partial chunk; once there is room again the
// recording goes on and closes into a file ffmpeg reads without a complaint.
TEST_F(AviWriterTest, FailedWritesLeaveTheFileWholeAndRecordingResumes) {
  const fs::path file = dir_ / "full.avi";
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);

  AviWriter w;
  ASSERT_TRUE(w.Open(file.string()));
  const int video = addVideo(w, 352, 288, 1);
  ASSERT_GE(video, 0);
  const auto key = encodeAtRate(352, 288, 1, 1, 25, 1);
  ASSERT_EQ(key.size(), 1u);
  // The large frame goes to the file straight from here, past the buffer.
  const Bytes big = paddedKeyFrame(key[0].data, 700 * 1024, 0);
  Bytes small;

  PacketList stored;
  int32_t pos = 0;
  ASSERT_TRUE(writeFrame(w, video, pos++, big, true));
  stored.push_back(md5Of(big.data(), big.size()));
  rlimit limit = saved;
  limit.rlim_cur = fs::file_size(file) + 200 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);

  const uint64_t before = fs::file_size(file);
  EXPECT_FALSE(writeFrame(w, video, pos++, big, true));
  EXPECT_EQ(fs::file_size(file), before);  // the partial chunk was taken back
  int refused = 0;
  for (int i = 0; i < 80; ++i) {
    small = paddedKeyFrame(key[0].data, 30 * 1024, 1 + i);
    if (writeFrame(w, video, pos++, small, i % 5 == 0))
      stored.push_back(md5Of(small.data(), small.size()));
    else
      ++refused;
  }
  EXPECT_GT(refused, 0);

  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  for (int i = 0; i < 10; ++i) {
    small = paddedKeyFrame(key[0].data, 30 * 1024, 1000 + i);
    ASSERT_TRUE(writeFrame(w, video, pos++, small, i == 0));
    stored.push_back(md5Of(small.data(), small.size()));
  }
  ASSERT_TRUE(writeFrame(w, video, pos++, big, true));
  stored.push_back(md5Of(big.data(), big.size()));
  ASSERT_TRUE(w.Close());
  ::signal(SIGXFSZ, SIG_DFL);

  const CommandResult copied =
      run("ffmpeg -nostdin -v error -i " + quoted(file) + " -map 0 -c copy -f null -");
  EXPECT_EQ(copied.status, 0);
  EXPECT_EQ(copied.output, "");
  PacketList read;
  const auto packets = packetsByStream(file);
  ASSERT_EQ(packets.count(0), 1u);
  for (const auto& packet : packets.at(0))
    if (packet.first > 0) read.push_back(packet);
  EXPECT_EQ(read, stored);
  EXPECT_EQ(parseAvi(file).segments.back().pos + 8 + parseAvi(file).segments.back().size,
            fs::file_size(file));
}

// What the file cannot hold is refused, and nothing half-made is left open.
TEST_F(AviWriterTest, RefusesWhatTheFileCannotHold) {
  AviWriter w;
  EXPECT_FALSE(w.Open((dir_ / "no-such-dir" / "x.avi").string()));
  EXPECT_FALSE(w.Open(dir_.string()));
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  EXPECT_FALSE(w.Open((dir_ / "fifo").string()));  // at once, not waiting for a reader
  EXPECT_FALSE(w.isOpen());
  EXPECT_EQ(w.CreateStream(AviStreamHeader{}), -1);

  const fs::path file = dir_ / "limits.avi";
  ASSERT_TRUE(w.Open(file.string()));
  EXPECT_FALSE(w.Open(file.string()));
  AviWriter other;
  EXPECT_FALSE(other.Open(file.string()));  // held by the first writer

  uint8_t format[recording::kVideoFormatSize];
  recording::buildVideoFormat(format, 40000, 240);
  EXPECT_EQ(w.CreateStream(recording::videoStreamHeader(format, 1)), -1);  // wider than 32767
  AviStreamHeader zeroScale = recording::videoStreamHeader(format, 1);
  zeroScale.right = 320;
  zeroScale.scale = 0;
  EXPECT_EQ(w.CreateStream(zeroScale), -1);

  recording::buildVideoFormat(format, 320, 240);
  const int video = w.CreateStream(recording::videoStreamHeader(format, 1));
  ASSERT_GE(video, 0);
  const Bytes& f0 = frame(0).data;
  EXPECT_FALSE(writeFrame(w, video, 0, f0, true));  // no format yet
  const Bytes tooBig(AviWriter::kMaxFormatSize + 1, 0);
  EXPECT_FALSE(w.SetFormat(video, tooBig.data(), static_cast<uint32_t>(tooBig.size())));
  EXPECT_FALSE(w.SetFormat(video, format, 0));
  ASSERT_TRUE(w.SetFormat(video, format, sizeof format));
  EXPECT_FALSE(w.SetFormat(video, format, sizeof format));  // once
  EXPECT_FALSE(w.Write(video, 0, 2, f0.data(), static_cast<uint32_t>(f0.size()), 0));
  ASSERT_TRUE(writeFrame(w, video, 0, f0, true));
  EXPECT_FALSE(writeFrame(w, video, 0, f0, true));  // a position already written

  const int audio = addAudio(w);
  ASSERT_GE(audio, 0);
  const Bytes& b = (*blocks_)[0];
  EXPECT_FALSE(w.Write(audio, 0, 2, b.data(), kBlock, 0));  // fewer bytes than samples
  int32_t samples = -1;
  EXPECT_TRUE(w.Write(audio, 0, 0, b.data(), 300, 0, &samples));  // no whole block
  EXPECT_EQ(samples, 0);
  EXPECT_EQ(w.streamLength(audio), 0);

  // All streams in use: the next is refused; a released stream that never had
  // a format gives its handle back.
  int added = 2;
  while (addVideo(w, 320, 240, 1) >= 0) ++added;
  EXPECT_EQ(added, AviWriter::kMaxStreams);
  EXPECT_EQ(w.streamCount(), AviWriter::kMaxStreams);
  ASSERT_TRUE(w.Close());
  EXPECT_FALSE(w.isOpen());
  EXPECT_FALSE(writeFrame(w, video, 1, f0, true));
  EXPECT_FALSE(w.Close());

  const Probe p = probe(file);
  EXPECT_EQ(p.at("format.nb_streams"), std::to_string(AviWriter::kMaxStreams));
  EXPECT_EQ(streamField(p, 0, "nb_read_frames"), "1");
  ASSERT_TRUE(other.Open(file.string()));  // free again: the file starts anew
  EXPECT_TRUE(other.Close());
  EXPECT_EQ(parseAvi(file).streams.size(), 0u);
}

}  // namespace
}  // namespace stationhub::media
