/*
 * Tests the wave output contract that the ALSA output and the manual output share, then checks the
 * ALSA output alone by playing into ALSA's file plugin or the clock-paced test PCM. Sound is built
 * as IMA ADPCM blocks, either by the video server's encoder or by libavcodec, or as plain 16-bit
 * PCM. It is cut into numbered buffers that point into one byte block. Each test opens, prepares
 * and writes those buffers, waits on the notice window for done and close notices, and checks
 * their order and handles. Some tests also read back the written WAV or raw file to check frame
 * counts, pitch and gaps.
 */
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

#include "audio/AlsaWaveOut.h"
#include "audio/ManualWaveOut.h"
#include "tests/support/AudioTestSupport.h"
#include "tools/vidara-sim/ImaAdpcmEncoder.h"

namespace stationhub::audio {
namespace {

using support::filePcm;
using support::NoticeWindow;
using support::testDir;
using support::WavFile;
using Bytes = std::vector<uint8_t>;

// Mono IMA ADPCM in the video server's layout (508-byte blocks of 1009
// samples) holding a tone that runs on from block to block.
Bytes imaAdpcmMono(int blocks, double hz, int rate) {
  using vidarasim::ImaAdpcmEncoder;
  // One encoder serves every block, and block b takes the tone from sample b times
  // kSamplesPerBlock, so the wave runs on across blocks. With 1009 samples a block, block 2 starts
  // at sample 2018, and three blocks fill 3 × 508 = 1524 bytes.
  ImaAdpcmEncoder encoder;
  Bytes out(static_cast<size_t>(blocks) * ImaAdpcmEncoder::kBlockAlign);
  for (int b = 0; b < blocks; ++b) {
    const auto pcm = support::tone(hz, rate, ImaAdpcmEncoder::kSamplesPerBlock,
                                   static_cast<size_t>(b) * ImaAdpcmEncoder::kSamplesPerBlock);
    encoder.encodeBlock(pcm.data(), out.data() + b * ImaAdpcmEncoder::kBlockAlign);
  }
  return out;
}

// Stereo IMA ADPCM made by libavcodec's encoder (its block sizes are powers of
// two), a different tone on each side.
Bytes imaAdpcmStereo(int blocks, int blockAlign, double leftHz, double rightHz, int rate) {
  Bytes out;
  // With no IMA WAV encoder in libavcodec, the result is empty, and the playback test's
  // ASSERT_FALSE(bytes.empty()) stops there.
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_ADPCM_IMA_WAV);
  if (codec == nullptr) return out;
  AVCodecContext* c = avcodec_alloc_context3(codec);
  AVFrame* frame = av_frame_alloc();
  AVPacket* packet = av_packet_alloc();
  c->sample_fmt = AV_SAMPLE_FMT_S16P;
  c->sample_rate = rate;
  av_channel_layout_default(&c->ch_layout, 2);
  // The requested block size is only a wish, so the check below encodes nothing unless libavcodec
  // took it. A 512-byte stereo block holds 8 header bytes and 504 data bytes, which is 505 samples
  // a channel, the count the stereo case expects.
  av_opt_set_int(c, "block_size", blockAlign, AV_OPT_SEARCH_CHILDREN);
  if (avcodec_open2(c, codec, nullptr) == 0 && c->block_align == blockAlign) {
    for (int b = 0; b < blocks; ++b) {
      // The frame buffer is unreferenced at the end of each pass, so it is described and allocated
      // again every block.
      frame->nb_samples = c->frame_size;
      frame->format = c->sample_fmt;
      av_channel_layout_copy(&frame->ch_layout, &c->ch_layout);
      if (av_frame_get_buffer(frame, 0) < 0) break;
      // Each block's tones continue from where the last one ended, so there is no phase jump at
      // block edges.
      const size_t first = static_cast<size_t>(b) * c->frame_size;
      const auto left = support::tone(leftHz, rate, c->frame_size, first);
      const auto right = support::tone(rightHz, rate, c->frame_size, first);
      // S16P is planar: plane 0 holds the left channel and plane 1 the right, each frame_size
      // samples long.
      std::copy(left.begin(), left.end(), reinterpret_cast<int16_t*>(frame->data[0]));
      std::copy(right.begin(), right.end(), reinterpret_cast<int16_t*>(frame->data[1]));
      if (avcodec_send_frame(c, frame) < 0) break;
      // Every packet the encoder has ready is taken before the next frame is sent.
      while (avcodec_receive_packet(c, packet) == 0) {
        out.insert(out.end(), packet->data, packet->data + packet->size);
        av_packet_unref(packet);
      }
      av_frame_unref(frame);
    }
  }
  // Reached on success and on every early break, so the codec context, frame and packet are always
  // freed.
  av_packet_free(&packet);
  av_frame_free(&frame);
  avcodec_free_context(&c);
  return out;
}

WaveFormat imaFormat(uint16_t channels, uint32_t rate, uint16_t blockAlign) {
  return WaveFormat::imaAdpcm(channels, rate, blockAlign);
}

// Buffers over consecutive pieces of one byte block, each with its number
// (from 1) as the user value.
std::vector<WaveBuffer> buffersOver(Bytes& bytes, size_t pieceSize) {
  std::vector<WaveBuffer> buffers;
  for (size_t at = 0; at < bytes.size(); at += pieceSize) {
    WaveBuffer b;
    b.data = bytes.data() + at;
    b.length = static_cast<uint32_t>(std::min(pieceSize, bytes.size() - at));
    b.user = buffers.size() + 1;
    buffers.push_back(b);
  }
  return buffers;
}

// Done notices in the order written, each once, from this open.
void expectDoneInOrder(const NoticeWindow& window, const std::vector<WaveBuffer>& buffers,
                       uintptr_t handle) {
  // The ASSERT leaves only this helper on a count mismatch. The caller's test still fails, but its
  // later lines still run.
  const auto done = window.notices(kWomDone);
  ASSERT_EQ(done.size(), buffers.size());
  for (size_t i = 0; i < done.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(done[i].buffer, &buffers[i]);
    EXPECT_EQ(done[i].handle, handle);
    EXPECT_EQ(done[i].buffer->user, i + 1);
    EXPECT_TRUE(done[i].buffer->flags & kWaveBufferDone);
    EXPECT_FALSE(done[i].buffer->flags & kWaveBufferInQueue);
  }
}

// ---------------------------------------------------------------------------
// The rules every wave output keeps, the ALSA one and the manual one alike.

struct ManualOut {
  static std::unique_ptr<WaveOut> make() { return std::make_unique<ManualWaveOut>(); }
};
struct AlsaOut {
  static std::unique_ptr<WaveOut> make() {
    return std::make_unique<AlsaWaveOut>(filePcm(testDir() / "contract.wav"));
  }
};

template <typename Maker>
class WaveOutContractTest : public ::testing::Test {
 protected:
  // bytes_ is declared before buffers_, so it is built first, and buffersOver sees the finished
  // three blocks. That is 1524 bytes, cut into three 508-byte buffers.
  WaveOutContractTest() : bytes_(imaAdpcmMono(3, 1000, 8000)), buffers_(buffersOver(bytes_, 508)) {}

  platform::ManualEventLoop loop_;
  NoticeWindow window_{loop_};
  std::unique_ptr<WaveOut> out_ = Maker::make();
  Bytes bytes_;
  std::vector<WaveBuffer> buffers_;
  const WaveFormat format_ = imaFormat(1, 8000, 508);
};

using WaveOutKinds = ::testing::Types<ManualOut, AlsaOut>;
TYPED_TEST_SUITE(WaveOutContractTest, WaveOutKinds);

// Pausing first keeps all three buffers queued. This makes the refusals (rewriting a queued
// buffer, unpreparing it, closing) certain. Reset must then return the three buffers in order, and
// the notices total open + 3 done + close.
TYPED_TEST(WaveOutContractTest, ResetHandsQueuedBuffersBackInOrderAndCloseNoticeComesLast) {
  WaveOut& out = *this->out_;
  ASSERT_EQ(out.open(this->format_, waveOutNotices(this->window_.window())), kWaveOk);
  const uintptr_t handle = out.handle();
  EXPECT_NE(handle, 0u);
  // Paused, the device takes nothing from its queue.
  ASSERT_EQ(out.pause(), kWaveOk);
  for (WaveBuffer& b : this->buffers_) {
    ASSERT_EQ(out.prepare(b), kWaveOk);
    ASSERT_EQ(out.write(b), kWaveOk);
  }
  EXPECT_EQ(out.write(this->buffers_[0]), kWaveStillPlaying);
  EXPECT_EQ(out.unprepare(this->buffers_[1]), kWaveStillPlaying);
  EXPECT_EQ(out.close(), kWaveStillPlaying);
  EXPECT_TRUE(out.isOpen());

  ASSERT_EQ(out.reset(), kWaveOk);
  ASSERT_TRUE(this->window_.waitFor(kWomDone, this->buffers_.size()));
  expectDoneInOrder(this->window_, this->buffers_, handle);
  EXPECT_EQ(out.unprepare(this->buffers_[1]), kWaveOk);

  ASSERT_EQ(out.close(), kWaveOk);
  EXPECT_FALSE(out.isOpen());
  EXPECT_EQ(out.handle(), 0u);
  ASSERT_TRUE(this->window_.waitFor(kWomClose, 1));
  const auto& all = this->window_.notices();
  EXPECT_EQ(all.front().message, kWomOpen);
  EXPECT_EQ(all.back().message, kWomClose);
  EXPECT_EQ(all.back().handle, handle);
  EXPECT_EQ(all.size(), this->buffers_.size() + 2);
}

TYPED_TEST(WaveOutContractTest, CallsOutOfTurnAndBadHeadersAreRefused) {
  WaveOut& out = *this->out_;
  WaveBuffer& b = this->buffers_[0];
  EXPECT_EQ(out.write(b), kWaveNotOpen);
  EXPECT_EQ(out.reset(), kWaveNotOpen);
  EXPECT_EQ(out.close(), kWaveNotOpen);
  // A notice target with nothing set is refused as an invalid parameter, before any device is
  // opened.
  EXPECT_EQ(out.open(this->format_, WaveNotices{}), kWaveInvalidParam);
  EXPECT_FALSE(out.isOpen());

  ASSERT_EQ(out.open(this->format_, waveOutNotices(this->window_.window())), kWaveOk);
  EXPECT_EQ(out.open(this->format_, waveOutNotices(this->window_.window())), kWaveAllocated);
  ASSERT_EQ(out.pause(), kWaveOk);
  EXPECT_EQ(out.write(b), kWaveUnprepared);
  // This header is prepared with a length but no data pointer, so prepare accepts it and write
  // refuses it.
  WaveBuffer noData;
  noData.length = 508;
  ASSERT_EQ(out.prepare(noData), kWaveOk);
  EXPECT_EQ(out.write(noData), kWaveInvalidParam);
  ASSERT_EQ(out.close(), kWaveOk);
  ASSERT_TRUE(this->window_.waitFor(kWomClose, 1));
  EXPECT_EQ(this->window_.count(kWomDone), 0u);
}

// Two opens in turn on one object must give two distinct handles. Each close notice carries the
// handle of its own open.
TYPED_TEST(WaveOutContractTest, EachOpenHasItsOwnHandleOnItsNotices) {
  WaveOut& out = *this->out_;
  ASSERT_EQ(out.open(this->format_, waveOutNotices(this->window_.window())), kWaveOk);
  const uintptr_t first = out.handle();
  ASSERT_EQ(out.close(), kWaveOk);
  ASSERT_EQ(out.open(this->format_, waveOutNotices(this->window_.window())), kWaveOk);
  const uintptr_t second = out.handle();
  ASSERT_EQ(out.close(), kWaveOk);
  ASSERT_TRUE(this->window_.waitFor(kWomClose, 2));
  EXPECT_NE(first, second);
  const auto closes = this->window_.notices(kWomClose);
  EXPECT_EQ(closes[0].handle, first);
  EXPECT_EQ(closes[1].handle, second);
}

// ---------------------------------------------------------------------------
// The ALSA wave output playing into ALSA's file plugin.

class AlsaWaveOutTest : public ::testing::Test {
 protected:
  std::filesystem::path wavPath(const std::string& name) { return testDir() / (name + ".wav"); }

  platform::ManualEventLoop loop_;
  NoticeWindow window_{loop_};
};

struct PlayCase {
  const char* name;
  WaveFormat format;
  Bytes (*make)();
  size_t bufferBytes;
  size_t frames;  // sample frames the sound holds
  std::vector<double> tones;
};

void PrintTo(const PlayCase& c, std::ostream* os) {
  *os << c.name;
}

class AlsaPlaybackTest : public AlsaWaveOutTest, public ::testing::WithParamInterface<PlayCase> {};

// For each format, all buffers are played into the file plugin and come back done in order. The
// WAV it wrote is then read back to check rate, channels, exact frame count, each channel's pitch
// within 1%, and that no run of silence is 8 samples or longer.
TEST_P(AlsaPlaybackTest, PlaysEveryBufferInOrderAtTheRightPitchWithoutGaps) {
  const PlayCase& c = GetParam();
  Bytes bytes = c.make();
  ASSERT_FALSE(bytes.empty());
  std::vector<WaveBuffer> buffers = buffersOver(bytes, c.bufferBytes);
  const auto wav = wavPath(c.name);
  AlsaWaveOut out(filePcm(wav));
  ASSERT_EQ(out.open(c.format, waveOutNotices(window_.window())), kWaveOk);
  // The device buffer stays short: about a fifth of a second.
  EXPECT_GE(out.bufferFrames(), c.format.samplesPerSec / 10);
  EXPECT_LE(out.bufferFrames(), c.format.samplesPerSec / 4);
  for (WaveBuffer& b : buffers) {
    ASSERT_EQ(out.prepare(b), kWaveOk);
    ASSERT_EQ(out.write(b), kWaveOk);
  }
  ASSERT_TRUE(window_.waitFor(kWomDone, buffers.size()));
  expectDoneInOrder(window_, buffers, out.handle());
  EXPECT_FALSE(out.deviceLost());
  ASSERT_EQ(out.close(), kWaveOk);
  ASSERT_TRUE(window_.waitFor(kWomClose, 1));
  EXPECT_EQ(window_.notices().back().message, kWomClose);

  const WavFile w = support::readWav(wav);
  ASSERT_TRUE(w.ok);
  EXPECT_EQ(w.rate, static_cast<int>(c.format.samplesPerSec));
  EXPECT_EQ(w.channels, c.format.channels);
  // Every decoded sample reached the device, nothing more.
  EXPECT_EQ(w.frames(), c.frames);
  for (int ch = 0; ch < w.channels; ++ch) {
    SCOPED_TRACE(ch);
    const auto s = support::channelOf(w, ch);
    EXPECT_NEAR(support::pitchOf(s, w.rate), c.tones[ch], c.tones[ch] * 0.01);
    EXPECT_LT(support::longestQuietRun(s), 8u);
  }
}

// Mono holds 16 blocks × 1009 = 16144 frames. Stereo holds 16 × 505 = 8080 frames, in 1024-byte
// buffers of two blocks. PCM holds one second in 8820-byte buffers, which is 4410 samples or 0.1 s
// each, so ten buffers.
INSTANTIATE_TEST_SUITE_P(
    Formats, AlsaPlaybackTest,
    ::testing::Values(
        // The video server's audio: one 508-byte block a frame.
        PlayCase{"ImaAdpcmMono8000",
                 imaFormat(1, 8000, 508),
                 [] { return imaAdpcmMono(16, 1000, 8000); },
                 508,
                 16 * 1009,
                 {1000}},
        // Two blocks a buffer; the decoder's planes are interleaved for ALSA.
        PlayCase{"ImaAdpcmStereo8000",
                 imaFormat(2, 8000, 512),
                 [] { return imaAdpcmStereo(16, 512, 1000, 500, 8000); },
                 1024,
                 16 * 505,
                 {1000, 500}},
        PlayCase{"Pcm16Mono44100",
                 WaveFormat::pcm(1, 44100, 16),
                 [] { return support::toBytes(support::tone(1000, 44100, 44100)); },
                 8820,
                 44100,
                 {1000}}),
    [](const ::testing::TestParamInfo<PlayCase>& info) { return std::string(info.param.name); });

// Twelve blocks are queued and reset at once. However many the play thread has already taken, each
// buffer must come back exactly once and in order. The file may hold at most 12 × 1009 frames.
TEST_F(AlsaWaveOutTest, ResetWhilePlayingHandsEveryBufferBackOnceInOrder) {
  Bytes bytes = imaAdpcmMono(12, 1000, 8000);
  std::vector<WaveBuffer> buffers = buffersOver(bytes, 508);
  const auto wav = wavPath("reset");
  AlsaWaveOut out(filePcm(wav));
  ASSERT_EQ(out.open(imaFormat(1, 8000, 508), waveOutNotices(window_.window())), kWaveOk);
  for (WaveBuffer& b : buffers) {
    ASSERT_EQ(out.prepare(b), kWaveOk);
    ASSERT_EQ(out.write(b), kWaveOk);
  }
  // The play thread races the reset: whichever takes a buffer, it comes back once.
  ASSERT_EQ(out.reset(), kWaveOk);
  ASSERT_TRUE(window_.waitFor(kWomDone, buffers.size()));
  ASSERT_EQ(out.close(), kWaveOk);
  ASSERT_TRUE(window_.waitFor(kWomClose, 1));
  expectDoneInOrder(window_, buffers, window_.notices().back().handle);
  EXPECT_EQ(window_.notices().back().message, kWomClose);
  // A reset may cut playback short, so only an upper bound on the written frames holds.
  EXPECT_LE(support::readWav(wav).frames(), buffers.size() * 1009);
}

// The first two buffers are written while paused, so reset hands them back unplayed. Only the two
// written after reset are played after restart, which leaves 2 × 1009 frames in the file.
TEST_F(AlsaWaveOutTest, PausedDevicePlaysNothingUntilRestart) {
  Bytes bytes = imaAdpcmMono(4, 1000, 8000);
  std::vector<WaveBuffer> buffers = buffersOver(bytes, 508);
  const auto wav = wavPath("pause");
  AlsaWaveOut out(filePcm(wav));
  ASSERT_EQ(out.open(imaFormat(1, 8000, 508), waveOutNotices(window_.window())), kWaveOk);
  for (WaveBuffer& b : buffers) ASSERT_EQ(out.prepare(b), kWaveOk);

  ASSERT_EQ(out.pause(), kWaveOk);
  ASSERT_EQ(out.write(buffers[0]), kWaveOk);
  ASSERT_EQ(out.write(buffers[1]), kWaveOk);
  ASSERT_EQ(out.reset(), kWaveOk);  // held, never played
  ASSERT_EQ(out.write(buffers[2]), kWaveOk);
  ASSERT_EQ(out.write(buffers[3]), kWaveOk);
  ASSERT_EQ(out.restart(), kWaveOk);
  ASSERT_TRUE(window_.waitFor(kWomDone, 4));
  expectDoneInOrder(window_, buffers, out.handle());
  ASSERT_EQ(out.close(), kWaveOk);

  const WavFile w = support::readWav(wav);
  ASSERT_TRUE(w.ok);
  EXPECT_EQ(w.frames(), 2u * 1009);
}

// Uses the clock-paced test PCM, which runs dry when no frames are written. One block (1009
// frames) is less than three quarters of the device buffer, which is what the test takes as the
// threshold at which the device starts by itself. The short sound must still play. The 400 ms
// pause outlasts the block's 126 ms (1009 / 8000 s), which forces exactly one underrun, and
// playing must resume after it.
TEST_F(AlsaWaveOutTest, OnARealTimeDeviceShortSoundStartsAndPlayingGoesOnAfterAnUnderrun) {
  using namespace std::chrono_literals;
  Bytes bytes = imaAdpcmMono(3, 1000, 8000);
  std::vector<WaveBuffer> buffers = buffersOver(bytes, 508);
  AlsaWaveOut out(support::kPacedPcm);
  ASSERT_EQ(out.open(imaFormat(1, 8000, 508), waveOutNotices(window_.window())), kWaveOk);
  // One block is less than the device starts on by itself.
  ASSERT_GT(out.bufferFrames() * 3 / 4, 1009u);
  for (WaveBuffer& b : buffers) ASSERT_EQ(out.prepare(b), kWaveOk);

  ASSERT_EQ(out.write(buffers[0]), kWaveOk);
  ASSERT_TRUE(window_.waitFor(kWomDone, 1));
  // The block starts after the preroll and lasts 126 ms; then, with nothing
  // more written, the device runs dry. Only the device's clock shows this.
  std::this_thread::sleep_for(400ms);
  ASSERT_EQ(out.write(buffers[1]), kWaveOk);
  ASSERT_EQ(out.write(buffers[2]), kWaveOk);
  ASSERT_TRUE(window_.waitFor(kWomDone, 3));
  expectDoneInOrder(window_, buffers, out.handle());
  EXPECT_EQ(out.underruns(), 1u);
  EXPECT_FALSE(out.deviceLost());
  ASSERT_EQ(out.close(), kWaveOk);

  // Every block reached the device in full.
  std::ifstream raw(support::pacedOutput(), std::ios::binary);
  const Bytes played((std::istreambuf_iterator<char>(raw)), std::istreambuf_iterator<char>());
  // The raw file holds mono 16-bit samples, so 3 blocks × 1009 samples × 2 bytes = 6054 bytes. The
  // samples are rebuilt little-endian below.
  ASSERT_EQ(played.size(), 3u * 1009 * 2);
  std::vector<int16_t> samples(played.size() / 2);
  for (size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<int16_t>(played[2 * i] | (played[2 * i + 1] << 8));
  EXPECT_NEAR(support::pitchOf(samples, 8000), 1000, 10);
}

// Both an unknown PCM name and an absent hardware card fail at open. Nothing is posted, not even
// an open notice.
TEST_F(AlsaWaveOutTest, MissingPcmFailsAtOpenAndPostsNothing) {
  for (const char* name : {"stationhub_no_such_pcm", "hw:99,0"}) {
    SCOPED_TRACE(name);
    AlsaWaveOut out(name);
    EXPECT_EQ(out.open(imaFormat(1, 8000, 508), waveOutNotices(window_.window())), kWaveBadDevice);
    EXPECT_FALSE(out.isOpen());
  }
  loop_.pump();
  EXPECT_TRUE(window_.notices().empty());
}

// These are refused in turn: ADPCM declared as 8-bit, 3 channels, a 4-byte ADPCM block, rate 0,
// 12-bit PCM, stereo 16-bit PCM with blockAlign 2 (it needs 4), and an unknown format tag.
TEST_F(AlsaWaveOutTest, FormatsItCannotPlayAreRefusedAtOpen) {
  WaveFormat eightBitAdpcm = imaFormat(1, 8000, 508);
  eightBitAdpcm.bitsPerSample = 8;
  WaveFormat twelveBitPcm = WaveFormat::pcm(1, 8000, 16);
  twelveBitPcm.bitsPerSample = 12;
  WaveFormat mismatchedPcm = WaveFormat::pcm(2, 8000, 16);
  mismatchedPcm.blockAlign = 2;
  WaveFormat unknownTag = WaveFormat::pcm(1, 8000, 16);
  unknownTag.formatTag = 0x0055;
  for (const WaveFormat& f : {eightBitAdpcm, imaFormat(3, 8000, 508), imaFormat(1, 8000, 4),
                              imaFormat(1, 0, 508), twelveBitPcm, mismatchedPcm, unknownTag}) {
    SCOPED_TRACE(::testing::Message()
                 << "tag " << f.formatTag << " channels " << f.channels << " rate "
                 << f.samplesPerSec << " bits " << f.bitsPerSample << " align " << f.blockAlign);
    AlsaWaveOut out(filePcm(wavPath("refused")));
    EXPECT_EQ(out.open(f, waveOutNotices(window_.window())), kWaveBadFormat);
    EXPECT_FALSE(out.isOpen());
  }
}

// The media sink's format keeps 508-byte blocks and 1009 samples a block
// whatever the channel count; the blocks' layout decides what is decoded.
TEST_F(AlsaWaveOutTest, TheSinksFixedBlockFormatOpensForOneAndTwoChannels) {
  // The same 508-byte, 1009-sample format is opened as mono and as stereo. Both are accepted,
  // since the channel count alone does not make the block layout wrong.
  for (uint16_t channels : {1, 2}) {
    SCOPED_TRACE(channels);
    WaveFormat f;
    f.formatTag = kWaveFormatImaAdpcm;
    f.channels = channels;
    f.samplesPerSec = 8000;
    f.avgBytesPerSec = 4027;
    f.blockAlign = 508;
    f.bitsPerSample = 4;
    f.samplesPerBlock = 1009;
    AlsaWaveOut out(filePcm(wavPath("sink-format")));
    EXPECT_EQ(out.open(f, waveOutNotices(window_.window())), kWaveOk);
    EXPECT_EQ(out.close(), kWaveOk);
  }
}

// The folder is missing, so the first write fails once playing has begun. Every buffer must still
// come back done in order, and deviceLost must report the failure.
TEST_F(AlsaWaveOutTest, DeviceFailingWhilePlayingStillHandsEveryBufferBack) {
  // The file plugin opens, then fails at the first write into a missing folder.
  Bytes bytes = imaAdpcmMono(3, 1000, 8000);
  std::vector<WaveBuffer> buffers = buffersOver(bytes, 508);
  AlsaWaveOut out(filePcm(testDir() / "no-such-folder" / "out.wav"));
  ASSERT_EQ(out.open(imaFormat(1, 8000, 508), waveOutNotices(window_.window())), kWaveOk);
  for (WaveBuffer& b : buffers) {
    ASSERT_EQ(out.prepare(b), kWaveOk);
    ASSERT_EQ(out.write(b), kWaveOk);
  }
  ASSERT_TRUE(window_.waitFor(kWomDone, buffers.size()));
  expectDoneInOrder(window_, buffers, out.handle());
  EXPECT_TRUE(out.deviceLost());
  ASSERT_EQ(out.close(), kWaveOk);
  ASSERT_TRUE(window_.waitFor(kWomClose, 1));
}

}  // namespace
}  // namespace stationhub::audio
