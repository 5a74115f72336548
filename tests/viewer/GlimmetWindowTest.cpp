// The glimmet program's window over a control on the manual window thread and
// a fake relay on a loopback socket.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "link/RelayProtocol.h"
#include "link/UdpEndpoint.h"
#include "platform/ManualEventLoop.h"
#include "platform/MessageBox.h"
#include "platform/PeriodicTimer.h"
#include "tests/support/FakeRelay.h"
#include "tests/support/Mpeg4TestStream.h"
#include "tools/glimmet/GlimmetWindow.h"
#include "viewer/CGlimmetCtrl.h"

namespace stationhub::tools {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

constexpr const char* kRelayHost = "127.5.1.7";

// Opens the fake relay on a loopback address and builds the control with a manual repeating timer
// and the manual event loop, so each test moves time and delivers events itself.
class GlimmetWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(relay_.open(kRelayHost));
    auto timer = std::make_unique<platform::ManualRepeatingTimer>();
    // The control takes ownership of the timer; timer_ keeps a plain pointer so tests can fire it,
    // and it stays valid only while the control lives.
    timer_ = timer.get();
    // The window takes the control as its child.
    ctrl_ = new viewer::CGlimmetCtrl(nullptr, &loop_, std::move(timer));
    ctrl_->createWindow();
    window_ = std::make_unique<GlimmetWindow>(*ctrl_);
    window_->resize(400, 500);
    window_->show();
  }
  // The stream client is stopped and the control's window destroyed while the parent window still
  // exists; the reset then releases the window, which holds the control as its child.
  void TearDown() override {
    ctrl_->Stop();
    ctrl_->destroyWindow();
    window_.reset();
  }

  Bytes relayReceive(std::chrono::milliseconds wait = 2000ms) { return relay_.receive(wait); }
  void send(const uint8_t* p, int size) { ASSERT_EQ(relay_.send(p, size), size); }
  // Datagrams arrive over a real socket, so the read count is polled for up to three seconds. The
  // final assert makes a stall fail here rather than later as a missing frame.
  void waitUntilRead() {
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (ctrl_->streamClient().datagramsRead() < relay_.sent() &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    ASSERT_EQ(ctrl_->streamClient().datagramsRead(), relay_.sent());
  }
  // The header, the pacing packet and whole frames, each played out.
  void sendPicture(const std::vector<media::testing::EncodedFrame>& frames) {
    // One buffer is reused for every packet, since each one is sent before the next is built.
    uint8_t buf[link::kMaxDatagram];
    const uint8_t header[5] = {176, 0, 144, 0, 1};
    send(buf, link::buildHeaderPacket(buf, sizeof(buf), link::kMediaVideo, header, 5));
    send(buf, link::buildPacingPacket(buf, sizeof(buf), 40));
    for (uint32_t n = 0; n < frames.size(); ++n) {
      link::DataPacketFields f;
      f.mediaFlag = link::kMediaVideo;
      f.frameNumber = n;
      // Fragment i carries the slice that starts at i * kFragmentSize, and fragmentPayloadSize
      // gives that slice's length, so the last one may be shorter.
      f.fragmentCount = static_cast<uint8_t>(link::fragmentCount(frames[n].data.size()));
      f.keyFlag = frames[n].key ? 1 : 0;
      for (int i = 0; i < f.fragmentCount; ++i) {
        f.fragmentIndex = static_cast<uint8_t>(i);
        send(buf, link::buildDataPacket(buf, sizeof(buf), f,
                                        frames[n].data.data() + i * link::kFragmentSize,
                                        link::fragmentPayloadSize(frames[n].data.size(), i)));
      }
    }
    // Everything must be read before pumping, so the control sees the header and all frames. One
    // timer fire plus one pump per frame then plays each frame out, and a failed fire means the
    // control's timer was not running.
    waitUntilRead();
    loop_.pump();
    for (size_t i = 0; i < frames.size(); ++i) {
      ASSERT_TRUE(timer_->fire());
      loop_.pump();
    }
  }
  void pressReturn(QWidget* field) {
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QCoreApplication::sendEvent(field, &press);
  }
  void fillFields(int station, int channel) {
    window_->relayField()->setText(kRelayHost);
    // The port comes from the fake relay, so the login reaches it.
    window_->portField()->setValue(relay_.port());
    window_->stationField()->setValue(station);
    window_->channelField()->setValue(channel);
  }

  platform::ManualEventLoop loop_;
  platform::ManualRepeatingTimer* timer_ = nullptr;
  viewer::CGlimmetCtrl* ctrl_ = nullptr;
  std::unique_ptr<GlimmetWindow> window_;
  stationhub::testing::FakeRelay relay_;
};

TEST_F(GlimmetWindowTest, StatusLineAndButtonsFollowTheViewer) {
  EXPECT_EQ(window_->statusText(), "Stopped");
  EXPECT_FALSE(window_->stopButton()->isEnabled());
  EXPECT_FALSE(window_->snapshotButton()->isEnabled());
  EXPECT_TRUE(window_->startButton()->isEnabled());

  // Return in a field starts, with every field: the port is one of them.
  fillFields(1, 2);
  pressReturn(window_->stationField());
  ASSERT_TRUE(ctrl_->streamClient().running());
  // The relay receives the eight-byte login for station 1 channel 2.
  EXPECT_EQ(relayReceive(), (Bytes{1, 0, 1, 2, 0, 0, 0, 0}));
  EXPECT_EQ(window_->statusText().toStdString(), std::string("Connecting to ") + kRelayHost + ":" +
                                                     std::to_string(relay_.port()) +
                                                     ", station 1 channel 2");
  EXPECT_TRUE(window_->stopButton()->isEnabled());
  EXPECT_TRUE(window_->snapshotButton()->isEnabled());

  sendPicture(media::testing::encodeTestFrames(176, 144, 3, 10));
  // Manual time: after the first second the status is Live with a rate, and a second with no
  // frames in between turns it to "No signal since".
  loop_.advance(1000ms);
  window_->refresh();
  EXPECT_TRUE(window_->statusText().startsWith("Live: station 1 channel 2, "))
      << window_->statusText().toStdString();
  EXPECT_TRUE(window_->statusText().endsWith(" frames/s"));
  loop_.advance(1000ms);
  window_->refresh();
  EXPECT_TRUE(window_->statusText().startsWith("No signal since "))
      << window_->statusText().toStdString();
  EXPECT_TRUE(window_->statusText().endsWith(" on station 1 channel 2"));
  // Drains the keep-alives sent during the advances, so the receives below see only logins and
  // logouts.
  while (!relayReceive(50ms).empty()) {
  }  // the keep-alives

  // Start with the same fields: nothing. With another channel: a logout from
  // the old stream and a login to the new one.
  window_->startButton()->click();
  // Starting again with unchanged fields sends nothing within the 100 ms allowed.
  EXPECT_TRUE(relayReceive(100ms).empty());
  window_->channelField()->setValue(3);
  window_->startButton()->click();
  // The order matters: the logout for channel 2 comes before the login for channel 3.
  EXPECT_EQ(relayReceive(), (Bytes{3, 0, 1, 2, 0, 0, 0, 0}));
  EXPECT_EQ(relayReceive(), (Bytes{1, 0, 1, 3, 0, 0, 0, 0}));
  EXPECT_TRUE(window_->statusText().startsWith("Connecting to "));
  EXPECT_TRUE(window_->statusText().endsWith("station 1 channel 3"));

  window_->stopButton()->click();
  // Stop sends the logout for the channel now in use, channel 3.
  EXPECT_EQ(relayReceive(), (Bytes{3, 0, 1, 3, 0, 0, 0, 0}));
  EXPECT_EQ(window_->statusText(), "Stopped");
  EXPECT_FALSE(window_->stopButton()->isEnabled());
  EXPECT_FALSE(window_->snapshotButton()->isEnabled());
}

// A relay that never answers: after the login is sent again the status says
// that a channel the relay does not send looks just like this.
TEST_F(GlimmetWindowTest, StatusSaysThatAChannelTheRelayDoesNotSendMayBeWhyNothingCame) {
  fillFields(2, 3);
  pressReturn(window_->stationField());
  ASSERT_TRUE(ctrl_->streamClient().running());
  // Advances at most twelve seconds of manual time and stops at the first relogin; "login sent 2
  // times" below is the first login plus that relogin.
  for (int i = 0; i < 12 && ctrl_->streamClient().relogins() == 0; ++i) loop_.advance(1000ms);
  ASSERT_GE(ctrl_->streamClient().relogins(), 1);
  window_->refresh();
  const std::string status = window_->statusText().toStdString();
  EXPECT_NE(status.find("station 2 channel 3 (no answer yet: login sent 2 times; the relay may "
                        "not send this channel: disabled, or its station unused)"),
            std::string::npos)
      << status;
}

// The title names what is shown; F, or a double click on the picture, shows
// the picture alone on the whole screen, and Escape leaves it; an F typed
// into a field is a letter of the field.
TEST_F(GlimmetWindowTest, TitleNamesTheStreamAndFOrADoubleClickShowsThePictureAlone) {
  EXPECT_EQ(window_->windowTitle(), "Glimmet");
  fillFields(1, 2);
  pressReturn(window_->stationField());
  EXPECT_EQ(window_->windowTitle().toStdString(),
            std::string("Glimmet: station 1 channel 2 (") + kRelayHost + ")");
  window_->show();
  auto press = [](QWidget* to, Qt::Key key, const QString& text = {}) {
    QKeyEvent event(QEvent::KeyPress, key, Qt::NoModifier, text);
    QCoreApplication::sendEvent(to, &event);
  };
  // The key goes to the window itself, not to a field, so it toggles full screen.
  press(window_.get(), Qt::Key_F, QStringLiteral("f"));
  EXPECT_TRUE(window_->fullScreen());
  EXPECT_TRUE(window_->isFullScreen());
  // Visibility is checked relative to the window, because full screen hides the fields while the
  // window itself stays shown.
  EXPECT_FALSE(window_->relayField()->isVisibleTo(window_.get()));
  press(window_.get(), Qt::Key_Escape);
  EXPECT_FALSE(window_->fullScreen());
  EXPECT_FALSE(window_->isFullScreen());
  EXPECT_TRUE(window_->relayField()->isVisibleTo(window_.get()));

  QMouseEvent twice(QEvent::MouseButtonDblClick, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton,
                    Qt::LeftButton, Qt::NoModifier);
  // The double click goes to the control, which shows the picture; a second one leaves full
  // screen.
  QCoreApplication::sendEvent(ctrl_, &twice);
  EXPECT_TRUE(window_->fullScreen());
  QCoreApplication::sendEvent(ctrl_, &twice);
  EXPECT_FALSE(window_->fullScreen());

  const QString before = window_->relayField()->text();
  // Sent to a field, the same key becomes part of the text and full screen stays off.
  press(window_->relayField(), Qt::Key_F, QStringLiteral("f"));
  EXPECT_FALSE(window_->fullScreen());
  EXPECT_EQ(window_->relayField()->text(), before + "f");

  window_->stopButton()->click();
  EXPECT_EQ(window_->windowTitle(), "Glimmet");
}

TEST_F(GlimmetWindowTest, StatusSaysWhenTheRelayAddressDoesNotResolve) {
  // Message boxes are captured and counted instead of shown.
  platform::ScopedMessageCapture messages;
  // An empty relay name still starts the client, and the status reports the failed resolve.
  window_->relayField()->setText("");
  pressReturn(window_->relayField());
  ASSERT_TRUE(ctrl_->streamClient().running());
  EXPECT_EQ(window_->statusText(), "Cannot resolve the relay address \"\"");
  loop_.advance(3000ms);
  // The count is still one after three seconds of manual time.
  EXPECT_EQ(messages.count(), 1u);
}

TEST_F(GlimmetWindowTest, SnapshotConfirmsTheFileOrShowsWhyNot) {
  platform::ScopedMessageCapture messages;
  fillFields(0, 0);
  window_->startButton()->click();
  ASSERT_EQ(relayReceive().size(), 8u);
  // Before any picture the reason is the missing picture, even with a path that cannot be written.
  // The note has no final period, while the message box text has one.
  EXPECT_FALSE(window_->snapshotTo("/nonexistent-dir/x.jpg"));
  EXPECT_EQ(window_->noteText(), "Snapshot not taken: no picture on display");
  EXPECT_EQ(messages.messages(),
            (std::vector<std::string>{"Snapshot not taken: no picture on display."}));

  sendPicture(media::testing::encodeTestFrames(176, 144, 1, 10));
  // Once a picture is shown, the same path fails on the write, with the system's error text and a
  // second message.
  EXPECT_FALSE(window_->snapshotTo("/nonexistent-dir/x.jpg"));
  EXPECT_EQ(window_->noteText(),
            "Snapshot not taken: cannot write /nonexistent-dir/x.jpg: No such file or directory");
  EXPECT_EQ(messages.count(), 2u);

  const auto file = std::filesystem::temp_directory_path() /
                    ("glimmet_window_test_" + std::to_string(::getpid()) + ".jpg");
  EXPECT_TRUE(window_->snapshotTo(QString::fromStdString(file.string())));
  EXPECT_EQ(window_->noteText().toStdString(), "Snapshot saved: " + file.string());
  EXPECT_TRUE(std::filesystem::exists(file));
  // A saved snapshot updates the note but raises no message, so the count stays at two.
  EXPECT_EQ(messages.count(), 2u);
  std::filesystem::remove(file);
}

}  // namespace
}  // namespace stationhub::tools
