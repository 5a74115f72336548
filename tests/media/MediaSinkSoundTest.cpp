// The media sink's sound: the audio header's rules, the IMA ADPCM format the
// wave output is opened with, the ten playback buffers and their free list,
// results 1 to 6, the done and closed notices (also those of an output
// replaced while frames went on), and real sound through ALSA's file plugin.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "audio/AlsaWaveOut.h"
#include "audio/ManualWaveOut.h"
#include "media/MediaSink.h"
#include "platform/ManualEventLoop.h"
#include "tests/support/AudioTestSupport.h"
#include "tests/support/AviReaders.h"
#include "tests/support/MediaSinkTestSupport.h"
#include "tests/support/RecordingMaterial.h"

namespace stationhub::media {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using testing::audioHeader;
using testing::FakeOwner;

// The sink on the manual window thread: the wave output's notices reach the
// sink's own window when the loop is pumped.
class MediaSinkSoundTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto out = std::make_unique<audio::ManualWaveOut>();
    out_ = out.get();
    ASSERT_TRUE(sink_.setWaveOut(std::move(out)));
    sink_.setAudioPlaybackEnabled(true);
    sink_.setWaveOutFailureHandler([this](int result) { failures_.push_back(result); });
    blocks_ = testing::imaBlocks(30);
  }
  void TearDown() override {
    sink_.Close();
    loop_.pump();
  }

  int header(int32_t sampleRate, int32_t bitRate, uint32_t size = 9) {
    const Bytes h = audioHeader(sampleRate, bitRate);
    return sink_.PutHeader(false, h.data(), size);
  }
  int frame(size_t i) {
    const Bytes& b = blocks_[i % blocks_.size()];
    return sink_.PutData(false, static_cast<uint32_t>(i), 1, b.data(),
                         static_cast<uint32_t>(b.size()));
  }
  size_t opens() const {
    size_t n = 0;
    for (const auto& c : out_->calls()) n += c == "open" ? 1 : 0;
    return n;
  }

  platform::ManualEventLoop loop_;
  FakeOwner owner_;
  MediaSink sink_{owner_, loop_};
  audio::ManualWaveOut* out_ = nullptr;
  std::vector<int> failures_;
  std::vector<Bytes> blocks_;
};

// Channels from the bit rate (two when bytes a second x 1.3 pass the sample
// rate), then the range test channels x rate / 40 within 200 to 10,000 (both
// allowed). A header that fails leaves everything as it was: the output
// opened by the last good header keeps playing. The output is opened for IMA
// ADPCM in 508-byte blocks of 1009 samples.
TEST_F(MediaSinkSoundTest, HeaderRulesDecideChannelsAndRange) {
  struct Case {
    int32_t sampleRate, bitRate;
    uint32_t size;
    int result, channels;
  };
  const Case cases[] = {
      {8000, 32216, 9, 0, 1},    // 5235.1 is not above 8000; 200 passes
      {7960, 32216, 9, 6, 0},    // 199 fails
      {8000, 64432, 9, 0, 2},    // 10,470.2 > 8000: two channels, 400
      {400040, 32216, 9, 6, 0},  // 10,001 fails
      {400000, 32216, 9, 0, 1},  // 10,000 passes
      {8000, 32216, 8, 3, 0},    // too short
  };
  ASSERT_EQ(sink_.Open(), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.sampleRate) + " " + std::to_string(c.bitRate));
    const size_t callsBefore = out_->calls().size();
    const uintptr_t handleBefore = out_->handle();
    EXPECT_EQ(header(c.sampleRate, c.bitRate, c.size), c.result);
    if (c.result != 0) {
      // Nothing changed: no call reached the output, which still plays.
      EXPECT_EQ(out_->calls().size(), callsBefore);
      EXPECT_EQ(out_->handle(), handleBefore);
      continue;
    }
    EXPECT_TRUE(sink_.audioStarted());
    EXPECT_EQ(sink_.audioChannels(), c.channels);
    const audio::WaveFormat& f = out_->format();
    EXPECT_EQ(f.formatTag, audio::kWaveFormatImaAdpcm);
    EXPECT_EQ(f.channels, c.channels);
    EXPECT_EQ(f.samplesPerSec, static_cast<uint32_t>(c.sampleRate));
    EXPECT_EQ(f.blockAlign, 508);
    EXPECT_EQ(f.bitsPerSample, 4);
    // The notices go to the sink's own window, under the platform's numbers.
    EXPECT_NE(out_->notices().window, nullptr);
    EXPECT_EQ(out_->notices().bufferMessage, audio::kWomDone);
    EXPECT_EQ(out_->notices().closeMessage, audio::kWomClose);
  }
  EXPECT_EQ(opens(), 3u);
  EXPECT_TRUE(failures_.empty());
}

// Ten buffers: eleven frames before the device finished any, and the eleventh
// is not played (5). A finished buffer comes back at the end of the list and
// takes the next frame. Each buffer carries its frame byte for byte.
TEST_F(MediaSinkSoundTest, EleventhFrameWithNoBufferDoneReturnsFive) {
  ASSERT_EQ(sink_.Open(), 0);
  ASSERT_EQ(header(8000, 32216), 0);
  for (size_t i = 0; i < 10; ++i) ASSERT_EQ(frame(i), 0) << i;
  EXPECT_EQ(sink_.freeBuffers(), 0);
  EXPECT_EQ(frame(10), 5);
  EXPECT_EQ(out_->queued(), 10u);
  ASSERT_TRUE(out_->completeNext());
  loop_.pump();
  EXPECT_EQ(sink_.freeBuffers(), 1);
  EXPECT_EQ(frame(11), 0);
  ASSERT_EQ(out_->writes().size(), 11u);
  // The buffer that finished first took the frame after the refused one.
  EXPECT_EQ(out_->writes()[10].buffer, out_->writes()[0].buffer);
  for (size_t i = 0; i < 10; ++i) EXPECT_EQ(out_->writes()[i].data, blocks_[i]) << i;
  EXPECT_EQ(out_->writes()[10].data, blocks_[11]);
  // A done notice for a header that is not one of the sink's changes nothing.
  audio::WaveBuffer stranger;
  sink_.OnWaveDone(reinterpret_cast<uintptr_t>(&stranger), out_->handle());
  EXPECT_EQ(sink_.freeBuffers(), 0);
}

// A second audio header closes the first output (pause, reset, close) and
// opens the next. Frames handled before the old output's notices reach the
// window are queued on the new output; the old output's closed notice must
// not put those buffers back on the free list (they would be handed out again
// while the new output still plays them). A done notice of the old output is
// ignored for a buffer it no longer holds.
TEST_F(MediaSinkSoundTest, ReplacedOutputsLateNoticesLeaveTheNewOutputsBuffersQueued) {
  ASSERT_EQ(sink_.Open(), 0);
  ASSERT_EQ(header(8000, 32216), 0);
  const uintptr_t first = out_->handle();
  for (size_t i = 0; i < 3; ++i) ASSERT_EQ(frame(i), 0);

  ASSERT_EQ(header(8000, 64432), 0);
  const uintptr_t second = out_->handle();
  EXPECT_NE(second, first);
  const std::vector<std::string> expected = {"open",  "write", "write", "write",
                                             "pause", "reset", "close", "open"};
  EXPECT_EQ(out_->calls(), expected);
  // The first output's open, three done and closed notices, then the second
  // output's open, wait in the window's queue; four frames are handled first.
  EXPECT_EQ(loop_.pendingMessages(), 6u);
  for (size_t i = 3; i < 7; ++i) ASSERT_EQ(frame(i), 0);
  EXPECT_EQ(sink_.freeBuffers(), 3);
  loop_.pump();
  EXPECT_EQ(sink_.freeBuffers(), 6);
  EXPECT_EQ(out_->queued(), 4u);

  // Ten more frames: only the six free buffers take one; none of the four
  // queued ones is written twice.
  int refused = 0;
  for (size_t i = 7; i < 17; ++i) refused += frame(i) == 5 ? 1 : 0;
  EXPECT_EQ(refused, 4);
  EXPECT_EQ(out_->queued(), 10u);
  std::vector<const audio::WaveBuffer*> queuedNow;
  for (size_t w = out_->writes().size() - 10; w < out_->writes().size(); ++w)
    queuedNow.push_back(out_->writes()[w].buffer);
  std::sort(queuedNow.begin(), queuedNow.end());
  EXPECT_EQ(std::unique(queuedNow.begin(), queuedNow.end()), queuedNow.end());

  // A stale done notice of the first output for a buffer the second holds.
  sink_.OnWaveDone(reinterpret_cast<uintptr_t>(out_->writes().back().buffer), first);
  EXPECT_EQ(sink_.freeBuffers(), 0);
  while (out_->completeNext()) {
  }
  loop_.pump();
  EXPECT_EQ(sink_.freeBuffers(), 10);
}

// Without playback the header opens nothing and frames are only recorded, or
// without a file taken and dropped with 0.
TEST_F(MediaSinkSoundTest, PlaybackDisabledOpensNoOutput) {
  sink_.setAudioPlaybackEnabled(false);
  ASSERT_EQ(sink_.Open(), 0);
  ASSERT_EQ(header(8000, 32216), 0);
  EXPECT_TRUE(out_->calls().empty());
  for (size_t i = 0; i < 12; ++i) EXPECT_EQ(frame(i), 0);
  EXPECT_EQ(sink_.freeBuffers(), 10);
  ASSERT_EQ(sink_.Close(), 0);

  const fs::path file =
      fs::temp_directory_path() / ("media_sink_sound_" + std::to_string(::getpid()) + ".avi");
  sink_.SetSavedFileName(file.string());
  ASSERT_EQ(sink_.Open(), 0);
  ASSERT_EQ(header(8000, 32216), 0);
  for (size_t i = 0; i < 12; ++i) EXPECT_EQ(frame(i), 0);
  EXPECT_EQ(sink_.audioSampleIndex(), 12);
  ASSERT_EQ(sink_.Close(), 0);
  EXPECT_TRUE(out_->calls().empty());
  EXPECT_EQ(testing::packetsByStream(file).at(0).size(), 12u);
  fs::remove(file);
}

// An output that cannot be opened (no device, or no sink at all): 6, frames
// return 1, the failure is reported with its reason, and the format stays
// known, so that a file started later gets its audio stream. Picture and
// recording are not affected.
TEST_F(MediaSinkSoundTest, AnOutputThatCannotOpenGivesSixAndTheFormatStaysKnown) {
  out_->failOpenWith(audio::kWaveBadDevice);
  ASSERT_EQ(sink_.Open(), 0);
  EXPECT_EQ(header(8000, 32216), 6);
  EXPECT_FALSE(sink_.audioStarted());
  EXPECT_TRUE(sink_.audioFormatKnown());
  EXPECT_EQ(frame(0), 1);
  EXPECT_EQ(failures_, std::vector<int>{audio::kWaveBadDevice});

  const fs::path file =
      fs::temp_directory_path() / ("media_sink_nosound_" + std::to_string(::getpid()) + ".avi");
  sink_.SetSavedFileName(file.string());
  EXPECT_TRUE(sink_.hasAudioStream());
  ASSERT_EQ(sink_.Close(), 0);
  fs::remove(file);

  // A sink given no wave output at all: the machine has no sound device.
  FakeOwner owner;
  MediaSink bare(owner, loop_);
  bare.setAudioPlaybackEnabled(true);
  int reported = -1;
  bare.setWaveOutFailureHandler([&](int r) { reported = r; });
  ASSERT_EQ(bare.Open(), 0);
  const Bytes h = audioHeader(8000, 32216);
  EXPECT_EQ(bare.PutHeader(false, h.data(), 9), 6);
  EXPECT_EQ(reported, audio::kWaveBadDevice);
  const uint8_t video[5] = {160, 0, 120, 0, 1};
  EXPECT_EQ(bare.PutHeader(true, video, 5), 0);
}

// Recording the sound never depends on playing it: on a machine whose sound
// device cannot be opened, a recording (begun at Open, or later by a new file
// name) keeps every audio block; the header still says 6 and the failure is
// reported once per header.
TEST_F(MediaSinkSoundTest, SoundIsRecordedWhenItCannotBePlayed) {
  out_->failOpenWith(audio::kWaveBadDevice);
  const std::string stem = "media_sink_unplayed_" + std::to_string(::getpid());
  const fs::path fromOpen = fs::temp_directory_path() / (stem + "_open.avi");
  const fs::path later = fs::temp_directory_path() / (stem + "_later.avi");

  sink_.SetSavedFileName(fromOpen.string());
  ASSERT_EQ(sink_.Open(), 0);
  EXPECT_EQ(header(8000, 32216), 6);
  EXPECT_TRUE(sink_.audioStarted());
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(frame(i), 0) << i;
  ASSERT_EQ(sink_.Close(), 0);
  EXPECT_EQ(testing::packetsByStream(fromOpen).at(0).size(), 5u);

  sink_.SetSavedFileName("");
  ASSERT_EQ(sink_.Open(), 0);
  EXPECT_EQ(header(8000, 32216), 6);
  EXPECT_EQ(frame(0), 1) << "nothing to play and nothing to record";
  sink_.SetSavedFileName(later.string());
  for (size_t i = 1; i < 4; ++i) EXPECT_EQ(frame(i), 0) << i;
  ASSERT_EQ(sink_.Close(), 0);
  EXPECT_EQ(testing::packetsByStream(later).at(0).size(), 3u);
  EXPECT_EQ(failures_, (std::vector<int>{audio::kWaveBadDevice, audio::kWaveBadDevice}));
  fs::remove(fromOpen);
  fs::remove(later);
}

// A buffer the output refuses: 3, and it stays off the list until that
// output is closed. Close pauses, resets and closes the output; every buffer
// comes back through the notices.
TEST_F(MediaSinkSoundTest, RefusedBufferStaysOffTheListUntilTheOutputCloses) {
  ASSERT_EQ(sink_.Open(), 0);
  ASSERT_EQ(header(8000, 32216), 0);
  ASSERT_EQ(frame(0), 0);
  out_->failWriteWith(audio::kWaveError);
  EXPECT_EQ(frame(1), 3);
  out_->failWriteWith(audio::kWaveOk);
  EXPECT_EQ(frame(2), 0);
  EXPECT_EQ(sink_.freeBuffers(), 7);
  const Bytes big(65537, 0);
  EXPECT_EQ(sink_.PutData(false, 0, 1, big.data(), 65537), 4);

  ASSERT_EQ(sink_.Close(), 0);
  const std::vector<std::string> tail = {"pause", "reset", "close"};
  ASSERT_GE(out_->calls().size(), 3u);
  EXPECT_EQ(std::vector<std::string>(out_->calls().end() - 3, out_->calls().end()), tail);
  EXPECT_EQ(frame(3), 1);
  loop_.pump();
  EXPECT_EQ(sink_.freeBuffers(), 10);
}

// Real sound: the simulator's kind of blocks through the sink into ALSA's
// wave output, played into a WAV file by the file plugin: the tone at its
// pitch, every sample there, no gap.
TEST(MediaSinkAlsaSound, BlocksPlayAsTheToneWithoutGaps) {
  const fs::path dir =
      fs::temp_directory_path() / ("media_sink_alsa_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path wav = dir / "out.wav";
  platform::ManualEventLoop loop;
  FakeOwner owner;
  MediaSink sink(owner, loop);
  sink.setWaveOut(std::make_unique<audio::AlsaWaveOut>(audio::support::filePcm(wav)));
  sink.setAudioPlaybackEnabled(true);
  ASSERT_EQ(sink.Open(), 0);
  const Bytes h = audioHeader(8000, 32216);
  ASSERT_EQ(sink.PutHeader(false, h.data(), 9), 0);
  const auto blocks = testing::imaBlocks(40, 554.37);
  for (const Bytes& b : blocks) {
    // As frames arrive: a free buffer for each, waiting for one when all are queued.
    ASSERT_TRUE(loop.pumpUntil([&] { return sink.freeBuffers() > 0; }, 5s));
    ASSERT_EQ(sink.PutData(false, 0, 1, b.data(), static_cast<uint32_t>(b.size())), 0);
  }
  ASSERT_TRUE(loop.pumpUntil([&] { return sink.freeBuffers() == 10; }, 10s));
  ASSERT_EQ(sink.Close(), 0);
  loop.pump();

  const auto w = audio::support::readWav(wav);
  ASSERT_TRUE(w.ok);
  EXPECT_EQ(w.rate, 8000);
  EXPECT_EQ(w.channels, 1);
  EXPECT_EQ(w.frames(), blocks.size() * 1009);
  EXPECT_NEAR(audio::support::pitchOf(w.samples, 8000), 554.37, 2.0);
  EXPECT_LT(audio::support::longestQuietRun(w.samples), 10u);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace stationhub::media
