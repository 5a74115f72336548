// The capture-and-encode engine on the manual window thread with a manual
// wave input: its results, notices, the buffers' rotation, the cases where
// captures overlap or the encoder fails, and capture held to real time with a
// device that keeps none (a manual one and ALSA's "null").
#include "mp3/Mp3Encoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "audio/AlsaWaveIn.h"
#include "audio/ManualWaveIn.h"
#include "platform/ManualEventLoop.h"
#include "platform/MessageBox.h"
#include "tests/support/TestSound.h"
#include "tests/uplink/Mp3Frames.h"

namespace stationhub::mp3 {
namespace {

using namespace std::chrono_literals;
using Chunk = std::vector<uint8_t>;

// The owner: a hook that keeps every chunk, and with it the loudest sample
// encoded for it when given the encoder. The encoder's notices reach its own
// window on the manual loop.
class Owner : public Mp3EncoderOwner {
 public:
  void takeChunk(const uint8_t* data, uint32_t size) override {
    chunks.emplace_back(data, data + size);
    if (encoder != nullptr) peaks.push_back(encoder->takePeak());
  }

  std::vector<Chunk> chunks;
  Mp3Encoder* encoder = nullptr;
  std::vector<int> peaks;
};

size_t countOf(const std::vector<std::string>& calls, const std::string& call) {
  return static_cast<size_t>(std::count(calls.begin(), calls.end(), call));
}

class Mp3EncoderTest : public ::testing::Test {
 protected:
  void make(Mp3EncoderOptions options = {}) {
    auto in = std::make_unique<audio::ManualWaveIn>();
    in_ = in.get();
    encoder_ = std::make_unique<Mp3Encoder>(owner_, loop_, std::move(in), std::move(options));
  }

  // The device captures `buffers` buffers of a 440 Hz tone at a microphone's
  // pace: the clock moves on by a little more than a buffer's length as each
  // one fills, and the loop runs between, so that the encoder hands each
  // buffer back to it.
  void feed(size_t buffers) {
    const auto samples = uplink::testing::toneSamples(440, 1.0);
    std::vector<uint8_t> bytes(buffers * Mp3Encoder::kCaptureBufferBytes);
    for (size_t i = 0; i < bytes.size() / 2; ++i) {
      const int16_t s = samples[(toneAt_ + i) % samples.size()];
      bytes[2 * i] = static_cast<uint8_t>(s & 0xFF);
      bytes[2 * i + 1] = static_cast<uint8_t>((s >> 8) & 0xFF);
    }
    toneAt_ += bytes.size() / 2;
    size_t at = 0;
    while (at < bytes.size()) {
      const size_t taken = in_->capture(
          bytes.data() + at, std::min<size_t>(bytes.size() - at, Mp3Encoder::kCaptureBufferBytes));
      loop_.advance(27ms);
      if (taken == 0) break;
      at += taken;
    }
  }

  // Calls the device saw since its open number `open` (1: the first).
  std::vector<std::string> callsSinceOpen(int open) const {
    std::vector<std::string> calls;
    int opens = 0;
    for (const std::string& c : in_->calls()) {
      if (c == "open") ++opens;
      if (opens >= open) calls.push_back(c);
    }
    return calls;
  }

  platform::ManualEventLoop loop_;
  Owner owner_;
  audio::ManualWaveIn* in_ = nullptr;
  std::unique_ptr<Mp3Encoder> encoder_;
  size_t toneAt_ = 0;
};

TEST_F(Mp3EncoderTest, StartsOnceHandsOnEveryFullBufferAsAFrameAndStopsOnce) {
  platform::ScopedMessageCapture messages;
  make();
  ASSERT_TRUE(encoder_->ready());
  EXPECT_EQ(encoder_->samplesPerChunk(), 1152u);

  EXPECT_EQ(encoder_->start(), Mp3Encoder::kStartStarted);
  EXPECT_EQ(encoder_->start(), Mp3Encoder::kStartNotStarted) << "second start while capturing";
  EXPECT_EQ(countOf(in_->calls(), "open"), 1u);
  EXPECT_EQ(in_->openedDevice(), 0);
  EXPECT_EQ(in_->format().channels, 1);
  EXPECT_EQ(in_->format().samplesPerSec, 44100u);
  EXPECT_EQ(in_->format().avgBytesPerSec, 88200u);
  EXPECT_EQ(in_->format().blockAlign, 2);
  EXPECT_EQ(in_->format().bitsPerSample, 16);
  EXPECT_EQ(in_->queued(), 2u) << "both capture buffers at the device";
  loop_.pump();
  EXPECT_TRUE(encoder_->capturing());

  feed(20);
  ASSERT_EQ(owner_.chunks.size(), 20u);
  // LAME's look-ahead: the first chunk holds nothing or the placeholder frame.
  for (size_t i = 0; i < owner_.chunks.size(); ++i) {
    const Chunk& c = owner_.chunks[i];
    if (i == 0 && c.empty()) continue;
    ASSERT_TRUE(c.size() == 417 || c.size() == 418) << "chunk " << i << ": " << c.size();
    EXPECT_TRUE(uplink::testing::isUplinkFrameHeader(c.data())) << "chunk " << i;
  }
  EXPECT_EQ(in_->queued(), 2u) << "every buffer queued again";
  EXPECT_GT(encoder_->takePeak(), 11000);

  EXPECT_EQ(encoder_->stop(), 0);
  EXPECT_TRUE(encoder_->stopping());
  EXPECT_FALSE(encoder_->capturing());
  EXPECT_EQ(encoder_->stop(), 0);
  EXPECT_EQ(countOf(in_->calls(), "reset"), 1u) << "the second stop does nothing";
  loop_.pump();
  EXPECT_EQ(countOf(in_->calls(), "close"), 1u) << "the first buffer back closes the device";
  EXPECT_FALSE(in_->isOpen());
  EXPECT_FALSE(encoder_->capturing());
  EXPECT_EQ(owner_.chunks.size(), 20u) << "nothing handed on after the stop";
  EXPECT_EQ(messages.count(), 0u);

  // Started again once the close has come: the device opens anew.
  EXPECT_EQ(encoder_->start(), Mp3Encoder::kStartStarted);
  EXPECT_EQ(countOf(in_->calls(), "open"), 2u);
  feed(2);
  EXPECT_EQ(owner_.chunks.size(), 22u);
}

// A full buffer on its way back when the stop comes: the local encoder
// control still encodes it, the uplink leaves it alone; neither hands it on,
// and the device closes at the first buffer back.
class StopWithAFullBufferOnItsWay : public Mp3EncoderTest,
                                    public ::testing::WithParamInterface<bool> {};

TEST_P(StopWithAFullBufferOnItsWay, EncodesItOnlyWhenAskedAndHandsNothingOn) {
  Mp3EncoderOptions options;
  options.encodeWhileStopping = GetParam();
  make(options);
  ASSERT_EQ(encoder_->start(), 1);
  loop_.pump();
  feed(2);
  ASSERT_EQ(owner_.chunks.size(), 2u);
  encoder_->takePeak();

  const std::vector<uint8_t> loud(Mp3Encoder::kCaptureBufferBytes + 100, 0x40);
  ASSERT_EQ(in_->capture(loud.data(), loud.size()), loud.size());  // one full, one partly
  EXPECT_EQ(encoder_->stop(), 0);
  loop_.pump();
  EXPECT_EQ(owner_.chunks.size(), 2u);
  EXPECT_EQ(encoder_->takePeak() > 0, GetParam()) << "the full buffer was encoded";
  const auto calls = in_->calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[calls.size() - 2], "reset");
  EXPECT_EQ(calls.back(), "close");
  EXPECT_FALSE(encoder_->capturing());
  EXPECT_FALSE(in_->isOpen());
}

INSTANTIATE_TEST_SUITE_P(Modes, StopWithAFullBufferOnItsWay, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "LocalEncoder" : "Uplink"; });

// A start after a stop whose close notice has not come: the old capture's
// notices arrive afterwards and must not touch the new buffers and headers.
class StartBeforeTheClose : public Mp3EncoderTest, public ::testing::WithParamInterface<int> {};

TEST_P(StartBeforeTheClose, OldNoticesLeaveTheNewCaptureAlone) {
  make();
  ASSERT_EQ(encoder_->start(), 1);
  loop_.pump();
  feed(2);
  const std::vector<uint8_t> part(1000, 0x11);
  in_->capture(part.data(), part.size());
  encoder_->stop();
  // 0: no notice of the stop handled yet (the device is still open);
  // 1: the first buffer back handled (the device closed, its close pending).
  loop_.pump(GetParam());
  ASSERT_EQ(in_->isOpen(), GetParam() == 0);

  EXPECT_EQ(encoder_->start(), Mp3Encoder::kStartStarted);
  EXPECT_EQ(countOf(in_->calls(), "open"), 2u);
  loop_.pump();  // the old capture's remaining notices, then the new open
  EXPECT_TRUE(encoder_->capturing());
  EXPECT_FALSE(encoder_->stopping());
  EXPECT_TRUE(in_->isOpen());
  EXPECT_EQ(in_->queued(), 2u) << "the new buffers stay queued";
  const auto since = callsSinceOpen(2);
  EXPECT_EQ(countOf(since, "close"), 0u);
  EXPECT_EQ(countOf(since, "reset"), 0u);
  EXPECT_EQ(countOf(since, "addBuffer"), 2u) << "nothing queued twice";

  const size_t before = owner_.chunks.size();
  feed(6);
  ASSERT_EQ(owner_.chunks.size(), before + 6);
  for (size_t i = before; i < owner_.chunks.size(); ++i)
    EXPECT_TRUE(owner_.chunks[i].size() == 417 || owner_.chunks[i].size() == 418);
}

INSTANTIATE_TEST_SUITE_P(NoticesHandled, StartBeforeTheClose, ::testing::Values(0, 1));

TEST_F(Mp3EncoderTest, AfterAnEncoderErrorNoBufferReachesTheClosedStreamAndStopStillCloses) {
  platform::ScopedMessageCapture messages;
  Mp3EncoderOptions options;
  options.libraryName = LAME_FAILING_PATH;  // two good chunks, then errors
  make(options);
  ASSERT_TRUE(encoder_->ready());
  ASSERT_EQ(encoder_->start(), 1);
  loop_.pump();
  feed(2);
  ASSERT_EQ(owner_.chunks.size(), 2u);
  EXPECT_TRUE(owner_.chunks[0].empty());

  feed(1);  // the failing encode
  EXPECT_EQ(encoder_->lastEncoderResult(), kBeErrInvalidFormat);
  EXPECT_FALSE(encoder_->ready());
  EXPECT_EQ(owner_.chunks.size(), 2u);
  EXPECT_EQ(in_->queued(), 1u) << "that buffer is not queued again";

  feed(1);  // the other buffer comes back full
  EXPECT_EQ(encoder_->lastEncoderResult(), kBeErrInvalidFormat)
      << "a later buffer went to the closed stream";
  EXPECT_EQ(owner_.chunks.size(), 2u);
  EXPECT_EQ(in_->queued(), 0u) << "capture has dried up";

  EXPECT_EQ(encoder_->start(), Mp3Encoder::kStartStarted) << "not ready: starts nothing";
  EXPECT_EQ(countOf(in_->calls(), "open"), 1u);
  EXPECT_EQ(encoder_->stop(), 0);
  EXPECT_FALSE(in_->isOpen()) << "with no buffer left at the device, the stop closes it";
  loop_.pump();
  EXPECT_FALSE(encoder_->capturing());
  EXPECT_EQ(messages.count(), 0u) << "an encoder error shows no message";
}

struct LoadFailure {
  const char* library;
  const char* message;
};

class EncoderLoadFailure : public Mp3EncoderTest,
                           public ::testing::WithParamInterface<LoadFailure> {};

TEST_P(EncoderLoadFailure, ShowsOneMessageAndLaterStartsCaptureNothing) {
  platform::ScopedMessageCapture messages;
  Mp3EncoderOptions options;
  options.libraryName = GetParam().library;
  make(options);
  EXPECT_EQ(messages.messages(), std::vector<std::string>{GetParam().message});
  EXPECT_FALSE(encoder_->ready());
  EXPECT_STREQ(encoder_->failureText(), GetParam().message);
  EXPECT_EQ(encoder_->start(), Mp3Encoder::kStartStarted);
  EXPECT_EQ(encoder_->start(), Mp3Encoder::kStartStarted);
  EXPECT_EQ(encoder_->stop(), 0);
  EXPECT_TRUE(in_->calls().empty()) << "the device is never opened";
  encoder_.reset();
  EXPECT_EQ(messages.count(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Libraries, EncoderLoadFailure,
                         ::testing::Values(LoadFailure{"libstationhub-no-such-lame.so.0",
                                                       "Error loading libmp3lame.so.0"},
                                           LoadFailure{LAME_STUB_PATH,
                                                       "Unable to get LAME interfaces"}));

TEST_F(Mp3EncoderTest, DeviceThatDoesNotOpenGivesTwoAndALaterStartWorks) {
  make();
  in_->failOpenWith(audio::kWaveBadFormat);
  EXPECT_EQ(encoder_->start(), Mp3Encoder::kStartDeviceFailed);
  EXPECT_EQ(encoder_->lastOpenResult(), audio::kWaveBadFormat);
  EXPECT_FALSE(encoder_->capturing());
  in_->failOpenWith(audio::kWaveOk);
  encoder_->setDeviceNumber(1);
  EXPECT_EQ(encoder_->start(), Mp3Encoder::kStartDeviceFailed) << "no device 1";
  EXPECT_EQ(encoder_->lastOpenResult(), audio::kWaveBadDevice);
  in_->setDeviceCount(0);
  encoder_->setDeviceNumber(0);
  EXPECT_EQ(encoder_->start(), Mp3Encoder::kStartDeviceFailed) << "a machine without input";

  in_->setDeviceCount(1);
  EXPECT_EQ(encoder_->start(), Mp3Encoder::kStartStarted);
  loop_.pump();
  feed(3);
  EXPECT_EQ(owner_.chunks.size(), 3u);
}

TEST_F(Mp3EncoderTest, DestructionWhileCapturingClosesTheDeviceAndHandsNothingMoreOn) {
  make();
  ASSERT_EQ(encoder_->start(), 1);
  loop_.pump();
  feed(3);
  const std::vector<uint8_t> full(Mp3Encoder::kCaptureBufferBytes, 0x22);
  in_->capture(full.data(), full.size());  // its notice is still queued
  ASSERT_GT(loop_.pendingMessages(), 0u);
  encoder_.reset();
  EXPECT_EQ(loop_.pendingMessages(), 0u) << "the device's notices went with the encoder";
  EXPECT_EQ(owner_.chunks.size(), 3u) << "the flushed bytes are dropped";
}

// A device that keeps no time: whenever a buffer is queued it is full at once.
// Each buffer holds one level (buffer n: n * 100), so that the chunks' peaks
// tell the order the sound went on in.
class InstantDevice : public Mp3EncoderTest {
 protected:
  void SetUp() override {
    make();
    owner_.encoder = encoder_.get();
    ASSERT_EQ(encoder_->start(), Mp3Encoder::kStartStarted);
    loop_.pump();
    fill();
  }

  // Fills every buffer queued at the device, as often as the encoder queues one.
  void fill() {
    for (;;) {
      const int level = static_cast<int>(buffersCaptured_ + 1) * 100;
      std::vector<uint8_t> bytes(Mp3Encoder::kCaptureBufferBytes);
      for (size_t i = 0; i < bytes.size(); i += 2) {
        const int16_t sample = static_cast<int16_t>(i % 4 == 0 ? level : -level);
        bytes[i] = static_cast<uint8_t>(sample & 0xFF);
        bytes[i + 1] = static_cast<uint8_t>((sample >> 8) & 0xFF);
      }
      if (in_->capture(bytes.data(), bytes.size()) == 0) return;
      ++buffersCaptured_;
      loop_.pump();
    }
  }

  // Real time passes in 1 ms steps, the device filling what is queued after each.
  void run(std::chrono::milliseconds span) {
    for (auto passed = 0ms; passed < span; passed += 1ms) {
      loop_.advance(1ms);
      fill();
    }
  }

  // Whole buffers in `ms` of sound.
  static size_t buffersIn(int64_t ms) { return static_cast<size_t>(ms * 44100 / 1000 / 1152); }

  size_t buffersCaptured_ = 0;
};

TEST_F(InstantDevice, IsHeldToRealTimeAndEveryBufferGoesOnInOrder) {
  // At the start only what a late notice could explain goes on (250 ms),
  // then both buffers wait and the device gets none to fill.
  EXPECT_EQ(owner_.chunks.size(), buffersIn(250));
  EXPECT_EQ(encoder_->heldNow(), 2);
  EXPECT_EQ(in_->queued(), 0u) << "the device waits too";
  EXPECT_TRUE(loop_.isTimerSet(Mp3Encoder::kPaceTimerId));

  // A second: about 38 chunks, never ahead of real time by more than 1 % and
  // 250 ms, nor behind it by more than one buffer.
  run(1000ms);
  EXPECT_LE(owner_.chunks.size(), buffersIn(1000 + 10 + 250));
  EXPECT_GE(owner_.chunks.size(), buffersIn(1000 + 10 + 250) - 1);
  const size_t afterOne = owner_.chunks.size();
  run(1000ms);
  EXPECT_GE(owner_.chunks.size() - afterOne, 37u);
  EXPECT_LE(owner_.chunks.size() - afterOne, 40u);

  // Nothing dropped: every buffer captured went on or waits, in order.
  EXPECT_EQ(owner_.chunks.size() + static_cast<size_t>(encoder_->heldNow()), buffersCaptured_);
  ASSERT_EQ(owner_.peaks.size(), owner_.chunks.size());
  for (size_t i = 0; i < owner_.peaks.size(); ++i)
    ASSERT_EQ(owner_.peaks[i], static_cast<int>(i + 1) * 100) << "chunk " << i;
  for (size_t i = 1; i < owner_.chunks.size(); ++i)
    ASSERT_TRUE(owner_.chunks[i].size() == 417 || owner_.chunks[i].size() == 418) << i;
}

TEST_F(InstantDevice, StopDropsWhatWaitsClosesTheDeviceAtOnceAndAStartPacesAnew) {
  run(300ms);
  ASSERT_EQ(encoder_->heldNow(), 2);
  const size_t sent = owner_.chunks.size();
  EXPECT_EQ(encoder_->stop(), 0);
  EXPECT_EQ(encoder_->heldNow(), 0);
  EXPECT_FALSE(loop_.isTimerSet(Mp3Encoder::kPaceTimerId));
  EXPECT_FALSE(in_->isOpen()) << "no buffer at the device to come back and close it";
  loop_.advance(1000ms);
  EXPECT_EQ(owner_.chunks.size(), sent) << "nothing held goes on after the stop";
  EXPECT_FALSE(encoder_->capturing());

  // Real time counts from the new start.
  ASSERT_EQ(encoder_->start(), Mp3Encoder::kStartStarted);
  loop_.pump();
  fill();
  EXPECT_EQ(owner_.chunks.size(), sent + buffersIn(250));
  EXPECT_EQ(encoder_->heldNow(), 2);
}

// A device that keeps time is never held: each buffer goes on as its notice
// is handled, also when its clock runs a little fast (0.5 %) and when the
// window thread stalled and the device hands over what it kept meanwhile.
TEST_F(Mp3EncoderTest, DeviceThatKeepsTimeIsNeverHeld) {
  make();
  ASSERT_EQ(encoder_->start(), Mp3Encoder::kStartStarted);
  loop_.pump();
  const std::vector<uint8_t> sound(Mp3Encoder::kCaptureBufferBytes, 0x10);
  for (size_t n = 1; n <= 400; ++n) {
    // A buffer is 26.12 ms of sound; this clock gives 26 ms for each.
    loop_.advance(26ms);
    if (n % 100 == 0) {
      // A stall of half a second: the device kept the sound meanwhile.
      loop_.advance(500ms);
      for (int i = 0; i < 19; ++i) {
        ASSERT_EQ(in_->capture(sound.data(), sound.size()), sound.size());
        loop_.pump();
      }
    }
    ASSERT_EQ(in_->capture(sound.data(), sound.size()), sound.size()) << n;
    loop_.pump();
    ASSERT_EQ(encoder_->heldNow(), 0) << "buffer " << n;
  }
  EXPECT_EQ(encoder_->buffersHeld(), 0u);
  EXPECT_EQ(owner_.chunks.size(), 400u + 4 * 19);
}

// ALSA's "null" PCM hands over sound as fast as it is read, from the capture
// thread of the real wave input; the manual clock stands still unless told.
TEST(Mp3EncoderNullDeviceTest, IsHeldToTheWindowsClock) {
  platform::ManualEventLoop loop;
  Owner owner;
  auto in = std::make_unique<audio::AlsaWaveIn>("null");
  Mp3Encoder encoder(owner, loop, std::move(in));
  ASSERT_TRUE(encoder.ready());
  ASSERT_EQ(encoder.start(), Mp3Encoder::kStartStarted) << encoder.lastOpenResult();
  const auto bothHeld = [&] { return encoder.heldNow() == 2; };
  ASSERT_TRUE(loop.pumpUntil(bothHeld, 5s));
  EXPECT_EQ(owner.chunks.size(), 9u) << "250 ms of sound";
  for (int step = 0; step < 200; ++step) {
    loop.advance(5ms);
    ASSERT_TRUE(loop.pumpUntil(bothHeld, 5s)) << "step " << step;
  }
  // One second on: 39 more, as with the manual device.
  EXPECT_GE(owner.chunks.size(), 9u + 37);
  EXPECT_LE(owner.chunks.size(), 9u + 40);
  EXPECT_EQ(encoder.stop(), 0);
  ASSERT_TRUE(loop.pumpUntil([&] { return !encoder.capturing(); }, 5s));
}

TEST_F(Mp3EncoderTest, DeviceNamesAreNumberedAndKeptOnceFound) {
  int asked = 0;
  Mp3EncoderOptions options;
  options.deviceNameSource = [&asked] {
    ++asked;
    return asked == 1 ? std::vector<std::string>{}
                      : std::vector<std::string>{"default", "hw:CARD=USB,DEV=0"};
  };
  make(options);
  EXPECT_TRUE(encoder_->deviceNames().empty());
  const std::vector<std::string> expected{"0 - default", "1 - hw:CARD=USB,DEV=0"};
  EXPECT_EQ(encoder_->deviceNames(), expected) << "an empty list is asked again";
  EXPECT_EQ(encoder_->deviceNames(), expected);
  EXPECT_EQ(asked, 2);
}

}  // namespace
}  // namespace stationhub::mp3
