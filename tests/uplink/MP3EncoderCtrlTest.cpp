// MP3EncoderCtrl on the manual window thread with a manual wave input and the
// real encoder, as its host sees it: results, events, the device choice and
// its value list, persistence and the fixed extent; and both talking controls'
// drawing and module listings.
#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <memory>
#include <string>
#include <vector>

#include "audio/ManualWaveIn.h"
#include "devicemodule/CMP3EncoderCtrlCtrl.h"
#include "devicemodule/MP3EncoderCtrlInterface.h"
#include "platform/ManualEventLoop.h"
#include "platform/MessageBox.h"
#include "platform/control/ModuleLoader.h"
#include "tests/uplink/Mp3Frames.h"
#include "tests/uplink/UplinkTestSupport.h"
#include "uplink/VoxcastInterface.h"

namespace stationhub::devicemodule {
namespace {

using control::Value;
using control::ValueType;
using namespace mp3encoderctrl;
using Bytes = std::vector<uint8_t>;

// The host's site: keeps every StreamReady, copying the chunk while the
// event runs.
class RecordingSite : public control::ControlSite {
 public:
  // Any event other than StreamReady, or arguments that do not decode, fails the test; the ASSERT
  // returns from this call only, so nothing is recorded for it.
  void controlEvent(control::Control&, const control::EventEntry& event,
                    std::span<const Value> args) override {
    ASSERT_EQ(event.id, kEventStreamReady);
    // Two arguments, an address and a 32-bit size, or nothing decodes.
    const auto chunk = events::StreamReady.decode(args);
    ASSERT_TRUE(chunk.has_value());
    const auto& [data, size] = *chunk;
    // The address must carry the same byte count as the size argument before that many bytes are
    // copied from it.
    ASSERT_EQ(data.size, static_cast<uint32_t>(size));
    chunks.emplace_back(data.bytes(), data.bytes() + size);
  }
  std::vector<Bytes> chunks;
};

// Each test calls make() first; ctrl_ is declared last, so it is destroyed before the site and the
// loop it was given.
class MP3EncoderCtrlTest : public ::testing::Test {
 protected:
  // The raw pointer to the wave input is kept before ownership moves into the control, so tests
  // can drive capture and read the device's calls afterwards.
  void make(mp3::Mp3EncoderOptions options = {}) {
    auto in = std::make_unique<audio::ManualWaveIn>();
    in_ = in.get();
    ctrl_ =
        std::make_unique<CMP3EncoderCtrlCtrl>(nullptr, &loop_, std::move(in), std::move(options));
    ctrl_->initNew();
    ctrl_->createWindow();
    ctrl_->setSite(&site_);
  }
  // Invokes a method with no arguments; a status other than Ok fails the test, yet the default
  // Value's long is still returned.
  int32_t call(const char* name) {
    Value result;
    EXPECT_EQ(ctrl_->invoke(name, {}, &result), control::CallStatus::Ok) << name;
    return result.toLong();
  }
  void setSource(int32_t source) {
    ASSERT_EQ(ctrl_->setProperty(kAudioInputSource, Value::ofLong(source)),
              control::CallStatus::Ok);
  }
  // Produces buffers * kCaptureBufferBytes bytes of a fixed pattern, e.g. byte 8 is (8 * 37) >> 3
  // = 37, and hands them to the device in pieces, pumping after each so the control can queue its
  // buffers again.
  void feed(size_t buffers) {
    Bytes bytes(buffers * mp3::Mp3Encoder::kCaptureBufferBytes);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>((i * 37) >> 3);
    for (size_t at = 0; at < bytes.size();) {
      const size_t taken = in_->capture(bytes.data() + at, bytes.size() - at);
      loop_.pump();
      // Zero taken means no buffer is queued at the device, so the loop ends rather than spinning.
      if (taken == 0) break;
      at += taken;
    }
  }

  platform::ManualEventLoop loop_;
  RecordingSite site_;
  // Owned by ctrl_ and valid only while it lives.
  audio::ManualWaveIn* in_ = nullptr;
  std::unique_ptr<CMP3EncoderCtrlCtrl> ctrl_;
};

// Start returns kStartStarted once and kStartAlreadyCapturing while capturing, stop returns 0 even
// without a start, and each captured buffer reaches the site as one StreamReady.
TEST_F(MP3EncoderCtrlTest, StartTwiceGivesOneThenZeroAndEveryChunkIsAStreamReady) {
  make();
  EXPECT_EQ(call(kMp3EncodeStop), 0) << "stop without a start";
  EXPECT_EQ(call(kMp3EncodeStart), kStartStarted);
  EXPECT_EQ(call(kMp3EncodeStart), kStartAlreadyCapturing);
  loop_.pump();
  feed(6);
  ASSERT_EQ(site_.chunks.size(), 6u);
  // The first chunk is left unchecked; every later one must be a single uplink frame, 417 bytes or
  // 418 with padding.
  for (size_t i = 1; i < site_.chunks.size(); ++i) {
    ASSERT_TRUE(site_.chunks[i].size() == 417 || site_.chunks[i].size() == 418);
    EXPECT_TRUE(uplink::testing::isUplinkFrameHeader(site_.chunks[i].data()));
  }
  EXPECT_EQ(call(kMp3EncodeStop), 0);
  // Running the loop after the stop lets the returning buffers close the device.
  loop_.pump();
  EXPECT_FALSE(in_->isOpen());
  EXPECT_EQ(site_.chunks.size(), 6u) << "the buffers back after the stop are not handed on";
}

// The property is stored, reported and marks the control modified at once, but the open device
// only changes at the next start.
TEST_F(MP3EncoderCtrlTest, AudioInputSourceWrittenWhileCapturingCountsFromTheNextStart) {
  make();
  in_->setDeviceCount(2);
  EXPECT_EQ(call(kMp3EncodeStart), kStartStarted);
  EXPECT_EQ(in_->openedDevice(), 0);
  setSource(1);
  EXPECT_TRUE(ctrl_->isModified());
  Value v;
  ASSERT_EQ(ctrl_->getProperty(kAudioInputSource, v), control::CallStatus::Ok);
  EXPECT_EQ(v.toLong(), 1);
  loop_.pump();
  feed(1);
  EXPECT_EQ(in_->openedDevice(), 0) << "the running capture stays on its device";
  call(kMp3EncodeStop);
  loop_.pump();
  EXPECT_EQ(call(kMp3EncodeStart), kStartStarted);
  EXPECT_EQ(in_->openedDevice(), 1);
  setSource(7);  // no range check; the next start fails to open it
  call(kMp3EncodeStop);
  loop_.pump();
  // With two devices, source 7 cannot be opened, so start reports kStartDeviceFailed.
  EXPECT_EQ(call(kMp3EncodeStart), kStartDeviceFailed);
}

// Each name becomes "index - name" with its index as the value; a source outside the list has no
// display text, and the start method offers no choices.
TEST_F(MP3EncoderCtrlTest, DeviceNamesAreTheChoicesAndTheCurrentOnesDisplayText) {
  mp3::Mp3EncoderOptions options;
  options.deviceNameSource = [] { return std::vector<std::string>{"default", "hw:CARD=Mic"}; };
  make(options);
  const auto choices = ctrl_->valueList(kDispAudioInputSource);
  ASSERT_EQ(choices.size(), 2u);
  EXPECT_EQ(choices[0].text, "0 - default");
  EXPECT_EQ(choices[0].value, Value::ofLong(0));
  EXPECT_EQ(choices[1].text, "1 - hw:CARD=Mic");
  EXPECT_EQ(choices[1].value, Value::ofLong(1));
  EXPECT_EQ(ctrl_->displayText(kDispAudioInputSource), "0 - default");
  setSource(5);
  EXPECT_EQ(ctrl_->displayText(kDispAudioInputSource), std::nullopt) << "the default handling";
  EXPECT_TRUE(ctrl_->valueList(kDispMp3EncodeStart).empty());
}

// With no devices and no names, there are no choices, no display text, and start reports
// kStartDeviceFailed.
TEST_F(MP3EncoderCtrlTest, MachineWithoutInputOffersNoChoicesAndStartGivesTwo) {
  mp3::Mp3EncoderOptions options;
  options.deviceNameSource = [] { return std::vector<std::string>{}; };
  make(options);
  in_->setDeviceCount(0);
  EXPECT_TRUE(ctrl_->valueList(kDispAudioInputSource).empty());
  EXPECT_EQ(ctrl_->displayText(kDispAudioInputSource), std::nullopt);
  EXPECT_EQ(call(kMp3EncodeStart), kStartDeviceFailed);
}

// A missing encoder library shows one message at creation; start still reports kStartStarted, but
// the device is never called and no event arrives.
TEST_F(MP3EncoderCtrlTest, WithoutTheEncoderOneMessageThenStartGivesOneAndNoEvents) {
  platform::ScopedMessageCapture messages;
  mp3::Mp3EncoderOptions options;
  options.libraryName = "libstationhub-no-such-lame.so.0";
  make(options);
  EXPECT_EQ(messages.messages(), std::vector<std::string>{"Error loading libmp3lame.so.0"});
  EXPECT_EQ(call(kMp3EncodeStart), kStartStarted);
  EXPECT_TRUE(in_->calls().empty());
  loop_.pump();
  EXPECT_TRUE(site_.chunks.empty());
}

// The saved record is 24 bytes; bytes 20 to 23 hold AudioInputSource low byte first, so writing 3
// into byte 20 loads as 3.
TEST_F(MP3EncoderCtrlTest, PersistsAudioInputSourceAndKeepsItsFixedExtent) {
  make();
  Bytes record = ctrl_->save();
  ASSERT_EQ(record.size(), 24u);
  EXPECT_EQ(Bytes(record.begin() + 8, record.begin() + 16),
            (Bytes{0xE8, 0x03, 0, 0, 0xE8, 0x03, 0, 0}))
      << "extent 1000 x 1000";
  EXPECT_EQ(Bytes(record.begin() + 20, record.end()), (Bytes{0, 0, 0, 0}));
  record[20] = 3;
  ASSERT_EQ(ctrl_->load(record), control::LoadStatus::Ok);
  EXPECT_EQ(ctrl_->GetAudioInputSource(), 3);
  // Loading also sets the encoder's device number and leaves the control unmodified.
  EXPECT_EQ(ctrl_->encoder().deviceNumber(), 3);
  EXPECT_FALSE(ctrl_->isModified());
  ctrl_->resetState();
  EXPECT_EQ(ctrl_->GetAudioInputSource(), 0);

  // The extent stays 1000 x 1000 whatever size is asked for.
  ctrl_->setExtent(QSize(5000, 300));
  EXPECT_EQ(ctrl_->extent(), QSize(1000, 1000));
}

// The control's class is found by program id and by class id in the same module as VSLinkCtrlCtrl,
// with one property page, three members and one two-argument event.
TEST(MP3EncoderCtrlModuleTest, TheVidaraModuleListsItBesideVSLinkCtrl) {
  platform::ManualEventLoop loop;
  control::ModuleLoader loader;
  ASSERT_TRUE(loader.loadModule(uplink::testing::binFolder() / "libvidara.so"))
      << loader.lastError();
  const control::ControlClass* cls = loader.findClass(kProgramId);
  ASSERT_NE(cls, nullptr);
  EXPECT_EQ(loader.findClass("{F7308C8A-16AA-4789-8E24-F73800F23661}"), cls);
  EXPECT_NE(loader.findClass("Vidara.VSLinkCtrlCtrl.1"), nullptr);
  EXPECT_STREQ(cls->typeName, "MP3EncoderCtrl Control");
  EXPECT_STREQ(cls->dispatchInterfaceId, "{D03050EF-4A06-4BA8-8C36-4CB50E223DE3}");
  EXPECT_STREQ(cls->eventInterfaceId, "{9364C3A0-3C67-4282-8DFA-520B2E790070}");
  EXPECT_EQ(cls->miscStatus, 0x20191u);
  ASSERT_EQ(cls->pageCount, 1u);
  EXPECT_STREQ(cls->pages[0].classId, "{C8511AFF-E083-4E14-9258-2388DF293984}");
  EXPECT_STREQ(cls->pages[0].programId, "Vidara.MP3EncoderCtrlPropPage.1");
  EXPECT_STREQ(cls->pages[0].name, "MP3EncoderCtrl Property Page");
  EXPECT_STREQ(cls->pages[0].caption, "General");

  auto ctrl = loader.create(kProgramId, {nullptr, &loop});
  ASSERT_NE(ctrl, nullptr);
  const std::pair<int, const char*> members[] = {
      {1, "AudioInputSource"}, {2, "Mp3EncodeStart"}, {3, "Mp3EncodeStop"}};
  for (const auto& [id, name] : members) EXPECT_STREQ(ctrl->findMember(id)->name, name);
  ASSERT_EQ(ctrl->eventTable().size(), 1u);
  const control::EventEntry& ready = ctrl->eventTable()[0];
  EXPECT_EQ(ready.id, 1);
  EXPECT_STREQ(ready.name, "StreamReady");
  ASSERT_EQ(ready.params.count, 2);
  EXPECT_EQ(ready.params.types[0], ValueType::Address) << "the address travels whole";
  EXPECT_EQ(ready.params.types[1], ValueType::Long);
}

// Both talking controls: hidden at run time; in design mode the ambient back
// colour, the icon at (3, 3), dark edges right and bottom, white left and top.
class TalkingControlDrawing : public ::testing::TestWithParam<const char*> {};

// In design mode the right and bottom edges are dark, the left and top white, the rest the ambient
// colour; in run mode the window is hidden.
TEST_P(TalkingControlDrawing, HiddenAtRunTimeAndFramedInDesignMode) {
  platform::ManualEventLoop loop;
  control::ModuleLoader loader;
  loader.setModuleFolder(uplink::testing::binFolder());
  auto ctrl = loader.create(GetParam(), {nullptr, &loop});
  ASSERT_NE(ctrl, nullptr) << loader.lastError();
  ctrl->resize(60, 40);
  const QColor back(0x12, 0x34, 0x56);
  ctrl->setAmbientBackColor(back);
  ctrl->setAmbientUserMode(false);
  QImage image(60, 40, QImage::Format_RGB32);
  // Black first, so a pixel left unpainted cannot pass for the ambient colour.
  image.fill(Qt::black);
  ctrl->render(&image);
  EXPECT_EQ(image.pixelColor(59, 20), QColor(0x40, 0x40, 0x40));
  EXPECT_EQ(image.pixelColor(30, 39), QColor(0x40, 0x40, 0x40));
  EXPECT_EQ(image.pixelColor(0, 20), QColor(Qt::white));
  EXPECT_EQ(image.pixelColor(30, 0), QColor(Qt::white));
  EXPECT_EQ(image.pixelColor(50, 30), back);
  bool icon = false;
  // Any pixel in the 32 x 32 square from (3, 3) that differs from the ambient colour counts as the
  // icon.
  for (int y = 3; y < 35; ++y)
    for (int x = 3; x < 35; ++x) icon = icon || image.pixelColor(x, y) != back;
  EXPECT_TRUE(icon) << "the icon at (3, 3)";

  ctrl->show();
  ctrl->setAmbientUserMode(true);
  ctrl->render(&image);
  EXPECT_TRUE(ctrl->isHidden()) << "run mode hides the window";
}

// Runs the drawing test for both the MP3 encoder control and the voxcast control.
INSTANTIATE_TEST_SUITE_P(Controls, TalkingControlDrawing,
                         ::testing::Values(kProgramId, voxcast::kProgramId));

}  // namespace
}  // namespace stationhub::devicemodule
