// ViewerCtrl as its host drives it, on the manual window thread and Qt's
// offscreen platform: results through the dispatch table, live picture and
// recording, the audio switch, file playback of this system's recordings and
// of common MP4 files (pictures and sound), sizes, clicks, the module's
// listing and persistence.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QMouseEvent>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "audio/AlsaWaveOut.h"
#include "audio/ManualWaveOut.h"
#include "devicemodule/CViewerCtrlCtrl.h"
#include "devicemodule/ViewerCtrlInterface.h"
#include "platform/ManualEventLoop.h"
#include "platform/control/ModuleLoader.h"
#include "tests/support/AudioTestSupport.h"
#include "tests/support/AviReaders.h"
#include "tests/support/MediaSinkTestSupport.h"
#include "tests/support/RecordingMaterial.h"
#include "tests/support/TempDir.h"
#include "tools/vidara-sim/TestPicture.h"

extern "C" {
#include <libswscale/swscale.h>
}

namespace stationhub::devicemodule {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace viewerctrl;
using Bytes = std::vector<uint8_t>;
using control::CallStatus;
using control::Value;
using control::ValueType;
using media::FilePlayer;

// The recordings: 352 x 288 (25 pictures a second at divisor 1) and 8 kHz
// IMA ADPCM blocks of 1009 samples.
constexpr int kWidth = 352;
constexpr int kHeight = 288;
constexpr int kFps = 25;
constexpr int kAudioRate = 8000;
constexpr int kBlockSamples = vidarasim::ImaAdpcmEncoder::kSamplesPerBlock;
constexpr double kTone = 554.37;

class EventSite : public control::ControlSite {
 public:
  void controlEvent(control::Control&, const control::EventEntry& event,
                    std::span<const Value> args) override {
    EXPECT_TRUE(args.empty());
    events.push_back(event.id);
  }
  std::vector<int32_t> events;
};

// A left click (or double click) where the user would make it: delivered to
// the widget that Qt's hit test finds at that point of the control.
void clickAt(QWidget& control, QPoint at, bool doubleClick) {
  QWidget* target = control.childAt(at);
  if (target == nullptr) target = &control;
  const QPointF local = target->mapFrom(&control, at);
  const QPointF global = control.mapToGlobal(QPointF(at));
  auto send = [&](QEvent::Type type, Qt::MouseButtons buttons) {
    QMouseEvent e(type, local, global, Qt::LeftButton, buttons, Qt::NoModifier);
    QApplication::sendEvent(target, &e);
  };
  send(QEvent::MouseButtonPress, Qt::LeftButton);
  send(QEvent::MouseButtonRelease, Qt::NoButton);
  if (doubleClick) {
    send(QEvent::MouseButtonDblClick, Qt::LeftButton);
    send(QEvent::MouseButtonRelease, Qt::NoButton);
  }
}

bool allBlack(const QImage& image) {
  for (int y = 0; y < image.height(); y += 7)
    for (int x = 0; x < image.width(); x += 7)
      if ((image.pixel(x, y) & 0xFFFFFF) != 0) return false;
  return !image.isNull();
}

// The test picture of frame `index` as the simulator paints it, in the
// display's B, G, R, A bytes.
QImage testPicture(uint32_t index) {
  std::vector<uint8_t> y(kWidth * kHeight), u(kWidth * kHeight / 4), v(kWidth * kHeight / 4);
  vidarasim::PlanarPicture p{
      {y.data(), u.data(), v.data()}, {kWidth, kWidth / 2, kWidth / 2}, kWidth, kHeight};
  vidarasim::TestPicture(0).paint(p, index, nullptr, 0);
  QImage out(kWidth, kHeight, QImage::Format_RGB32);
  SwsContext* sws = sws_getContext(kWidth, kHeight, AV_PIX_FMT_YUV420P, kWidth, kHeight,
                                   AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr);
  const uint8_t* src[3] = {y.data(), u.data(), v.data()};
  const int srcStride[3] = {kWidth, kWidth / 2, kWidth / 2};
  uint8_t* dst[1] = {out.bits()};
  const int dstStride[1] = {static_cast<int>(out.bytesPerLine())};
  sws_scale(sws, src, srcStride, 0, kHeight, dst, dstStride);
  sws_freeContext(sws);
  return out;
}

// Mean absolute difference of the colour bytes of two pictures of one size.
double difference(const QImage& a, const QImage& b) {
  if (a.size() != b.size()) return 1e9;
  double sum = 0;
  for (int y = 0; y < a.height(); ++y) {
    const uint8_t* pa = a.constScanLine(y);
    const uint8_t* pb = b.constScanLine(y);
    for (int x = 0; x < a.width() * 4; ++x)
      if (x % 4 != 3) sum += std::abs(int(pa[x]) - int(pb[x]));
  }
  return sum / (a.width() * a.height() * 3.0);
}

class ViewerCtrlTest : public ::testing::Test {
 protected:
  void SetUp() override { make(); }

  void make(std::unique_ptr<audio::WaveOut> playback = nullptr) {
    ctrl_.reset();
    auto live = std::make_unique<audio::ManualWaveOut>();
    live_ = live.get();
    if (!playback) {
      auto manual = std::make_unique<audio::ManualWaveOut>();
      playback_ = manual.get();
      playback = std::move(manual);
    } else {
      playback_ = nullptr;
    }
    ctrl_ = std::make_unique<CViewerCtrlCtrl>(nullptr, &loop_);
    ASSERT_TRUE(ctrl_->setWaveOuts(std::move(live), std::move(playback)));
    ctrl_->initNew();
    ctrl_->createWindow();
    ctrl_->setSite(&site_);
    ctrl_->resize(kWidth, kHeight);
    ctrl_->show();
  }

  int32_t call(const char* name, std::initializer_list<Value> args) {
    Value result;
    const std::vector<Value> a(args);
    EXPECT_EQ(ctrl_->invoke(name, a, &result), CallStatus::Ok) << name;
    EXPECT_EQ(result.type(), ValueType::Long);
    return result.toLong();
  }
  int32_t open(const std::string& source) { return call(kOpen, {Value::ofString(source)}); }
  int32_t close() { return call(kClose, {}); }
  int32_t header(bool video, const Bytes& b) {
    const auto size = static_cast<uint32_t>(b.size());
    return call(kPutHeader, {Value::ofBool(video), Value::ofAddress(b.data(), size),
                             Value::ofLong(static_cast<int32_t>(size))});
  }
  int32_t data(bool video, int32_t number, bool key, const Bytes& b) {
    const auto size = static_cast<uint32_t>(b.size());
    return call(kPutData,
                {Value::ofBool(video), Value::ofLong(number), Value::ofBool(key),
                 Value::ofAddress(b.data(), size), Value::ofLong(static_cast<int32_t>(size))});
  }
  void setName(const std::string& name) {
    ASSERT_EQ(ctrl_->setProperty(kSavedFileName, Value::ofString(name)), CallStatus::Ok);
  }
  void setAudio(bool on) {
    ASSERT_EQ(ctrl_->setProperty(kEnableAudioPlay, Value::ofBool(on)), CallStatus::Ok);
  }

  // Records `seconds` of pictures and tone through the control into `file`,
  // frames fed in the order of their times, as a host passes a stream on.
  void record(const fs::path& file, int seconds) {
    setName(file.string());
    ASSERT_EQ(open(""), 0);
    ASSERT_EQ(header(true, media::testing::videoHeader(kWidth, kHeight, 1)), 0);
    ASSERT_EQ(header(false, media::testing::audioHeader(kAudioRate, 32216)), 0);
    const auto frames =
        media::testing::encodeAtRate(kWidth, kHeight, seconds * kFps, 12, 2500, 100);
    const int blockCount = seconds * kAudioRate / kBlockSamples + 1;
    const auto blocks = media::testing::imaBlocks(blockCount, kTone);
    ASSERT_EQ(static_cast<int>(frames.size()), seconds * kFps);
    size_t f = 0, b = 0;
    while (f < frames.size() || b < blocks.size()) {
      const double vt = f < frames.size() ? double(f) / kFps : 1e9;
      const double at = b < blocks.size() ? double(b) * kBlockSamples / kAudioRate : 1e9;
      if (vt <= at) {
        ASSERT_EQ(data(true, static_cast<int32_t>(f), frames[f].key, frames[f].data), 0);
        ++f;
      } else {
        ASSERT_EQ(data(false, static_cast<int32_t>(b), true, blocks[b]), 0);
        ++b;
      }
    }
    ASSERT_EQ(close(), 0);
    ASSERT_TRUE(fs::exists(file));
    setName("");
  }

  FilePlayer& player() { return ctrl_->playbackWidget()->player(); }

  // Runs the playback to its end: the manual wave output (when it is one)
  // finishes one buffer a step and the clock moves on 10 ms; `each` looks at
  // every step. False when the end does not come in time.
  template <typename Each>
  bool playToEnd(Each each, std::chrono::seconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!player().finished()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      // Whatever the worker can decode ahead is there before the sound moves on.
      if (!loop_.pumpUntil([&] { return player().workerIdle(); }, 5s)) return false;
      loop_.pump();
      if (playback_ != nullptr) playback_->completeNext();
      loop_.pump();
      loop_.advance(10ms);
      each();
    }
    return true;
  }
  bool playToEnd() {
    return playToEnd([] {});
  }

  platform::ManualEventLoop loop_;
  EventSite site_;
  testing::TempDir dir_{"viewerctrl"};
  std::unique_ptr<CViewerCtrlCtrl> ctrl_;
  audio::ManualWaveOut* live_ = nullptr;
  audio::ManualWaveOut* playback_ = nullptr;
};

TEST_F(ViewerCtrlTest, DispatchAndEventTablesMatchTheInterface) {
  struct Member {
    int32_t id;
    const char* name;
    control::MemberKind kind;
    ValueType type;
    std::vector<ValueType> args;
  };
  using K = control::MemberKind;
  using T = ValueType;
  const Member expected[] = {
      {kDispSavedFileName, kSavedFileName, K::Property, T::String, {}},
      {kDispEnableAudioPlay, kEnableAudioPlay, K::Property, T::Bool, {}},
      {kDispOpen, kOpen, K::Method, T::Long, {T::String}},
      {kDispClose, kClose, K::Method, T::Long, {}},
      {kDispPutHeader, kPutHeader, K::Method, T::Long, {T::Bool, T::Address, T::Long}},
      {kDispPutData,
       kPutData,
       K::Method,
       T::Long,
       {T::Bool, T::Long, T::Bool, T::Address, T::Long}},
  };
  ASSERT_EQ(ctrl_->dispatchTable().size(), std::size(expected));
  for (const Member& m : expected) {
    const control::DispatchEntry* e = ctrl_->findMember(m.id);
    ASSERT_NE(e, nullptr) << m.name;
    EXPECT_STREQ(e->name, m.name);
    EXPECT_EQ(e->kind, m.kind);
    EXPECT_EQ(e->type, m.type);
    ASSERT_EQ(e->params.count, m.args.size()) << m.name;
    for (size_t i = 0; i < m.args.size(); ++i) EXPECT_EQ(e->params.types[i], m.args[i]) << m.name;
  }
  ASSERT_EQ(ctrl_->eventTable().size(), 2u);
  EXPECT_STREQ(ctrl_->findEvent(kEventClick)->name, kClick);
  EXPECT_STREQ(ctrl_->findEvent(kEventDblClick)->name, kDblClick);
  EXPECT_EQ(ctrl_->findEvent(kEventClick)->params.count, 0u);
  // Property writes mark the control modified and read back from the sink.
  EXPECT_FALSE(ctrl_->isModified());
  setAudio(true);
  EXPECT_TRUE(ctrl_->isModified());
  EXPECT_TRUE(ctrl_->mediaSink()->audioPlaybackEnabled());
  setName("x.avi");
  EXPECT_EQ(ctrl_->mediaSink()->savedFileName(), "x.avi");
}

// The sink's codes through the dispatch table, with the stream's bytes
// passed by address.
TEST_F(ViewerCtrlTest, LiveResultsFollowTheSink) {
  const Bytes video = media::testing::videoHeader(160, 120, 1);
  EXPECT_EQ(header(true, video), 1);  // before Open
  EXPECT_EQ(close(), 1);
  EXPECT_EQ(open(""), 0);
  EXPECT_EQ(open(""), 1);
  EXPECT_EQ(header(true, Bytes(video.begin(), video.begin() + 4)), 3);
  EXPECT_EQ(data(true, 0, true, Bytes(10, 0)), 1);  // video not started
  EXPECT_EQ(header(true, video), 0);
  const auto frames = media::testing::encodeTestFrames(160, 120, 3, 3);
  for (size_t i = 0; i < frames.size(); ++i)
    EXPECT_EQ(data(true, static_cast<int32_t>(i), frames[i].key, frames[i].data), 0);
  EXPECT_EQ(ctrl_->videoWidget()->framesPresented(), 3);
  EXPECT_EQ(data(true, 3, false, Bytes(160 * 120 * 3 + 1, 0)), 3);  // larger than the buffer
  EXPECT_EQ(header(false, media::testing::audioHeader(8000, 32216)), 0);
  EXPECT_EQ(data(false, 0, true, Bytes(508, 0)), 0);
  EXPECT_EQ(close(), 0);
  EXPECT_EQ(data(true, 4, true, frames[0].data), 1);
  EXPECT_EQ(close(), 1);
}

// Recording: a name set before Open creates the file at Open; a name set after
// the headers creates its file at once with both streams, which outside
// readers take as MPEG-4 video and IMA ADPCM audio.
TEST_F(ViewerCtrlTest, SavedFileNameStartsAndSwitchesTheRecording) {
  const fs::path first = dir_.path() / "first.avi";
  const fs::path second = dir_.path() / "second.avi";
  setName(first.string());
  EXPECT_FALSE(fs::exists(first));
  ASSERT_EQ(open(""), 0);
  EXPECT_TRUE(fs::exists(first));
  ASSERT_EQ(header(true, media::testing::videoHeader(kWidth, kHeight, 1)), 0);
  ASSERT_EQ(header(false, media::testing::audioHeader(kAudioRate, 32216)), 0);
  const auto frames = media::testing::encodeAtRate(kWidth, kHeight, 20, 5, 2500, 100);
  const auto blocks = media::testing::imaBlocks(4, kTone);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(data(true, i, frames[i].key, frames[i].data), 0);
  ASSERT_EQ(data(false, 0, true, blocks[0]), 0);
  ASSERT_FALSE(fs::exists(second));
  setName(second.string());
  EXPECT_TRUE(fs::exists(second));
  for (int i = 10; i < 20; ++i) ASSERT_EQ(data(true, i, frames[i].key, frames[i].data), 0);
  for (int i = 1; i < 4; ++i) ASSERT_EQ(data(false, i, true, blocks[i]), 0);
  ASSERT_EQ(close(), 0);

  const media::testing::Probe p1 = media::testing::probe(first);
  EXPECT_EQ(media::testing::streamField(p1, 0, "codec_name"), "mpeg4");
  EXPECT_EQ(media::testing::streamField(p1, 0, "nb_read_frames"), "10");
  EXPECT_EQ(media::testing::streamField(p1, 1, "codec_name"), "adpcm_ima_wav");
  const media::testing::Probe p2 = media::testing::probe(second);
  EXPECT_EQ(media::testing::streamField(p2, 0, "codec_name"), "mpeg4");
  EXPECT_EQ(media::testing::streamField(p2, 0, "nb_read_frames"), "10");
  EXPECT_EQ(media::testing::streamField(p2, 1, "codec_name"), "adpcm_ima_wav");
  EXPECT_EQ(media::testing::streamField(p2, 1, "sample_rate"), "8000");
  EXPECT_EQ(p2.count("errors"), 0u) << p2.at("errors");
}

// EnableAudioPlay takes effect at the next audio header: set after the header
// it opens nothing; the next header opens the output and the blocks play
// (into ALSA's file plugin) as the tone.
TEST_F(ViewerCtrlTest, EnableAudioPlayTakesEffectAtTheNextAudioHeader) {
  const fs::path wav = dir_.path() / "live.wav";
  ctrl_->setAudioOut(audio::support::filePcm(wav));
  const Bytes audioHeader = media::testing::audioHeader(kAudioRate, 32216);
  const auto blocks = media::testing::imaBlocks(12, kTone);
  ASSERT_EQ(open(""), 0);
  ASSERT_EQ(header(false, audioHeader), 0);
  setAudio(true);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(data(false, i, true, blocks[i]), 0);
  EXPECT_FALSE(fs::exists(wav)) << "no output before the next header";
  ASSERT_EQ(header(false, audioHeader), 0);
  for (int i = 4; i < 12; ++i) {
    ASSERT_TRUE(loop_.pumpUntil([&] { return ctrl_->mediaSink()->freeBuffers() > 0; }, 5s));
    ASSERT_EQ(data(false, i, true, blocks[i]), 0);
  }
  ASSERT_TRUE(loop_.pumpUntil([&] { return ctrl_->mediaSink()->freeBuffers() == 10; }, 10s));
  ASSERT_EQ(close(), 0);
  loop_.pump();
  const auto w = audio::support::readWav(wav);
  ASSERT_TRUE(w.ok);
  EXPECT_EQ(w.frames(), 8u * kBlockSamples);
  EXPECT_NEAR(audio::support::pitchOf(w.samples, kAudioRate), kTone, 2.0);
}

// A live picture follows the control's size; a playback window keeps the
// size it was given at Open.
TEST_F(ViewerCtrlTest, LivePictureFollowsTheSizePlaybackKeepsItsOwn) {
  const fs::path file = dir_.path() / "size.avi";
  record(file, 1);
  ASSERT_EQ(open(""), 0);
  ASSERT_EQ(header(true, media::testing::videoHeader(kWidth, kHeight, 1)), 0);
  EXPECT_EQ(ctrl_->videoWidget()->geometry(), QRect(0, 0, kWidth, kHeight));
  ctrl_->resize(200, 150);
  EXPECT_EQ(ctrl_->videoWidget()->geometry(), QRect(0, 0, 200, 150));
  ASSERT_EQ(close(), 0);
  EXPECT_FALSE(ctrl_->videoWidget()->isVisible());

  ASSERT_EQ(open(file.string()), 0);
  EXPECT_TRUE(ctrl_->playbackWidget()->isVisible());
  EXPECT_EQ(ctrl_->playbackWidget()->geometry(), QRect(0, 0, 200, 150));
  ctrl_->resize(300, 250);
  EXPECT_EQ(ctrl_->playbackWidget()->geometry(), QRect(0, 0, 200, 150));
  ASSERT_EQ(close(), 0);
}

// Files that cannot be played: 2, nothing covers the control, and the sink
// stays closed (live mode opens next).
TEST_F(ViewerCtrlTest, MissingOrCorruptFileGivesTwo) {
  const fs::path corrupt = dir_.path() / "corrupt.avi";
  {
    std::ofstream out(corrupt, std::ios::binary);
    for (int i = 0; i < 4096; ++i) out.put(static_cast<char>((i * 7919) >> 3));
  }
  const fs::path empty = dir_.path() / "empty.mp4";
  std::ofstream(empty).close();
  for (const fs::path& file : {dir_.path() / "missing.avi", corrupt, empty, dir_.path()}) {
    EXPECT_EQ(open(file.string()), 2) << file;
    EXPECT_FALSE(ctrl_->playbackWidget()->isVisible()) << file;
    EXPECT_FALSE(ctrl_->mediaSink()->isOpen()) << file;
  }
  EXPECT_EQ(open(""), 0);
  EXPECT_EQ(close(), 0);
}

// A source is a local file's name, whatever it looks like: a name that
// libavformat would read through another protocol (here concat:, which would
// read the recording) names no file.
TEST_F(ViewerCtrlTest, SourceNamesALocalFileOnly) {
  const fs::path file = dir_.path() / "rec.avi";
  record(file, 1);
  EXPECT_EQ(open("concat:" + file.string()), 2);
  EXPECT_EQ(open("http://127.0.0.1:9/rec.avi"), 2);
  EXPECT_EQ(open(file.string()), 0);
  EXPECT_EQ(close(), 0);
}

// File playback mode: the file plays in the playback window; headers return 2,
// frames 1; the recording name is emptied; Close ends it and the control is
// black again. Played once to its end: the pictures are the recording's (the
// last one shown is its last picture), the sound is all there, and no picture
// is shown before the sound has reached its time.
TEST_F(ViewerCtrlTest, PlaysARecordingInStepWithItsSound) {
  const fs::path file = dir_.path() / "rec.avi";
  record(file, 2);
  setName((dir_.path() / "never.avi").string());
  ASSERT_EQ(open(file.string()), 0);
  EXPECT_EQ(ctrl_->GetSavedFileName(), "");
  EXPECT_EQ(open(""), 1);
  EXPECT_EQ(header(true, media::testing::videoHeader(kWidth, kHeight, 1)), 2);
  EXPECT_EQ(header(false, media::testing::audioHeader(kAudioRate, 32216)), 2);
  EXPECT_EQ(data(true, 0, true, Bytes(100, 0)), 1);
  EXPECT_EQ(data(false, 0, true, Bytes(508, 0)), 1);
  ASSERT_TRUE(player().hasVideo());
  ASSERT_TRUE(player().hasAudio());
  ASSERT_TRUE(player().soundOn());
  EXPECT_EQ(player().sampleRate(), kAudioRate);
  EXPECT_EQ(playback_->format().formatTag, audio::kWaveFormatPcm);

  int early = 0;
  ASSERT_TRUE(playToEnd([&] {
    if (player().picturesShown() > 0 && player().lastPictureMs() > player().clockMs()) ++early;
  }));
  EXPECT_EQ(early, 0);
  EXPECT_FALSE(fs::exists(dir_.path() / "never.avi"));
  // Every picture at its time (none late with the clock moving 10 ms a step),
  // every sample heard.
  EXPECT_GE(player().picturesShown(), 2 * kFps - 2);
  EXPECT_EQ(player().lastPictureMs(), (2 * kFps - 1) * 1000 / kFps);
  const uint64_t blocks = 2 * kAudioRate / kBlockSamples + 1;
  EXPECT_EQ(player().framesPlayed(), blocks * kBlockSamples);
  const QImage shown = ctrl_->playbackWidget()->videoWidget()->image();
  const double own = difference(shown, testPicture(2 * kFps - 1));
  EXPECT_LT(own, 12.0);
  EXPECT_LT(own * 2, difference(shown, testPicture(kFps)));
  EXPECT_FALSE(allBlack(ctrl_->grab().toImage()));

  EXPECT_EQ(close(), 0);
  EXPECT_FALSE(ctrl_->playbackWidget()->isVisible());
  EXPECT_TRUE(allBlack(ctrl_->grab().toImage()));
  EXPECT_EQ(close(), 1);
}

// A device that keeps no time (every buffer done the moment it is given, as
// ALSA's "null" does) does not hurry the pictures: while no time passes the
// clock gets no further than a notice's delay, and with time passing the
// recording plays to its end at its own pace.
TEST_F(ViewerCtrlTest, ADeviceThatKeepsNoTimeDoesNotHurryThePictures) {
  const fs::path file = dir_.path() / "rec.avi";
  record(file, 2);
  ASSERT_EQ(open(file.string()), 0);
  ASSERT_TRUE(player().soundOn());
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(loop_.pumpUntil([&] { return player().workerIdle(); }, 5s));
    loop_.pump();
    playback_->completeNext();
    loop_.pump();
  }
  // The device has taken sound well past the clock, which is still within a
  // notice's delay (250 ms) of the first sound heard (a block of 126 ms).
  EXPECT_LE(player().clockMs(), 126 + 250);
  EXPECT_GT(static_cast<int64_t>(player().framesPlayed() * 1000 / kAudioRate),
            player().clockMs() + 100);
  EXPECT_FALSE(player().finished());
  EXPECT_LE(player().lastPictureMs(), player().clockMs());
  ASSERT_TRUE(playToEnd());
  EXPECT_EQ(player().lastPictureMs(), (2 * kFps - 1) * 1000 / kFps);
  EXPECT_EQ(close(), 0);
}

// Without sound (the output does not open) the pictures keep the file's own
// pace on the window's clock from the first picture: each one exactly when
// the clock reaches it, none before.
TEST_F(ViewerCtrlTest, WithoutSoundThePicturesKeepTheirOwnPace) {
  const fs::path file = dir_.path() / "rec.avi";
  record(file, 2);
  playback_->failOpenWith(audio::kWaveBadDevice);
  ASSERT_EQ(open(file.string()), 0);
  ASSERT_FALSE(player().soundOn());
  ASSERT_TRUE(loop_.pumpUntil([&] { return player().picturesShown() > 0; }, 5s));
  EXPECT_EQ(player().lastPictureMs(), 0);
  for (int ms = 40; ms < 2000; ms += 40) {
    loop_.advance(40ms);
    ASSERT_TRUE(loop_.pumpUntil([&] { return player().lastPictureMs() >= ms; }, 5s)) << ms;
    ASSERT_EQ(player().lastPictureMs(), ms);
  }
  ASSERT_TRUE(loop_.pumpUntil([&] { return player().finished(); }, 5s));
  EXPECT_EQ(player().picturesShown(), 2 * kFps);
  EXPECT_EQ(close(), 0);
}

// Real sound: the recording plays into ALSA's file plugin as its tone, every
// sample of it, while the pictures run to the last.
TEST_F(ViewerCtrlTest, RecordingSoundPlaysThroughAlsa) {
  const fs::path file = dir_.path() / "rec.avi";
  record(file, 2);
  const fs::path wav = dir_.path() / "play.wav";
  make(std::make_unique<audio::AlsaWaveOut>(audio::support::filePcm(wav)));
  ASSERT_EQ(open(file.string()), 0);
  ASSERT_TRUE(player().soundOn());
  ASSERT_TRUE(playToEnd());
  EXPECT_EQ(player().lastPictureMs(), (2 * kFps - 1) * 1000 / kFps);
  ASSERT_EQ(close(), 0);
  loop_.pump();
  const auto w = audio::support::readWav(wav);
  ASSERT_TRUE(w.ok);
  EXPECT_EQ(w.rate, kAudioRate);
  EXPECT_EQ(w.channels, 1);
  EXPECT_EQ(w.frames(), (2u * kAudioRate / kBlockSamples + 1) * kBlockSamples);
  EXPECT_NEAR(audio::support::pitchOf(w.samples, kAudioRate), kTone, 2.0);
  EXPECT_LT(audio::support::longestQuietRun(w.samples), 10u);
}

// A common file: MP4 with H.264 (or MPEG-4 where this machine's ffmpeg has no
// H.264 encoder) and AAC, made by ffmpeg's own encoders.
TEST_F(ViewerCtrlTest, PlaysAnMp4File) {
  const fs::path file = dir_.path() / "clip.mp4";
  const bool h264 = media::testing::run("ffmpeg -hide_banner -encoders").output.find("libx264") !=
                    std::string::npos;
  const media::testing::CommandResult made = media::testing::run(
      std::string("ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i "
                  "sine=f=440:sample_rate=44100 -t 3 -c:v ") +
      (h264 ? "libx264 -pix_fmt yuv420p" : "mpeg4") + " -c:a aac " + media::testing::quoted(file));
  ASSERT_EQ(made.status, 0) << made.output;
  ASSERT_EQ(open(file.string()), 0);
  EXPECT_EQ(player().pictureWidth(), 320);
  EXPECT_EQ(player().pictureHeight(), 240);
  EXPECT_EQ(player().sampleRate(), 44100);
  ASSERT_TRUE(player().soundOn());
  ASSERT_TRUE(playToEnd());
  EXPECT_GE(player().picturesShown(), 70);
  EXPECT_NEAR(static_cast<double>(player().framesPlayed()), 3.0 * 44100, 0.03 * 44100);
  // The sound written to the output is ffmpeg's sine, mono 16-bit.
  EXPECT_EQ(playback_->format().channels, 1);
  std::vector<int16_t> samples;
  for (const auto& w : playback_->writes())
    for (size_t i = 0; i + 1 < w.data.size(); i += 2)
      samples.push_back(static_cast<int16_t>(w.data[i] | (w.data[i + 1] << 8)));
  EXPECT_NEAR(audio::support::pitchOf(samples, 44100), 440.0, 2.0);
  EXPECT_GE(player().lastPictureMs(), 2900);
  // testsrc's colour bars: the picture is far from black.
  EXPECT_FALSE(allBlack(ctrl_->playbackWidget()->videoWidget()->image()));
  EXPECT_EQ(close(), 0);
}

// Clicks on the control's own window fire Click (and DblClick); on the live
// picture or the playback window they fire nothing.
TEST_F(ViewerCtrlTest, ClicksFireOnlyFromTheControlsOwnWindow) {
  const QPoint at(50, 40);
  clickAt(*ctrl_, at, false);
  EXPECT_EQ(site_.events, (std::vector<int32_t>{kEventClick}));
  site_.events.clear();
  clickAt(*ctrl_, at, true);
  EXPECT_EQ(site_.events, (std::vector<int32_t>{kEventClick, kEventDblClick, kEventClick}));
  site_.events.clear();

  ASSERT_EQ(open(""), 0);
  ASSERT_EQ(header(true, media::testing::videoHeader(kWidth, kHeight, 1)), 0);
  clickAt(*ctrl_, at, true);
  EXPECT_TRUE(site_.events.empty());
  ASSERT_EQ(close(), 0);

  const fs::path file = dir_.path() / "click.avi";
  record(file, 1);
  ASSERT_EQ(open(file.string()), 0);
  clickAt(*ctrl_, at, true);
  EXPECT_TRUE(site_.events.empty());
  ASSERT_EQ(close(), 0);
  clickAt(*ctrl_, at, false);
  EXPECT_EQ(site_.events, (std::vector<int32_t>{kEventClick}));
}

// Persisted: version 1.0, SavedFileName then EnableAudioPlay; loading puts
// them into the sink without opening anything.
TEST_F(ViewerCtrlTest, PersistsNameThenAudioSwitch) {
  setName("rec.avi");
  setAudio(true);
  const std::vector<uint8_t> record = ctrl_->save();
  EXPECT_EQ(platform::readLe32(record.data() + 4), 0x00010000u);
  const Bytes tail = {7, 'r', 'e', 'c', '.', 'a', 'v', 'i', 1};
  ASSERT_GE(record.size(), tail.size());
  EXPECT_EQ(Bytes(record.end() - static_cast<long>(tail.size()), record.end()), tail);

  CViewerCtrlCtrl other(nullptr, &loop_);
  EXPECT_EQ(other.load(record), control::LoadStatus::Ok);
  EXPECT_EQ(other.GetSavedFileName(), "rec.avi");
  EXPECT_TRUE(other.GetEnableAudioPlay());
  EXPECT_FALSE(other.mediaSink()->isOpen());
  EXPECT_FALSE(other.isModified());
  other.resetState();
  EXPECT_EQ(other.GetSavedFileName(), "");
  EXPECT_FALSE(other.GetEnableAudioPlay());
}

// After the window is gone the sink is gone: calls do nothing.
TEST_F(ViewerCtrlTest, CallsAfterTheWindowIsDestroyedDoNothing) {
  ASSERT_EQ(open(""), 0);
  ctrl_->destroyWindow();
  EXPECT_EQ(ctrl_->mediaSink(), nullptr);
  EXPECT_EQ(open(""), 1);
  EXPECT_EQ(header(true, media::testing::videoHeader(kWidth, kHeight, 1)), 1);
  EXPECT_EQ(close(), 1);
  setName("x.avi");
  EXPECT_EQ(ctrl_->GetSavedFileName(), "");
}

TEST(ViewerCtrlModule, ListsTheClassWithItsIdentities) {
  control::ModuleLoader loader;
  ASSERT_TRUE(loader.loadModule(control::ModuleLoader::programFolder() / "libvidara.so"))
      << loader.lastError();
  const control::ControlClass* cls = loader.findClass(kProgramId);
  ASSERT_NE(cls, nullptr);
  EXPECT_STREQ(cls->classId, kClassId);
  EXPECT_STREQ(cls->typeName, "ViewerCtrl Control");
  EXPECT_STREQ(cls->dispatchInterfaceId, "{066B1940-24D9-4591-8960-BB25DD45763E}");
  EXPECT_STREQ(cls->eventInterfaceId, "{1C60CD4E-3A03-45C8-907B-832C37B775D2}");
  EXPECT_EQ(cls->miscStatus, 0x20191u);
  ASSERT_EQ(cls->pageCount, 1u);
  EXPECT_STREQ(cls->pages[0].classId, "{EE9329F3-7B93-4C36-8ECE-79054AD6589E}");
  EXPECT_STREQ(cls->pages[0].programId, "Vidara.ViewerCtrlPropPage.1");
  EXPECT_STREQ(cls->pages[0].name, "ViewerCtrl Property Page");
  EXPECT_STREQ(cls->pages[0].caption, "General");
  EXPECT_EQ(loader.findClass("Vidara.VSLinkCtrlCtrl.1") != nullptr, true);
  EXPECT_EQ(loader.findClass("Vidara.MP3EncoderCtrlCtrl.1") != nullptr, true);

  platform::ManualEventLoop loop;
  auto ctrl = loader.create(kClassId, {nullptr, &loop});
  ASSERT_NE(ctrl, nullptr) << loader.lastError();
  EXPECT_NE(ctrl->findMember(kPutData), nullptr);
  Value result;
  EXPECT_EQ(ctrl->invoke(kOpen, std::vector<Value>{Value::ofString("")}, &result), CallStatus::Ok);
  EXPECT_EQ(result.toLong(), 0);
  EXPECT_EQ(ctrl->invoke(kClose, {}, &result), CallStatus::Ok);
  EXPECT_EQ(result.toLong(), 0);
  // The page shows its one text.
  std::unique_ptr<QWidget> page(cls->pages[0].create(*ctrl, nullptr));
  ASSERT_NE(page, nullptr);
  bool found = false;
  for (const QLabel* label : page->findChildren<QLabel*>())
    found = found || label->text() == QString::fromUtf8(kPropPageText);
  EXPECT_TRUE(found);
  page.reset();
  ctrl.reset();
}

}  // namespace
}  // namespace stationhub::devicemodule

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
