#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/AlsaWaveIn.h"
#include "audio/AudioDevices.h"
#include "audio/ManualWaveIn.h"
#include "tests/support/AudioTestSupport.h"

namespace stationhub::audio {
namespace {

using support::kCapturePcm;
using support::NoticeWindow;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// What the MP3 encoder captures: mono 16-bit at 44.1 kHz, 1152 samples a buffer.
const WaveFormat kCaptureFormat = WaveFormat::pcm(1, 44100, 16);
constexpr uint32_t kCaptureBufferBytes = 2304;

// ---------------------------------------------------------------------------
// The rules every wave input keeps, the ALSA one and the manual one alike.

struct ManualIn {
  static std::unique_ptr<WaveIn> make() { return std::make_unique<ManualWaveIn>(); }
  static constexpr int kMissingDevice = 1;
};
struct AlsaIn {
  static std::unique_ptr<WaveIn> make() { return std::make_unique<AlsaWaveIn>(kCapturePcm); }
  static constexpr int kMissingDevice = 100000;
};

template <typename Maker>
class WaveInContractTest : public ::testing::Test {
 protected:
  WaveInContractTest() {
    for (size_t i = 0; i < buffers_.size(); ++i) {
      storage_[i].assign(kCaptureBufferBytes, 0xEE);
      buffers_[i].data = storage_[i].data();
      buffers_[i].length = kCaptureBufferBytes;
      buffers_[i].user = i + 1;
    }
  }

  platform::ManualEventLoop loop_;
  NoticeWindow window_{loop_};
  std::unique_ptr<WaveIn> in_ = Maker::make();
  std::array<Bytes, 3> storage_;
  std::array<WaveBuffer, 3> buffers_;
};

using WaveInKinds = ::testing::Types<ManualIn, AlsaIn>;
TYPED_TEST_SUITE(WaveInContractTest, WaveInKinds);

TYPED_TEST(WaveInContractTest, ResetHandsEveryQueuedBufferBackAndCloseNoticeComesLast) {
  WaveIn& in = *this->in_;
  ASSERT_EQ(in.open(0, kCaptureFormat, waveInNotices(this->window_.window())), kWaveOk);
  const uintptr_t handle = in.handle();
  for (WaveBuffer& b : this->buffers_) {
    ASSERT_EQ(in.prepare(b), kWaveOk);
    ASSERT_EQ(in.addBuffer(b), kWaveOk);
  }
  EXPECT_EQ(in.addBuffer(this->buffers_[0]), kWaveStillPlaying);
  EXPECT_EQ(in.unprepare(this->buffers_[2]), kWaveStillPlaying);
  // Not started: stop has no buffer being filled to hand back.
  EXPECT_EQ(in.stop(), kWaveOk);
  EXPECT_EQ(in.close(), kWaveStillPlaying);

  ASSERT_EQ(in.reset(), kWaveOk);
  ASSERT_TRUE(this->window_.waitFor(kWimData, 3));
  const auto data = this->window_.notices(kWimData);
  for (size_t i = 0; i < data.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(data[i].buffer, &this->buffers_[i]);
    EXPECT_EQ(data[i].handle, handle);
    EXPECT_EQ(data[i].buffer->bytesRecorded, 0u);
    EXPECT_TRUE(data[i].buffer->flags & kWaveBufferDone);
    EXPECT_FALSE(data[i].buffer->flags & kWaveBufferInQueue);
  }
  ASSERT_EQ(in.close(), kWaveOk);
  EXPECT_FALSE(in.isOpen());
  ASSERT_TRUE(this->window_.waitFor(kWimClose, 1));
  const auto& all = this->window_.notices();
  EXPECT_EQ(all.front().message, kWimOpen);
  EXPECT_EQ(all.front().handle, handle);
  EXPECT_EQ(all.back().message, kWimClose);
  EXPECT_EQ(all.back().handle, handle);
  EXPECT_EQ(all.size(), 5u);
}

TYPED_TEST(WaveInContractTest, CallsOutOfTurnBadHeadersAndMissingDevicesAreRefused) {
  WaveIn& in = *this->in_;
  EXPECT_EQ(in.addBuffer(this->buffers_[0]), kWaveNotOpen);
  EXPECT_EQ(in.start(), kWaveNotOpen);
  EXPECT_EQ(in.close(), kWaveNotOpen);
  EXPECT_EQ(
      in.open(TypeParam::kMissingDevice, kCaptureFormat, waveInNotices(this->window_.window())),
      kWaveBadDevice);
  EXPECT_FALSE(in.isOpen());

  ASSERT_EQ(in.open(WaveIn::kWaveMapper, kCaptureFormat, waveInNotices(this->window_.window())),
            kWaveOk);
  EXPECT_EQ(in.open(0, kCaptureFormat, waveInNotices(this->window_.window())), kWaveAllocated);
  EXPECT_EQ(in.addBuffer(this->buffers_[0]), kWaveUnprepared);
  ASSERT_EQ(in.close(), kWaveOk);
  ASSERT_TRUE(this->window_.waitFor(kWimClose, 1));
  EXPECT_EQ(this->window_.count(kWimOpen), 1u);
  EXPECT_EQ(this->window_.count(kWimData), 0u);
}

// ---------------------------------------------------------------------------
// The manual input's test side.

TEST(ManualWaveInTest, CaptureFillsBuffersInOrderAndStopHandsBackOnlyAPartlyFilledOne) {
  platform::ManualEventLoop loop;
  NoticeWindow window(loop);
  ManualWaveIn in;
  ASSERT_EQ(in.open(0, kCaptureFormat, waveInNotices(window.window())), kWaveOk);
  std::array<Bytes, 3> storage;
  std::array<WaveBuffer, 3> buffers;
  for (size_t i = 0; i < buffers.size(); ++i) {
    storage[i].assign(4, 0);
    buffers[i] = WaveBuffer{storage[i].data(), 4, 0, i + 1};
    ASSERT_EQ(in.prepare(buffers[i]), kWaveOk);
    ASSERT_EQ(in.addBuffer(buffers[i]), kWaveOk);
  }
  const uint8_t sound[] = {1, 2, 3, 4, 5, 6, 7};
  EXPECT_EQ(in.capture(sound, sizeof sound), 0u);  // not started
  ASSERT_EQ(in.start(), kWaveOk);
  // Whole sample frames only: the odd byte waits.
  EXPECT_EQ(in.capture(sound, sizeof sound), 6u);
  ASSERT_EQ(in.stop(), kWaveOk);
  loop.pump();
  ASSERT_EQ(window.count(kWimData), 2u);
  EXPECT_EQ(storage[0], (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(buffers[1].bytesRecorded, 2u);
  EXPECT_EQ(storage[1][1], 6);
  EXPECT_EQ(in.queued(), 1u);  // the empty one stays for the next start
  ASSERT_EQ(in.reset(), kWaveOk);
  ASSERT_EQ(in.close(), kWaveOk);
}

// ---------------------------------------------------------------------------
// The ALSA wave input capturing from ALSA's file plugin.
//
// The file plugin over the null PCM does not pace capture: it hands out its
// infile as fast as it is read (a second of sound in a few milliseconds,
// measured with arecord). Past the infile's end it repeats stale contents of
// its ring buffer rather than silence, so a test reads no further than the
// infile. These tests see the sound arrive as fast as buffers come back, and
// need no clock.

TEST(AlsaWaveInTest, CapturesTheInfileInOrderThroughTwoRotatingBuffers) {
  platform::ManualEventLoop loop;
  NoticeWindow window(loop);
  AlsaWaveIn in(kCapturePcm);
  ASSERT_EQ(in.open(0, kCaptureFormat, waveInNotices(window.window())), kWaveOk);
  EXPECT_EQ(in.pcmName(), kCapturePcm);
  // Room for half a second while no buffer is queued.
  EXPECT_GE(in.bufferFrames(), 44100u / 4);

  const Bytes expected = support::toBytes(support::captureSamples());
  const size_t wanted = expected.size();
  Bytes captured;
  std::array<Bytes, 2> storage;
  std::array<WaveBuffer, 2> buffers;
  // As the MP3 encoder does: each buffer that comes back is queued again.
  window.onNotice = [&](const support::Notice& n) {
    if (n.message != kWimData) return;
    captured.insert(captured.end(), n.buffer->data, n.buffer->data + n.buffer->bytesRecorded);
    if (captured.size() < wanted) in.addBuffer(*n.buffer);
  };
  for (size_t i = 0; i < buffers.size(); ++i) {
    storage[i].assign(kCaptureBufferBytes, 0);
    buffers[i] = WaveBuffer{storage[i].data(), kCaptureBufferBytes, 0, i + 1};
    ASSERT_EQ(in.prepare(buffers[i]), kWaveOk);
    ASSERT_EQ(in.addBuffer(buffers[i]), kWaveOk);
  }
  ASSERT_EQ(in.start(), kWaveOk);
  ASSERT_TRUE(loop.pumpUntil([&] { return captured.size() >= wanted; }, 10s));
  window.onNotice = nullptr;
  ASSERT_EQ(in.reset(), kWaveOk);
  ASSERT_EQ(in.close(), kWaveOk);
  ASSERT_TRUE(window.waitFor(kWimClose, 1));
  EXPECT_EQ(window.notices().back().message, kWimClose);
  EXPECT_EQ(in.overruns(), 0u);

  ASSERT_GE(captured.size(), expected.size());
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), captured.begin()))
      << "the captured sound differs from the infile";
}

TEST(AlsaWaveInTest, MissingPcmFailsAtOpen) {
  platform::ManualEventLoop loop;
  NoticeWindow window(loop);
  AlsaWaveIn in("stationhub_no_such_pcm");
  EXPECT_EQ(in.open(0, kCaptureFormat, waveInNotices(window.window())), kWaveBadDevice);
  EXPECT_FALSE(in.isOpen());
  loop.pump();
  EXPECT_TRUE(window.notices().empty());
}

TEST(AlsaWaveInTest, DeviceZeroIsTheEnvironmentsPcmWithoutAnExplicitName) {
  support::ScopedEnv env(kAudioInEnv, std::string(kCapturePcm));
  platform::ManualEventLoop loop;
  NoticeWindow window(loop);
  AlsaWaveIn in;
  ASSERT_EQ(in.open(WaveIn::kWaveMapper, kCaptureFormat, waveInNotices(window.window())), kWaveOk);
  EXPECT_EQ(in.pcmName(), kCapturePcm);
  ASSERT_EQ(in.close(), kWaveOk);
}

}  // namespace
}  // namespace stationhub::audio
