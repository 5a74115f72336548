// The main window driven as an operator would, over a whole relay core whose
// link controls are fakes and whose timers fire when the test says (the
// manual window thread), on Qt's offscreen platform.
#include "tools/stationhub/CStationhubDlg.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QGroupBox>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <fstream>
#include <memory>

#include "platform/ManualEventLoop.h"
#include "platform/MessageBox.h"
#include "tests/relay/RelayTestSupport.h"
#include "tests/relay/WindowTestSupport.h"
#include "tools/stationhub/StationhubTray.h"

namespace stationhub::relay::testing {
namespace {

using namespace std::chrono_literals;
using W = CStationhubDlg;

// The stations of the settings file each test starts from.
const StationSettings kStations[4] = {
    {"127.1.33.2", 1, 1, 5, 2, 1, {1, 0, 1, 0}},
    {"cam-one.example", 0, 4, 20, 5, 0, {0, 1, 0, 1}},
    {"127.1.33.4", 1, 0, 0, 0, 0, {0, 0, 0, 1}},
    {"127.1.33.5", 1, 5, 25, 3, 1, {1, 1, 1, 1}},
};

// The controls that follow both a station's Used flag and the running state, checked as a group by
// stationControlsAre. Used itself is left out because it stays enabled while stopped even for an
// unused station. RUN, STOP, Exit and the tabs follow the running state alone.
const char* const kStationControls[] = {
    W::kAddressName,      W::kNtscName,        W::kPalName,         W::kIFrameName,
    W::kQuantizationName, W::kFrameRateName,   W::kChannelNames[0], W::kChannelNames[1],
    W::kChannelNames[2],  W::kChannelNames[3], W::kTestName,        W::kRebootName};

// Each test calls startWindow itself, so it can choose whether a tray is available. Until then
// window_, relay_ and driver_ are null, which TearDown allows for.
class StationhubWindowTest : public ::testing::Test {
 protected:
  void startWindow(bool trayAvailable = false) {
    // Writes kStations to the settings file before the relay is built from that path, so every
    // test starts from the same four stations. The 1 ms poller and link steps let waitFor see
    // supervisor changes quickly.
    SettingsRecords records;
    for (int s = 0; s < 4; ++s) records[s] = kStations[s];
    // An ASSERT failing inside this helper returns from startWindow only; the test that called it
    // goes on and fails on its own later checks.
    ASSERT_TRUE(writeSettingsFile(dir_.file("Stationhub.cfg"), records));
    RelayOptions options;
    options.configPath = dir_.file("Stationhub.cfg");
    options.logPath = dir_.file("Stationhub.log");
    options.bindAddress = "127.1.33.1";
    options.relayPort = 0;
    options.uplinkBasePort = 0;
    options.timing.pollerStep = 1ms;
    options.timing.linkStep = 1ms;
    relay_ = std::make_unique<RelayServer>(loop_, options);
    // The relay keeps the addresses of the fakes. controls_ is declared before relay_, so it is
    // destroyed after it. The window gets an array of null link widgets because the fakes are not
    // widgets.
    for (int s = 0; s < kLinkedStations; ++s) relay_->attachStation(s, &controls_[s]);
    window_ = std::make_unique<CStationhubDlg>(*relay_, std::array<QWidget*, kLinkedStations>{},
                                               trayAvailable);
    // start() presses RUN, as WhileRunningOnlyTabsAndStopAreEnabled checks. processEvents then
    // delivers the events queued while building and starting the window, before a test looks at
    // its widgets.
    ASSERT_TRUE(window_->start());
    driver_ = std::make_unique<WindowDriver>(*window_);
    QApplication::processEvents();
  }

  void TearDown() override {
    // stopAndExit comes first, so the relay is stopped and the settings written while the window
    // still exists. The window is destroyed before relay_ because it was built over a reference to
    // it.
    if (window_) window_->stopAndExit();
    window_.reset();
    relay_.reset();
  }

  WindowDriver& ui() { return *driver_; }
  // find is dereferenced without a check, so name must be the object name of a widget in the
  // window.
  bool enabled(const char* name) { return ui().find(name)->isEnabled(); }
  // Every station control enabled (true) or every one disabled (false).
  bool stationControlsAre(bool on) {
    for (const char* name : kStationControls)
      if (enabled(name) != on) return false;
    return true;
  }
  bool running() { return relay_->supervisor().isRunning(); }
  std::vector<std::string> log() { return readLines(dir_.file("Stationhub.log")); }
  // Matches a whole message after the first 20 characters of a log line; the size check skips
  // lines too short to hold one.
  bool logged(const std::string& line) {
    for (const auto& l : log())
      if (l.size() > 20 && l.substr(20) == line) return true;
    return false;
  }

  // What the window shows for a station, in the settings record's terms.
  StationSettings shown() {
    StationSettings s;
    // snprintf copies at most sizeof(address) - 1 characters and always ends with a NUL, so an
    // over-long edit is cut rather than overrunning the record.
    const QByteArray address = ui().address()->text().toLatin1();
    std::snprintf(s.address, sizeof(s.address), "%s", address.constData());
    s.used = ui().button(W::kUsedName)->isChecked();
    s.iFramePosition = ui().combo(W::kIFrameName)->currentIndex();
    s.quantizationPosition = ui().combo(W::kQuantizationName)->currentIndex();
    s.frameRatePosition = ui().combo(W::kFrameRateName)->currentIndex();
    // Only PAL sets videoMode (1 for PAL, 0 otherwise), so the next check makes sure exactly one
    // of the two radio buttons is checked.
    s.videoMode = ui().button(W::kPalName)->isChecked() ? 1 : 0;
    EXPECT_NE(ui().button(W::kPalName)->isChecked(), ui().button(W::kNtscName)->isChecked());
    for (int n = 0; n < 4; ++n) s.channelEnable[n] = ui().button(W::kChannelNames[n])->isChecked();
    return s;
  }

  TempDir dir_;
  platform::ManualEventLoop loop_;
  FakeStationControl controls_[kLinkedStations];
  std::unique_ptr<RelayServer> relay_;
  std::unique_ptr<CStationhubDlg> window_;
  std::unique_ptr<WindowDriver> driver_;
};

TEST_F(StationhubWindowTest, BuildsTheTemplateWithItsTextsListsAndPlaces) {
  startWindow();
  EXPECT_EQ(window_->windowTitle(), "Stationhub");
  EXPECT_FALSE(window_->windowIcon().isNull());
  // Sizes and places are given in dialog units and converted to pixels through the window's own
  // DialogUnits, so these expectations follow whatever scale the window computed.
  const DialogUnits& u = window_->units();
  EXPECT_EQ(window_->size(), QSize(u.x(275), u.y(191)));

  ASSERT_EQ(ui().tabBar()->count(), 4);
  for (int s = 0; s < 4; ++s) EXPECT_EQ(ui().tabBar()->tabText(s), QString("Station %1").arg(s));

  QComboBox* quantization = ui().combo(W::kQuantizationName);
  ASSERT_EQ(quantization->count(), 26);
  // Entry i reads i + 4: quantization position 0 shows "4" and position 25, the last, shows "29".
  for (int i = 0; i < 26; ++i) EXPECT_EQ(quantization->itemText(i), QString::number(i + 4));
  const QStringList iFrames = {" 8", " 16", " 32", " 64", " 128", " 256"};
  QComboBox* iFrame = ui().combo(W::kIFrameName);
  ASSERT_EQ(iFrame->count(), 6);
  // I-frame entries double from 8 with a leading space, entry i being 8 << i: position 3 shows "
  // 64".
  for (int i = 0; i < 6; ++i) EXPECT_EQ(iFrame->itemText(i), iFrames[i]);
  const QStringList rates = {
      "30 (NTSC) , 25 (PAL) frame/sec",        "15 (NTSC) , 12.5 (PAL) frame/sec",
      "7.5 (NTSC) , 6.25 (PAL) frame/sec",     "3.75 (NTSC) , 3.125 (PAL) frame/sec",
      "1.875 (NTSC) , 1.5625 (PAL) frame/sec", "0.9375 (NTSC) , 0.78125 (PAL) frame/sec"};
  QComboBox* frameRate = ui().combo(W::kFrameRateName);
  ASSERT_EQ(frameRate->count(), 6);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(frameRate->itemText(i), rates[i]);

  // Texts and places (dialog units) of the buttons and boxes.
  struct Expected {
    const char* name;
    const char* text;
    QRect place;
  };
  const Expected buttons[] = {
      {W::kExitName, "Exit", u.rect(218, 57, 50, 20)},
      {W::kRunName, "RUN", u.rect(218, 7, 50, 20)},
      {W::kStopName, "STOP", u.rect(218, 32, 50, 20)},
      {W::kTestName, "Test", u.rect(129, 60, 29, 15)},
      {W::kRebootName, "Reboot", u.rect(167, 60, 29, 15)},
      {W::kUsedName, "Used", u.rect(27, 31, 47, 9)},
      {W::kNtscName, "NTSC", u.rect(71, 97, 43, 10)},
      {W::kPalName, "PAL", u.rect(119, 97, 43, 10)},
      {"ch0", "CH0", u.rect(26, 164, 30, 10)},
      {"ch1", "CH1", u.rect(72, 164, 30, 10)},
      {"ch2", "CH2", u.rect(118, 164, 30, 10)},
      {"ch3", "CH3", u.rect(164, 164, 30, 10)},
  };
  for (const Expected& e : buttons) {
    SCOPED_TRACE(e.name);
    EXPECT_EQ(ui().button(e.name)->text(), e.text);
    EXPECT_EQ(ui().button(e.name)->geometry(), e.place);
  }
  EXPECT_TRUE(static_cast<QPushButton*>(ui().button(W::kExitName))->isDefault());
  EXPECT_EQ(ui().address()->geometry(), u.rect(23, 60, 96, 13));
  EXPECT_EQ(ui().find(W::kTabsName)->geometry(), u.rect(7, 7, 203, 177));
  // The three lamps share one place; litLamp tells which of them is showing.
  for (const char* lamp : {W::kLampNotReadyName, W::kLampReadyName, W::kLampLinkedName})
    EXPECT_EQ(ui().find(lamp)->geometry(), u.rect(181, 25, 20, 20));
  EXPECT_EQ(ui().combo(W::kFrameRateName)->geometry().topLeft(), u.rect(70, 113, 0, 0).topLeft());

  QStringList labels;
  for (const QLabel* label : window_->findChildren<QLabel*>()) labels << label->text();
  for (const char* text :
       {"STATUS:", "Video Mode:", "Frame Rate:", "Quantization:", "I-Frame Interval:"})
    EXPECT_TRUE(labels.contains(text)) << text;
  QStringList groups;
  for (const QGroupBox* group : window_->findChildren<QGroupBox*>()) groups << group->title();
  EXPECT_EQ(groups, (QStringList{"IP Address", "Configurations", "Channel Enable/Disable"}));
}

TEST_F(StationhubWindowTest, TabClicksShowEachStationsSettings) {
  startWindow();
  EXPECT_EQ(window_->selectedStation(), 0);
  EXPECT_EQ(shown(), kStations[0]) << "station 0 is shown at start";
  // Visits tabs out of order, so each switch leaves a different station behind. For station 1,
  // quantization position 20 shows "24" and I-frame position 4 shows " 128" (8 << 4).
  for (int s : {1, 3, 0, 2}) {
    SCOPED_TRACE(s);
    ui().clickTab(s);
    EXPECT_EQ(window_->selectedStation(), s);
    EXPECT_EQ(shown(), kStations[s]);
    EXPECT_EQ(ui().combo(W::kQuantizationName)->currentText(),
              QString::number(kStations[s].quantizationPosition + 4));
    EXPECT_EQ(ui().combo(W::kIFrameName)->currentText(),
              QString(" %1").arg(8 << kStations[s].iFramePosition));
  }
}

TEST_F(StationhubWindowTest, WhileRunningOnlyTabsAndStopAreEnabled) {
  startWindow();
  ASSERT_TRUE(running()) << "the window presses RUN at start";
  auto expectRunning = [&] {
    EXPECT_TRUE(enabled(W::kStopName));
    EXPECT_TRUE(enabled(W::kTabsName));
    EXPECT_FALSE(enabled(W::kUsedName));
    EXPECT_FALSE(enabled(W::kRunName));
    EXPECT_FALSE(enabled(W::kExitName));
    EXPECT_FALSE(window_->tray().exitAction().isEnabled());
    EXPECT_TRUE(stationControlsAre(false));
  };
  for (int s : {0, 1, 2, 3}) {
    SCOPED_TRACE(s);
    ui().clickTab(s);
    EXPECT_EQ(shown(), kStations[s]);
    expectRunning();
  }
  // Exit does nothing while running, whichever way it is asked for.
  ui().click(W::kExitName);
  // Both ways of asking to exit are tried; neither stops the relay nor logs the exit line.
  window_->tray().exitAction().trigger();
  EXPECT_TRUE(running());
  EXPECT_FALSE(logged("+Program Exit!!"));

  ui().click(W::kStopName);
  EXPECT_FALSE(running());
  EXPECT_TRUE(logged("+-----Stop Running!!"));
  for (int s : {3, 1, 0}) {
    SCOPED_TRACE(s);
    ui().clickTab(s);
    EXPECT_FALSE(enabled(W::kStopName));
    EXPECT_TRUE(enabled(W::kUsedName));
    EXPECT_TRUE(enabled(W::kRunName));
    EXPECT_TRUE(enabled(W::kExitName));
    EXPECT_TRUE(window_->tray().exitAction().isEnabled());
    // After STOP, station controls are enabled only where used is set. Stations 3 and 0 have used
    // 1 and station 1 has used 0, so station 1's controls stay disabled.
    EXPECT_TRUE(stationControlsAre(kStations[s].used != 0)) << "only a used station is editable";
  }

  ui().click(W::kRunName);
  EXPECT_TRUE(running());
  expectRunning();
}

TEST_F(StationhubWindowTest, EditsChangeTheShownStationAndReachTheSettingsFileAtExit) {
  startWindow();
  ui().click(W::kStopName);
  ui().clickTab(2);
  ui().typeAddress("127.1.33.9");
  ui().click(W::kPalName);
  ui().click("ch0");
  ui().click("ch3");
  QTest::keyClick(ui().combo(W::kFrameRateName), Qt::Key_Down);
  QTest::keyClick(ui().combo(W::kFrameRateName), Qt::Key_Down);
  QTest::keyClick(ui().combo(W::kQuantizationName), Qt::Key_End);
  QTest::keyClick(ui().combo(W::kIFrameName), Qt::Key_Down);

  // Traced from station 2's record (used 1, I-frame 0, quantization 0, frame rate 0, video 0,
  // channels 0 0 0 1). PAL gives video 1, and CH0 and CH3 toggle the channels to 1 0 0 0. Two Down
  // presses move frame rate to 2, End moves quantization to its last position 25, and one Down
  // moves I-frame to 1.
  const StationSettings edited{"127.1.33.9", 1, 1, 25, 2, 1, {1, 0, 0, 0}};
  // Edits reach the relay's settings at once, before any save, and only for the shown station.
  EXPECT_EQ(relay_->settings().get(2), edited);
  for (int s : {0, 1, 3}) EXPECT_EQ(relay_->settings().get(s), kStations[s]) << s;

  ui().clickTab(0);
  EXPECT_EQ(shown(), kStations[0]);
  ui().clickTab(2);
  EXPECT_EQ(shown(), edited);

  // The other way round on station 0: NTSC, a channel off, the first entries.
  ui().clickTab(0);
  ui().click(W::kNtscName);
  ui().click("ch2");
  QTest::keyClick(ui().combo(W::kFrameRateName), Qt::Key_Home);
  QTest::keyClick(ui().combo(W::kIFrameName), Qt::Key_Home);
  QTest::keyClick(ui().combo(W::kQuantizationName), Qt::Key_Up);
  // Station 0 from (1, 1, 5, 2, 1, channels 1 0 1 0): NTSC gives video 0 and CH2 turns channel 2
  // off. Home puts frame rate and I-frame at 0, and Up takes quantization from 5 to 4.
  const StationSettings edited0{"127.1.33.2", 1, 0, 4, 0, 0, {1, 0, 0, 0}};
  EXPECT_EQ(relay_->settings().get(0), edited0);

  ui().click(W::kExitName);
  EXPECT_TRUE(logged("+Program Exit!!"));
  const auto lines = readLines(dir_.file("Stationhub.cfg"));
  ASSERT_EQ(lines.size(), 33u);
  EXPECT_EQ(lines[0], "127.1.33.2");
  EXPECT_EQ(lines[1], "1 0 4 0 0 1 0 0 0");
  EXPECT_EQ(lines[4], "127.1.33.9");
  EXPECT_EQ(lines[5], "1 1 25 2 1 1 0 0 0");
  EXPECT_EQ(lines[2], "cam-one.example");
  EXPECT_EQ(lines[3], "0 4 20 5 0 0 1 0 1");
}

TEST_F(StationhubWindowTest, KeyboardTabChangeShowsTheNewStationBeforeAnyEdit) {
  startWindow();
  ui().click(W::kStopName);
  ui().clickTab(2);
  ui().tabBar()->setFocus();
  // Right moves from station 2 to 3. The controls must already show station 3 before anything is
  // typed; the checks below then show the edits going to station 3 and station 2 left as it was.
  QTest::keyClick(ui().tabBar(), Qt::Key_Right);
  ASSERT_EQ(window_->selectedStation(), 3);
  EXPECT_EQ(shown(), kStations[3]) << "the controls show the station the keyboard selected";
  ui().typeAddress("127.1.33.7");
  ui().click("ch1");
  EXPECT_STREQ(relay_->settings().get(3).address, "127.1.33.7");
  EXPECT_EQ(relay_->settings().get(3).channelEnable[1], 0);
  EXPECT_EQ(relay_->settings().get(2), kStations[2]) << "the station left behind is unchanged";

  // Back by keyboard to an unused station: its controls are disabled.
  QTest::keyClick(ui().tabBar(), Qt::Key_Left);
  // Two Left presses go from station 3 to 1, whose used is 0.
  QTest::keyClick(ui().tabBar(), Qt::Key_Left);
  ASSERT_EQ(window_->selectedStation(), 1);
  EXPECT_EQ(shown(), kStations[1]);
  EXPECT_TRUE(stationControlsAre(false));
}

TEST_F(StationhubWindowTest, UsedDisablesAndEnablesTheStationControlsAtOnce) {
  startWindow();
  ui().click(W::kStopName);
  ASSERT_TRUE(stationControlsAre(true));
  // Station 0 starts used. Each click flips the stored used flag and the controls' enabled state
  // in the same step, with no tab change or tick needed.
  ui().click(W::kUsedName);
  EXPECT_TRUE(stationControlsAre(false));
  EXPECT_EQ(relay_->settings().get(0).used, 0);
  ui().click(W::kUsedName);
  EXPECT_TRUE(stationControlsAre(true));
  EXPECT_EQ(relay_->settings().get(0).used, 1);

  ui().clickTab(1);
  ASSERT_TRUE(stationControlsAre(false));
  // Station 1 starts unused, so its controls start disabled and one click of Used enables them.
  ui().click(W::kUsedName);
  EXPECT_TRUE(stationControlsAre(true));
  EXPECT_EQ(relay_->settings().get(1).used, 1);
}

TEST_F(StationhubWindowTest, AddressKeepsTwentyNineCharactersAndTheFileReadable) {
  startWindow();
  ui().click(W::kStopName);
  const QString forty = "abcdefghij0123456789abcdefghij0123456789";
  // Forty characters are typed and twenty-nine kept; the edit and the record hold the same 29.
  ui().typeAddress(forty);
  EXPECT_EQ(ui().address()->text(), forty.left(29));
  EXPECT_STREQ(relay_->settings().get(0).address, "abcdefghij0123456789abcdefghi");

  // Taken as plain text: format directives are just characters.
  ui().typeAddress("%s%n%d");
  EXPECT_STREQ(relay_->settings().get(0).address, "%s%n%d");

  // A space would split the address in the settings file: it is not taken.
  ui().typeAddress("my cam.example");
  // The space is dropped as it is typed, so the rest of the text is kept as one address.
  EXPECT_EQ(ui().address()->text(), "mycam.example");
  EXPECT_STREQ(relay_->settings().get(0).address, "mycam.example");

  // An emptied edit stands for no server rather than an empty line.
  ui().typeAddress("");
  EXPECT_EQ(ui().address()->text(), "");
  EXPECT_STREQ(relay_->settings().get(0).address, "0.0.0.0");

  ui().click(W::kExitName);
  SettingsRecords read;
  ASSERT_TRUE(readSettingsFile(dir_.file("Stationhub.cfg"), read));
  StationSettings expected0 = kStations[0];
  std::snprintf(expected0.address, sizeof(expected0.address), "0.0.0.0");
  EXPECT_EQ(read[0], expected0);
  for (int s = 1; s < 4; ++s) EXPECT_EQ(read[s], kStations[s]) << s;
}

TEST_F(StationhubWindowTest, LampsFollowTheSelectedStationAtEachTick) {
  startWindow();
  // Station 0 links; station 3 answers but refuses the link; station 2 is silent.
  controls_[0].ready = true;
  controls_[3].ready = true;
  // With linkResult 7, station 3 is waited for only as far as ready. Station 2 keeps its fake's
  // defaults and does not answer.
  controls_[3].linkResult = 7;
  ASSERT_TRUE(waitFor([&] { return relay_->supervisor().linked(0); }));
  ASSERT_TRUE(waitFor([&] { return relay_->supervisor().ready(3); }));
  // The lamp is set only when the lamp timer fires, so each tick is asserted to have fired before
  // the lamp is read.
  ASSERT_TRUE(loop_.fireTimer(kLampTimer));
  EXPECT_EQ(ui().litLamp(), W::kLampLinkedName);
  for (auto [station, lamp] : {std::pair{3, W::kLampReadyName}, std::pair{2, W::kLampNotReadyName},
                               std::pair{0, W::kLampLinkedName}}) {
    ui().clickTab(station);
    ASSERT_TRUE(loop_.fireTimer(kLampTimer));
    EXPECT_EQ(ui().litLamp(), lamp) << station;
  }

  // Station 2 comes up while shown: the next tick lights it.
  ui().clickTab(2);
  controls_[2].ready = true;
  ASSERT_TRUE(waitFor([&] { return relay_->supervisor().linked(2); }));
  // The station links between ticks, but the lamp keeps what the last tick showed.
  EXPECT_EQ(ui().litLamp(), W::kLampNotReadyName) << "nothing changes between ticks";
  ASSERT_TRUE(loop_.fireTimer(kLampTimer));
  EXPECT_EQ(ui().litLamp(), W::kLampLinkedName);

  // Its server goes down and stops answering: black at the next tick.
  controls_[2].ready = false;
  controls_[2].linkResult = 1;
  // Setting ready to false and link result 1 first keeps station 2 from coming back before the
  // tick; onServerDown then drops the link.
  relay_->onServerDown(2);
  ASSERT_TRUE(waitFor([&] { return !relay_->supervisor().ready(2); }));
  ASSERT_TRUE(loop_.fireTimer(kLampTimer));
  EXPECT_EQ(ui().litLamp(), W::kLampNotReadyName);
}

TEST_F(StationhubWindowTest, TestAndRebootShowTheirMessagesForTheShownStation) {
  startWindow();
  ui().click(W::kStopName);
  platform::ScopedMessageCapture capture;
  controls_[0].ready = true;
  ui().click(W::kTestName);
  ui().clickTab(2);
  ui().click(W::kTestName);
  controls_[2].linkResult = 5;
  // Link result 5 leaves station 2 unable to link, and clear() empties its recorded calls, so
  // countOf counts only what Reboot does.
  controls_[2].clear();
  ui().click(W::kRebootName);
  EXPECT_EQ(controls_[2].countOf("ResetServer"), 0u) << "no reset without a link";
  ui().clickTab(3);
  // Station 3 links with its fake's defaults, so Reboot sends one ResetServer and reports OK.
  ui().click(W::kRebootName);
  EXPECT_EQ(controls_[3].countOf("ResetServer"), 1u);
  // Messages come in click order and name the shown station's address from kStations.
  EXPECT_EQ(capture.messages(), (std::vector<std::string>{
                                    "Vidara (IP:127.1.33.2) is Ready!",
                                    "Vidara (IP:127.1.33.4) is NOT Ready!",
                                    "Vidara (IP:127.1.33.4) Reboot FAILED!!",
                                    "Vidara (IP:127.1.33.5) Reboot OK!!",
                                }));
}

TEST_F(StationhubWindowTest, TrayStartsHiddenAndALeftClickShowsTheWindow) {
  startWindow(/*trayAvailable=*/true);
  QSystemTrayIcon& icon = window_->tray().icon();
  EXPECT_EQ(icon.toolTip(), "Stationhub [Halvorn Co., Ltd]");
  EXPECT_FALSE(icon.icon().isNull());
  ASSERT_NE(icon.contextMenu(), nullptr);
  QStringList entries;
  for (const QAction* action : icon.contextMenu()->actions())
    if (!action->isSeparator()) entries << action->text();
  EXPECT_EQ(entries, (QStringList{"Show", "Exit"}));

  EXPECT_FALSE(window_->isVisible());
  // With a tray, show() alone leaves the window hidden until a left click on the icon.
  window_->show();
  EXPECT_FALSE(window_->isVisible()) << "hidden until the operator opens it";
  emit icon.activated(QSystemTrayIcon::Context);
  EXPECT_FALSE(window_->isVisible()) << "the right button brings the menu only";

  emit icon.activated(QSystemTrayIcon::Trigger);
  EXPECT_TRUE(window_->isVisible());
  EXPECT_EQ(window_->selectedStation(), 0);

  window_->close();
  EXPECT_FALSE(window_->isVisible());
  EXPECT_TRUE(running()) << "closing hides; the relay keeps running";
  window_->tray().showAction().trigger();
  EXPECT_TRUE(window_->isVisible());
  QTest::keyClick(window_.get(), Qt::Key_Escape);
  EXPECT_FALSE(window_->isVisible());

  emit icon.activated(QSystemTrayIcon::Trigger);
  window_->setWindowState(Qt::WindowMinimized);
  // Minimising hides through events delivered later, so the test pumps until hidden instead of
  // reading the state at once; the next Trigger brings the window back unminimised.
  EXPECT_TRUE(pumpUntil([&] { return !window_->isVisible(); }, 2s)) << "minimising hides";
  EXPECT_TRUE(running());
  emit icon.activated(QSystemTrayIcon::Trigger);
  EXPECT_TRUE(window_->isVisible());
  EXPECT_FALSE(window_->isMinimized());

  ui().click(W::kStopName);
  // Exit from the tray is ignored while running, so STOP is clicked first.
  window_->tray().exitAction().trigger();
  EXPECT_TRUE(logged("+Program Exit!!"));
  EXPECT_FALSE(window_->isVisible());
}

TEST_F(StationhubWindowTest, WithoutANotificationAreaTheWindowShowsAtStartAndCloseMinimises) {
  startWindow(/*trayAvailable=*/false);
  EXPECT_TRUE(window_->isVisible());
  window_->close();
  // With no tray icon to bring the window back, close minimises it instead of hiding it, and the
  // relay keeps running.
  EXPECT_TRUE(window_->isVisible());
  EXPECT_TRUE(window_->isMinimized()) << "a hidden window could not be reached again";
  EXPECT_TRUE(running());
}

TEST_F(StationhubWindowTest, SignalEndStopsThenExitsAndWritesTheSettings) {
  startWindow();
  ui().click(W::kStopName);
  ui().typeAddress("127.1.33.8");
  ui().click(W::kRunName);
  // stopAndExit while running does STOP and then Exit. The exit line is last in the log, and the
  // address typed while stopped is written at Exit.
  window_->stopAndExit();
  EXPECT_FALSE(running());
  const auto lines = log();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.back().substr(20), "+Program Exit!!");
  EXPECT_TRUE(logged("+-----Stop Running!!"));
  EXPECT_EQ(readLines(dir_.file("Stationhub.cfg")).at(0), "127.1.33.8");
}

// Settings typed in the window reach the file when RUN is pressed, so a crash
// or a power cut during the run does not lose them.
TEST_F(StationhubWindowTest, EditsAreSavedWhenRunIsPressed) {
  startWindow();
  ui().click(W::kStopName);
  ui().clickTab(2);
  ui().typeAddress("127.1.33.7");
  ui().click("ch2");
  EXPECT_EQ(readLines(dir_.file("Stationhub.cfg")).at(4), "127.1.33.4") << "not before RUN";
  ui().click(W::kRunName);
  ASSERT_TRUE(running());
  const auto lines = readLines(dir_.file("Stationhub.cfg"));
  ASSERT_EQ(lines.size(), 33u);
  EXPECT_EQ(lines[4], "127.1.33.7");
  EXPECT_EQ(lines[5], "1 0 0 0 0 0 0 1 1");
  EXPECT_EQ(lines[0], "127.1.33.2");
}

}  // namespace
}  // namespace stationhub::relay::testing
