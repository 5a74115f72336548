// The main window over the real link controls (the Vidara module beside the
// test program) and a video server played by vidara-sim on loopback, on the Qt
// event loop, as the program runs it.
#include <gtest/gtest.h>

#include <QSystemTrayIcon>
#include <memory>

#include "devicemodule/VSLinkCtrlInterface.h"
#include "platform/MessageBox.h"
#include "platform/control/ModuleLoader.h"
#include "platform/qt/QtEventLoop.h"
#include "tests/relay/RelayTestSupport.h"
#include "tests/relay/WindowTestSupport.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FreePorts.h"
#include "tests/support/StationConfig.h"
#include "tools/stationhub/CStationhubDlg.h"
#include "tools/stationhub/ControlStation.h"
#include "tools/stationhub/StationhubTray.h"

namespace stationhub::relay::testing {
namespace {

using namespace std::chrono_literals;
using W = CStationhubDlg;
using Clock = std::chrono::steady_clock;

constexpr const char* kServerIp = "127.0.0.2";
constexpr const char* kRelayIp = "127.1.34.1";
constexpr const char* kClientIp = "127.1.34.10";
constexpr int kLogin = 1;

// Eight consecutive UDP ports free on every address, for the station links.
int freeLocalPortBase() {
  const int base = stationhub::testing::freePorts("0.0.0.0", 8);
  return base > 0 ? base : 0;
}

class StationhubWindowSimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Station 0: used, NTSC, channel 0.
    stationhub::testing::writeStationConfig(dir_.file("Stationhub.cfg"),
                                            {{kServerIp, "1 2 3 0 0 1 0 0 0"}});
    sim_ = std::make_unique<stationhub::testing::ChildProcess>(
        std::vector<std::string>{STATIONHUB_VIDARA_SIM, "--bind", kServerIp, "--header-period",
                                 "0.5"},
        std::filesystem::path(dir_.file("sim.out")));
    ASSERT_TRUE(waitFor(
        [&] { return readFile(dir_.file("sim.out")).find("listening") != std::string::npos; }, 5s))
        << readFile(dir_.file("sim.out"));

    RelayOptions options;
    options.configPath = dir_.file("Stationhub.cfg");
    options.logPath = dir_.file("Stationhub.log");
    options.bindAddress = kRelayIp;
    options.relayPort = 0;
    options.uplinkBasePort = 0;
    options.localPortBase = freeLocalPortBase();
    ASSERT_NE(options.localPortBase, 0);
    options.timing.pollerStep = 10ms;
    options.timing.linkStep = 10ms;
    relay_ = std::make_unique<RelayServer>(loop_, options);

    control::ModuleLoader::CreateOptions create;
    create.eventLoop = &loop_;
    std::array<QWidget*, kLinkedStations> links{};
    for (int s = 0; s < kLinkedStations; ++s) {
      auto control = loader_.create(devicemodule::vslinkctrl::kClassId, create);
      ASSERT_NE(control, nullptr) << loader_.lastError();
      stations_[s] = std::make_unique<ControlStation>(s, std::move(control), *relay_);
      relay_->attachStation(s, stations_[s].get());
      links[s] = &stations_[s]->control();
    }
    window_ = std::make_unique<CStationhubDlg>(*relay_, links, /*trayAvailable=*/true);
    ASSERT_TRUE(window_->start());
    ui_ = std::make_unique<WindowDriver>(*window_);
  }

  void TearDown() override {
    if (window_) window_->stopAndExit();
    if (relay_) relay_->joinWorkers();
    window_.reset();
    for (auto& s : stations_) s.reset();
    relay_.reset();
  }

  bool linked() { return relay_->supervisor().linked(0); }
  std::string output() {
    return "\n--- log:\n" + readFile(dir_.file("Stationhub.log")) + "\n--- sim:\n" +
           readFile(dir_.file("sim.out"));
  }
  // Reads the client's packets for `span` while the window thread runs.
  int receiveFor(TestClient& client, std::chrono::milliseconds span) {
    int packets = 0;
    pumpUntil(
        [&] {
          while (!client.receive(0).empty()) ++packets;
          return false;
        },
        span);
    return packets;
  }

  TempDir dir_;
  std::unique_ptr<stationhub::testing::ChildProcess> sim_;
  platform::QtEventLoop loop_;
  control::ModuleLoader loader_;
  std::unique_ptr<RelayServer> relay_;
  std::array<std::unique_ptr<ControlStation>, kLinkedStations> stations_;
  std::unique_ptr<CStationhubDlg> window_;
  std::unique_ptr<WindowDriver> ui_;
};

TEST_F(StationhubWindowSimTest, LampsFollowALinkedServerAndTestFindsItReady) {
  emit window_->tray().icon().activated(QSystemTrayIcon::Trigger);
  ASSERT_TRUE(window_->isVisible());
  // The link controls are the window's, and hide themselves once drawn.
  EXPECT_TRUE(pumpUntil(
      [&] {
        for (auto& s : stations_)
          if (s->control().parentWidget() != window_.get() || !s->control().isHidden())
            return false;
        return true;
      },
      2s));

  ASSERT_TRUE(pumpUntil([&] { return linked(); }, 15s)) << output();
  EXPECT_TRUE(pumpUntil([&] { return ui_->litLamp() == W::kLampLinkedName; }, 400ms));
  ui_->clickTab(1);
  EXPECT_TRUE(pumpUntil([&] { return ui_->litLamp() == W::kLampNotReadyName; }, 400ms));
  ui_->clickTab(0);
  EXPECT_TRUE(pumpUntil([&] { return ui_->litLamp() == W::kLampLinkedName; }, 400ms));

  // Test while stopped: the server answers.
  ui_->click(W::kStopName);
  EXPECT_FALSE(linked());
  {
    platform::ScopedMessageCapture capture;
    ui_->click(W::kTestName);
    EXPECT_EQ(capture.messages(), std::vector<std::string>{"Vidara (IP:127.0.0.2) is Ready!"});
  }
  ui_->click(W::kRunName);
  ASSERT_TRUE(pumpUntil([&] { return linked(); }, 15s)) << output();

  // Closed, the window hides and the relay goes on relaying.
  TestClient client(kClientIp);
  client.relayIp = kRelayIp;
  client.relayPort = relay_->relayPort();
  client.request(kLogin, 0, 0);
  EXPECT_GT(receiveFor(client, 1500ms), 0) << output();
  window_->close();
  EXPECT_FALSE(window_->isVisible());
  EXPECT_GT(receiveFor(client, 1500ms), 0) << "still relaying with the window hidden";

  // The server goes away: ServerDown, then the poller finds it not ready.
  sim_->signal(SIGTERM);
  ASSERT_TRUE(sim_->waitExit(5s).has_value());
  Clock::time_point change;
  ASSERT_TRUE(pumpUntil(
      [&] {
        change = Clock::now();
        return !linked() && !relay_->supervisor().ready(0);
      },
      20s))
      << output();
  // Within a lamp period of the change, once the window thread is free: an
  // attempt of the link thread to link the dead server, begun before the
  // poller found it gone, holds the station (and so the window thread's calls
  // into its control) for up to the exchange timeout of 2.5 s.
  EXPECT_TRUE(pumpUntil([&] { return ui_->litLamp() == W::kLampNotReadyName; }, 3500ms));
  EXPECT_LE(Clock::now() - change, 3500ms);
  bool serverDownLogged = false;
  for (const auto& line : readLines(dir_.file("Stationhub.log")))
    serverDownLogged |=
        line.size() > 20 && line.substr(20) == "+----------Station 0: Server Down!!";
  EXPECT_TRUE(serverDownLogged) << output();
}

}  // namespace
}  // namespace stationhub::relay::testing

namespace stationhub::relay::testing {
namespace {

// The program itself with its window (on the offscreen platform here): SIGTERM
// ends it as STOP and then Exit would, as it does a headless relay.
TEST(StationhubProgramWindowTest, SigtermEndsTheWindowedProgramAsStopThenExit) {
  TempDir dir;
  const int localBase = freeLocalPortBase();
  ASSERT_NE(localBase, 0);
  stationhub::testing::ChildProcess relay(
      {STATIONHUB_PROGRAM, "--config", dir.file("Stationhub.cfg"), "--log",
       dir.file("Stationhub.log"), "--bind", "127.1.35.1", "--relay-port", "0", "--uplink-port",
       "0", "--local-port", std::to_string(localBase)},
      std::filesystem::path(dir.file("stationhub.out")));
  auto logged = [&](const std::string& message) {
    for (const auto& line : readLines(dir.file("Stationhub.log")))
      if (line.size() > 20 && line.substr(20) == message) return true;
    return false;
  };
  ASSERT_TRUE(waitFor([&] { return logged("+-----Start Running!!"); }, 10s))
      << readFile(dir.file("stationhub.out"));
  relay.signal(SIGTERM);
  EXPECT_EQ(relay.waitExit(10s), 0);
  const auto lines = readLines(dir.file("Stationhub.log"));
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[lines.size() - 2].substr(20), "+-----Stop Running!!");
  EXPECT_EQ(lines.back().substr(20), "+Program Exit!!");
  EXPECT_EQ(readLines(dir.file("Stationhub.cfg")).size(), 33u) << "settings written at Exit";
}

}  // namespace
}  // namespace stationhub::relay::testing
