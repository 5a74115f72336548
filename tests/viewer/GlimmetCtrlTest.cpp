/*
 * Tests CGlimmetCtrl, the viewer control: its dispatch table and property round trip, the layout
 * of its saved record, how the loaded module lists the class, what it does when its socket cannot
 * be made, and the live path from a relay into the video widget. The fixture drives everything by
 * hand: a ManualEventLoop stands for the window thread, a ManualRepeatingTimer paces playout, and
 * a FakeRelay on a loopback address answers the control's login. The live tests keep one order:
 * send the headers, send the fragmented frames, wait until the client has read every datagram,
 * pump the loop, then fire the timer once for each frame to present it.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QLabel>
#include <QLayout>
#include <QRegularExpression>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "link/RelayProtocol.h"
#include "link/UdpEndpoint.h"
#include "platform/ByteOrder.h"
#include "platform/ManualEventLoop.h"
#include "platform/MessageBox.h"
#include "platform/PeriodicTimer.h"
#include "platform/control/ModuleLoader.h"
#include "platform/control/PropertyExchange.h"
#include "tests/support/DescriptorLimit.h"
#include "tests/support/FakeRelay.h"
#include "tests/support/Mpeg4TestStream.h"
#include "tests/support/TempDir.h"
#include "viewer/CGlimmetCtrl.h"
#include "viewer/GlimmetInterface.h"

namespace stationhub::viewer {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using control::CallStatus;
using control::Value;
using control::ValueType;

// A 127/8 loopback address, so the fake relay needs no real network; the fixture points the
// control here through SetStationhubIP.
constexpr const char* kRelayHost = "127.5.1.1";

// Checks every expected member by dispatch id, with its name, kind, type and argument count;
// CatchImage is the only member taking an argument (the file path).
TEST(GlimmetCtrlInterface, DispatchTableMatchesTheInterface) {
  platform::ManualEventLoop loop;
  CGlimmetCtrl ctrl(nullptr, &loop);
  struct Member {
    control::DispId id;
    const char* name;
    control::MemberKind kind;
    ValueType type;
    size_t args;
  };
  const Member expected[] = {
      {glimmet::kDispStationhubIP, glimmet::kStationhubIP, control::MemberKind::Property,
       ValueType::String, 0},
      {glimmet::kDispStationID, glimmet::kStationID, control::MemberKind::Property,
       ValueType::Short, 0},
      {glimmet::kDispChannelID, glimmet::kChannelID, control::MemberKind::Property,
       ValueType::Short, 0},
      {glimmet::kDispStart, glimmet::kStart, control::MemberKind::Method, ValueType::Empty, 0},
      {glimmet::kDispStop, glimmet::kStop, control::MemberKind::Method, ValueType::Empty, 0},
      {glimmet::kDispCatchImage, glimmet::kCatchImage, control::MemberKind::Method, ValueType::Long,
       1},
  };
  // The size is checked first, so an extra member fails the test even when all six expected ones
  // are found.
  ASSERT_EQ(ctrl.dispatchTable().size(), std::size(expected));
  for (const auto& m : expected) {
    const auto* e = ctrl.findMember(m.id);
    ASSERT_NE(e, nullptr) << m.name;
    EXPECT_STREQ(e->name, m.name);
    EXPECT_EQ(e->kind, m.kind);
    EXPECT_EQ(e->type, m.type);
    EXPECT_EQ(e->params.count, m.args);
  }
  EXPECT_TRUE(ctrl.eventTable().empty());
  // Writes mark the control modified and are read back.
  EXPECT_FALSE(ctrl.isModified());
  // The write goes by name and the read by dispatch id, so both lookups must reach the same stored
  // value.
  EXPECT_EQ(ctrl.setProperty(glimmet::kStationID, Value::ofShort(3)), CallStatus::Ok);
  EXPECT_TRUE(ctrl.isModified());
  Value v;
  EXPECT_EQ(ctrl.getProperty(glimmet::kDispStationID, v), CallStatus::Ok);
  EXPECT_EQ(v.toShort(), 3);
  // CatchImage before Start: 0, no file.
  Value result;
  const Value arg = Value::ofString("/nonexistent-dir/never.jpg");
  // Arguments go in as a pointer and a count; the call itself returns Ok while the result, 0, says
  // no snapshot was taken.
  EXPECT_EQ(ctrl.invoke(glimmet::kDispCatchImage, {&arg, 1}, &result), CallStatus::Ok);
  EXPECT_EQ(result.toLong(), 0);
}

TEST(GlimmetCtrlInterface, PersistsStationChannelThenAddressWithDefaults) {
  platform::ManualEventLoop loop;
  CGlimmetCtrl ctrl(nullptr, &loop);
  // initNew sets the defaults: an empty address and zero for station and channel.
  ctrl.initNew();
  EXPECT_EQ(ctrl.GetStationhubIP(), "");
  EXPECT_EQ(ctrl.GetStationID(), 0);
  ctrl.SetStationID(2);
  ctrl.SetChannelID(-1);
  ctrl.SetStationhubIP("relay.local");
  // save returns the whole record; only its last bytes belong to this class, and the earlier bytes
  // are not checked.
  const std::vector<uint8_t> record = ctrl.save();
  // The class's part at the end: StationID, ChannelID (16-bit), StationhubIP
  // (a length byte and the text).
  const Bytes tail = {2, 0, 0xFF, 0xFF, 11, 'r', 'e', 'l', 'a', 'y', '.', 'l', 'o', 'c', 'a', 'l'};
  // Worked tail: station 2 as 16-bit little-endian is 2,0; channel -1 in two's complement is
  // 0xFF,0xFF; 11 is the length of "relay.local".
  ASSERT_GE(record.size(), tail.size());
  EXPECT_EQ(Bytes(record.end() - static_cast<long>(tail.size()), record.end()), tail);

  CGlimmetCtrl other(nullptr, &loop);
  EXPECT_EQ(other.load(record), control::LoadStatus::Ok);
  EXPECT_EQ(other.GetStationID(), 2);
  EXPECT_EQ(other.GetChannelID(), -1);
  EXPECT_EQ(other.GetStationhubIP(), "relay.local");
  // resetState brings a loaded control back to the same values initNew gives.
  other.resetState();
  EXPECT_EQ(other.GetStationID(), 0);
  EXPECT_EQ(other.GetChannelID(), 0);
  EXPECT_EQ(other.GetStationhubIP(), "");
}

TEST(GlimmetCtrlInterface, ModuleListsTheClassWithItsIdentities) {
  control::ModuleLoader loader;
  // The module is looked up next to the test binary, in the program folder.
  const auto module = control::ModuleLoader::programFolder() / "libglimmet.so";
  ASSERT_TRUE(loader.loadModule(module)) << loader.lastError();
  const control::ControlClass* cls = loader.findClass(glimmet::kProgramId);
  ASSERT_NE(cls, nullptr);
  EXPECT_STREQ(cls->classId, glimmet::kClassId);
  EXPECT_STREQ(cls->typeName, glimmet::kTypeName);
  EXPECT_STREQ(cls->dispatchInterfaceId, glimmet::kDispatchInterfaceId);
  EXPECT_STREQ(cls->eventInterfaceId, glimmet::kEventInterfaceId);
  EXPECT_EQ(cls->miscStatus, glimmet::kMiscStatus);
  ASSERT_EQ(cls->pageCount, 1u);
  EXPECT_STREQ(cls->pages[0].classId, glimmet::kPropPageClassId);
  EXPECT_STREQ(cls->pages[0].programId, glimmet::kPropPageProgramId);
  EXPECT_STREQ(cls->pages[0].name, glimmet::kPropPageName);
  EXPECT_STREQ(cls->pages[0].caption, glimmet::kPropPageCaption);
  const auto* m = loader.moduleOf(cls);
  ASSERT_NE(m, nullptr);
  EXPECT_STREQ(m->listing->name, glimmet::kModuleName);
  EXPECT_STREQ(m->listing->typeLibraryId, glimmet::kTypeLibraryId);
  EXPECT_EQ(m->listing->typeLibraryMajor, glimmet::kTypeLibraryMajor);
  EXPECT_EQ(m->listing->typeLibraryMinor, glimmet::kTypeLibraryMinor);
  // Created by class identifier, the control has the interface's members.
  auto ctrl = loader.create(glimmet::kClassId);
  ASSERT_NE(ctrl, nullptr) << loader.lastError();
  EXPECT_NE(ctrl->findMember(glimmet::kCatchImage), nullptr);
  // The page: one static text in the page's own layout.
  std::unique_ptr<QWidget> page(cls->pages[0].create(*ctrl, nullptr));
  ASSERT_NE(page, nullptr);
  ASSERT_NE(page->layout(), nullptr);
  EXPECT_EQ(page->layout()->count(), 1);
  EXPECT_EQ(page->findChildren<QLabel*>().size(), 1);
}

// A control whose socket cannot be created (the descriptor limit is held at
// the lowest free descriptor while it is made) shows the message once, says
// so, and is otherwise a control that does nothing at Start: the host decides
// whether the process goes on.
TEST(GlimmetCtrlSocket, AControlWithoutSocketReportsItAndStartDoesNothing) {
  platform::ManualEventLoop loop;
  // Collects the message boxes shown while it lives, so the test can read and count them.
  platform::ScopedMessageCapture messages;
  std::unique_ptr<CGlimmetCtrl> ctrl;
  {
    // The limit holds only inside this block; once it closes, later sockets and files can be
    // opened again.
    const stationhub::testing::DescriptorLimit noSocket;
    ctrl = std::make_unique<CGlimmetCtrl>(nullptr, &loop);
  }
  EXPECT_FALSE(ctrl->socketCreated());
  EXPECT_EQ(messages.messages(), (std::vector<std::string>{"Failed to Create Socket!!"}));
  ctrl->createWindow();
  ctrl->SetStationhubIP(kRelayHost);
  // Without a socket, Start neither runs the stream client nor opens the media sink.
  ctrl->Start();
  EXPECT_FALSE(ctrl->streamClient().running());
  EXPECT_FALSE(ctrl->mediaSink().isOpen());
  ctrl->Stop();
  ctrl->destroyWindow();
  ctrl.reset();
  // Still one message after Stop, window teardown and destruction: the failure is reported only
  // once.
  EXPECT_EQ(messages.count(), 1u);
}

// A control on the manual window thread, its playout timer ticked by hand,
// and a fake relay on a loopback socket that feeds real MPEG-4 frames.
class GlimmetCtrlTest : public ::testing::Test {
 protected:
  // The relay opens first so its port is known before setRelayPort; the window is created and
  // shown before any Start, because a hidden control presents nothing.
  void SetUp() override {
    ASSERT_TRUE(relay_.open(kRelayHost));
    auto timer = std::make_unique<platform::ManualRepeatingTimer>();
    timer_ = timer.get();
    // Ownership of the timer moves into the control; timer_ stays a plain pointer that is valid
    // while ctrl_ lives.
    ctrl_ = std::make_unique<CGlimmetCtrl>(nullptr, &loop_, std::move(timer));
    ctrl_->createWindow();
    ctrl_->resize(320, 240);
    ctrl_->show();
    ctrl_->setRelayPort(relay_.port());
    ctrl_->SetStationhubIP(kRelayHost);
    ctrl_->SetStationID(1);
    ctrl_->SetChannelID(2);
  }

  // Returns an empty vector when nothing arrives in time, which the tests use to prove that a
  // packet was not sent.
  Bytes relayReceive(std::chrono::milliseconds wait = 2000ms) { return relay_.receive(wait); }

  void send(const uint8_t* p, int size) { ASSERT_EQ(relay_.send(p, size), size); }

  // Polls every millisecond for up to three seconds until the client has read as many datagrams as
  // the relay sent (headers and every fragment); the closing assert reports any shortfall.
  void waitUntilRead() {
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (ctrl_->streamClient().datagramsRead() < relay_.sent() &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    ASSERT_EQ(ctrl_->streamClient().datagramsRead(), relay_.sent());
  }

  // What the relay sends at login: the video header, then the pacing packet.
  void sendHeaders(uint16_t width, uint16_t height) {
    uint8_t buf[64];
    // Width and height go little-endian, then a 1: for 176 x 144 the bytes are
    // 0xB0,0x00,0x90,0x00,1.
    const uint8_t header[5] = {static_cast<uint8_t>(width), static_cast<uint8_t>(width >> 8),
                               static_cast<uint8_t>(height), static_cast<uint8_t>(height >> 8), 1};
    send(buf, link::buildHeaderPacket(buf, sizeof(buf), link::kMediaVideo, header, 5));
    send(buf, link::buildPacingPacket(buf, sizeof(buf), 40));
  }

  void sendFrame(uint32_t number, const media::testing::EncodedFrame& frame) {
    // Fragment i carries the bytes from i * kFragmentSize, fragmentPayloadSize giving its length,
    // so the last fragment may be shorter.
    const int count = link::fragmentCount(frame.data.size());
    uint8_t buf[link::kMaxDatagram];
    for (int i = 0; i < count; ++i) {
      link::DataPacketFields f;
      f.mediaFlag = link::kMediaVideo;
      f.frameNumber = number;
      // Index and count travel in one byte each.
      f.fragmentIndex = static_cast<uint8_t>(i);
      f.fragmentCount = static_cast<uint8_t>(count);
      f.keyFlag = frame.key ? 1 : 0;
      const int n =
          link::buildDataPacket(buf, sizeof(buf), f, frame.data.data() + i * link::kFragmentSize,
                                link::fragmentPayloadSize(frame.data.size(), i));
      send(buf, n);
    }
  }

  // Members are destroyed in reverse order: the relay first, then the control, while the loop it
  // uses is still alive.
  platform::ManualEventLoop loop_;
  platform::ManualRepeatingTimer* timer_ = nullptr;
  std::unique_ptr<CGlimmetCtrl> ctrl_;
  stationhub::testing::FakeRelay relay_;
};

TEST_F(GlimmetCtrlTest, ShowsTheStreamAndSavesTheSnapshot) {
  const auto frames = media::testing::encodeTestFrames(176, 144, 3, 10);
  ASSERT_EQ(frames.size(), 3u);
  // Stop before any Start sends nothing and must not fail.
  ctrl_->Stop();  // without Start: nothing
  ctrl_->Start();
  ctrl_->Start();
  const Bytes login = relayReceive();
  // Byte layout: the command as 16-bit little-endian (1 is login), then station 1 and channel 2,
  // then four zero bytes.
  EXPECT_EQ(login, (Bytes{1, 0, 1, 2, 0, 0, 0, 0}));
  // The second Start sent no second login.
  EXPECT_TRUE(relayReceive(100ms).empty());  // one login only
  EXPECT_TRUE(ctrl_->mediaSink().isOpen());
  EXPECT_TRUE(ctrl_->mediaSink().audioPlaybackEnabled());

  sendHeaders(176, 144);
  for (uint32_t n = 0; n < frames.size(); ++n) sendFrame(n, frames[n]);
  waitUntilRead();
  loop_.pump();
  ASSERT_TRUE(ctrl_->mediaSink().videoStarted());
  media::VideoWidget* video = ctrl_->videoWidget();
  ASSERT_NE(video, nullptr);
  EXPECT_TRUE(video->isVisible());
  EXPECT_EQ(video->geometry(), QRect(0, 0, 320, 240));  // fills the control
  // Each timer tick presents one queued frame: three ticks, three frames.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(timer_->fire());
    loop_.pump();
  }
  EXPECT_EQ(video->framesPresented(), 3);
  // Red on the left of the picture, blue on the right.
  const QColor left = video->image().pixelColor(20, 72);
  const QColor right = video->image().pixelColor(150, 72);
  EXPECT_GT(left.red(), 180);
  EXPECT_LT(left.blue(), 80);
  EXPECT_GT(right.blue(), 180);
  EXPECT_LT(right.red(), 80);

  // The picture follows the control's size.
  ctrl_->resize(400, 300);
  EXPECT_EQ(video->geometry(), QRect(0, 0, 400, 300));

  const stationhub::testing::TempDir dir("glimmet-ctrl-test");
  const std::filesystem::path file = dir.file("shot.jpg");
  // CatchImage returns 1 when the shown picture is written; over 100 bytes rules out an empty
  // file.
  EXPECT_EQ(ctrl_->CatchImage(file.string()), 1);
  EXPECT_TRUE(std::filesystem::exists(file));
  EXPECT_GT(std::filesystem::file_size(file), 100u);
  // A snapshot that cannot be written is not taken, and the control says why.
  EXPECT_EQ(ctrl_->CatchImage("/nonexistent-dir/x.jpg"), 0);
  EXPECT_EQ(ctrl_->CatchImageError(),
            "cannot write /nonexistent-dir/x.jpg: No such file or directory");
  EXPECT_FALSE(std::filesystem::exists("/nonexistent-dir/x.jpg"));

  // The keep-alive goes out every second, to the current station.
  ctrl_->SetStationID(4);
  // One second on the manual clock sends the keep-alive (command 2); it carries station 4, changed
  // after Start.
  loop_.advance(1000ms);
  EXPECT_EQ(relayReceive(), (Bytes{2, 0, 4, 2, 0, 0, 0, 0}));

  ctrl_->Stop();
  // Stop sends the logout, command 3, with the same station and channel.
  EXPECT_EQ(relayReceive(), (Bytes{3, 0, 4, 2, 0, 0, 0, 0}));
  EXPECT_FALSE(ctrl_->mediaSink().isOpen());
  EXPECT_FALSE(video->isVisible());  // the control is black again
  // After Stop nothing is shown, so CatchImage returns 0 and writes no file.
  EXPECT_EQ(ctrl_->CatchImage(file.string() + ".after"), 0);
  EXPECT_FALSE(std::filesystem::exists(file.string() + ".after"));
  std::filesystem::remove(file);

  // Start again: slots and queue reset, a new login, and the picture comes back
  // with the next video header.
  ctrl_->Start();
  EXPECT_EQ(relayReceive(), (Bytes{1, 0, 4, 2, 0, 0, 0, 0}));
  sendHeaders(176, 144);
  // Frame number 10 after the restart is still presented once its header has arrived.
  sendFrame(10, frames[0]);
  waitUntilRead();
  loop_.pump();
  ASSERT_TRUE(timer_->fire());
  loop_.pump();
  EXPECT_EQ(video->framesPresented(), 1);
}

// The picture keeps its aspect ratio in a control of another shape, goes
// stale (dimmed, "No signal since HH:MM:SS") two seconds after its last frame
// and is live again with the next.
TEST_F(GlimmetCtrlTest, PictureKeepsItsAspectGoesStaleWithoutFramesAndLiveAgain) {
  // Four frames: three shown now, the fourth kept to bring the picture back from stale.
  const auto frames = media::testing::encodeTestFrames(176, 144, 4, 10);
  ASSERT_EQ(frames.size(), 4u);
  ctrl_->Start();
  ASSERT_EQ(relayReceive().size(), 8u);
  sendHeaders(176, 144);
  for (uint32_t n = 0; n < 3; ++n) sendFrame(n, frames[n]);
  waitUntilRead();
  loop_.pump();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(timer_->fire());
    loop_.pump();
  }
  media::VideoWidget* video = ctrl_->videoWidget();
  ASSERT_EQ(video->framesPresented(), 3);

  ctrl_->resize(400, 150);
  EXPECT_EQ(video->geometry(), QRect(0, 0, 400, 150));
  const QRect picture = video->pictureRect();
  EXPECT_EQ(picture.height(), 150);
  // Worked: 176 x 150 / 144 = 183.3, so about 183 wide, and left = (400 - 183) / 2 = 108.
  EXPECT_NEAR(picture.width(), 183, 1);  // 176 x 144 scaled to a height of 150
  EXPECT_NEAR(picture.left(), (400 - picture.width()) / 2, 1);
  // Fifteen pixels into the picture at mid-height, inside its red part.
  const QPoint redSpot(picture.left() + 15, 75);
  QImage shown = video->grab().toImage();
  // Outside the picture, at x 5 and x 394, the widget is black.
  EXPECT_EQ(shown.pixelColor(5, 75), QColor(Qt::black));  // the bars
  EXPECT_EQ(shown.pixelColor(394, 75), QColor(Qt::black));
  const int liveRed = shown.pixelColor(redSpot).red();
  EXPECT_GT(liveRed, 180);
  EXPECT_FALSE(video->stale());

  // Not stale at 1.5 s after the last frame, stale at 2 s.
  loop_.advance(1500ms);
  EXPECT_FALSE(video->stale());
  loop_.advance(500ms);
  ASSERT_TRUE(video->stale());
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^No signal since \\d\\d:\\d\\d:\\d\\d$"))
                  .match(video->staleText())
                  .hasMatch())
      << video->staleText().toStdString();
  shown = video->grab().toImage();
  // Dimmed means the red at the same spot drops below half its live value.
  EXPECT_LT(shown.pixelColor(redSpot).red(), liveRed / 2) << "dimmed";

  sendFrame(3, frames[3]);
  waitUntilRead();
  loop_.pump();
  ASSERT_TRUE(timer_->fire());
  loop_.pump();
  EXPECT_FALSE(video->stale());
  // The two-second count restarts from the newest frame, so 0.5 s later the picture is still live.
  loop_.advance(500ms);
  EXPECT_FALSE(video->stale());
  EXPECT_GT(video->grab().toImage().pixelColor(redSpot).red(), 180);

  loop_.advance(2000ms);
  EXPECT_TRUE(video->stale());
  ctrl_->Stop();
  // Stop clears the stale state.
  EXPECT_FALSE(video->stale());
}

TEST_F(GlimmetCtrlTest, HiddenControlDecodesNothing) {
  const auto frames = media::testing::encodeTestFrames(176, 144, 1, 10);
  ctrl_->Start();
  ASSERT_EQ(relayReceive().size(), 8u);
  sendHeaders(176, 144);
  sendFrame(0, frames.at(0));
  waitUntilRead();
  loop_.pump();
  // Hidden before the tick, so the queued frame is not presented.
  ctrl_->hide();
  ASSERT_TRUE(timer_->fire());
  loop_.pump();
  EXPECT_EQ(ctrl_->videoWidget()->framesPresented(), 0);
  EXPECT_EQ(ctrl_->CatchImage("/nonexistent-dir/x.jpg"), 0);  // nothing shown yet
}

TEST_F(GlimmetCtrlTest, DestroyingTheWindowWhileRunningLogsOut) {
  ctrl_->Start();
  ASSERT_EQ(relayReceive().size(), 8u);
  // Tearing down the window of a running control logs out (command 3) and stops the client.
  ctrl_->destroyWindow();
  const Bytes logout = relayReceive();
  ASSERT_EQ(logout.size(), 8u);
  EXPECT_EQ(logout[0], 3);
  EXPECT_FALSE(ctrl_->streamClient().running());
}

}  // namespace
}  // namespace stationhub::viewer

int main(int argc, char** argv) {
  // Set before QApplication is built, since it picks its platform when it is constructed.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
