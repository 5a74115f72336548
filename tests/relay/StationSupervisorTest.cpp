#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>

#include "platform/MessageBox.h"
#include "tests/relay/RelayFixture.h"
#include "tests/support/DescriptorLimit.h"

namespace stationhub::relay::testing {
namespace {

class StationSupervisorTest : public RelayFixture {
 protected:
  std::vector<std::string> logMessages() const {
    std::vector<std::string> messages;
    for (const auto& line : logLines()) messages.push_back(line.substr(20));
    return messages;
  }
};

void writeSettings(const std::string& path, int used0, int used1) {
  SettingsRecords records;
  std::snprintf(records[0].address, sizeof(records[0].address), "127.1.9.2");
  records[0].used = used0;
  records[0].videoMode = 1;
  records[0].channelEnable[0] = records[0].channelEnable[1] = 1;
  records[0].quantizationPosition = 5;
  records[0].iFramePosition = 1;
  records[0].frameRatePosition = 2;
  std::snprintf(records[1].address, sizeof(records[1].address), "127.1.9.3");
  records[1].used = used1;
  ASSERT_TRUE(writeSettingsFile(path, records));
}

TEST_F(StationSupervisorTest, StartSetsPortsThenPushesConfigurationInOrder) {
  // Station 0 is PAL (stored 1): the link gets its PAL full code, 3.
  writeSettings(dir_.file("Stationhub.cfg"), 1, 0);
  startRelay();
  ASSERT_TRUE(waitFor([&] { return controls_[0].countOf("MDSense=63") >= 1; }));
  const auto calls = controls_[0].calls();
  const std::vector<std::string> expected = {
      "AV_LocalPort=24001", "LocalPort=24002",     "Video_Mode=3",      "Video_0_Enable=1",
      "Audio_0_Enable=1",   "Video_1_Enable=1",    "Audio_1_Enable=1",  "Video_2_Enable=0",
      "Audio_2_Enable=0",   "Video_3_Enable=0",    "Audio_3_Enable=0",  "IP_Address=127.1.9.2",
      "VideoFrameRate=2",   "VideoQuantization=7", "VideoIPInterval=3", "MDSense=63"};
  ASSERT_GE(calls.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + expected.size()), expected);
  EXPECT_EQ(controls_[3].calls()[0], "AV_LocalPort=24007");
  EXPECT_EQ(controls_[3].calls()[1], "LocalPort=24008");
}

TEST_F(StationSupervisorTest, UsedReadyStationIsLinkedAndUnusedStationIsLeftAlone) {
  writeSettings(dir_.file("Stationhub.cfg"), 1, 0);
  controls_[0].ready = true;
  controls_[1].ready = true;
  startRelay();
  relay_->run();
  ASSERT_TRUE(waitFor([&] { return relay_->supervisor().linked(0); }));
  EXPECT_TRUE(relay_->supervisor().ready(0));
  EXPECT_EQ(controls_[0].countOf("VS_Link"), 1u);
  // Station 1 is not used: never polled, never linked, never ready.
  EXPECT_EQ(controls_[1].countOf("ServerReady"), 0u);
  EXPECT_EQ(controls_[1].countOf("VS_Link"), 0u);
  EXPECT_FALSE(relay_->supervisor().ready(1));

  relay_->stop();
  EXPECT_FALSE(relay_->supervisor().linked(0));
  EXPECT_EQ(controls_[0].countOf("VS_unLink"), 1u);
  EXPECT_EQ(controls_[1].countOf("VS_unLink"), 1u);
  // The link thread may write its line before RUN writes "Start Running".
  auto messages = logMessages();
  std::sort(messages.begin() + 1, messages.begin() + 3);
  EXPECT_EQ(messages,
            (std::vector<std::string>{"+Program Execute!!", "+----------Link to Station 0",
                                      "+-----Start Running!!", "+-----Stop Running!!"}));
}

TEST_F(StationSupervisorTest, ServerDownResetsRingsAndStationIsLinkedAgain) {
  writeSettings(dir_.file("Stationhub.cfg"), 1, 0);
  controls_[0].ready = true;
  startRelay();
  relay_->run();
  // The link thread sets the flag, then writes its line: the line is waited
  // for, so that the server down below comes after it in the log.
  auto linkLines = [&] {
    const auto m = logMessages();
    return std::count(m.begin(), m.end(), "+----------Link to Station 0");
  };
  ASSERT_TRUE(waitFor([&] { return relay_->supervisor().linked(0) && linkLines() >= 1; }));
  std::vector<uint8_t> f(3000, 1);
  relay_->onDataStreamReady(0, 0, true, 1, true, f.data(), 3000);
  EXPECT_EQ(relay_->fanOut().ring(0, 0).readyCount(), 3);

  relay_->onServerDown(0);
  EXPECT_EQ(relay_->fanOut().ring(0, 0).readyCount(), 0);
  ASSERT_TRUE(waitFor([&] { return controls_[0].countOf("VS_Link") >= 2; }));
  ASSERT_TRUE(waitFor([&] { return relay_->supervisor().linked(0) && linkLines() >= 2; }));
  relay_->stop();
  auto messages = logMessages();
  ASSERT_EQ(messages.size(), 6u);
  std::sort(messages.begin() + 1, messages.begin() + 3);
  const std::vector<std::string> expected = {
      "+Program Execute!!",           "+----------Link to Station 0",
      "+-----Start Running!!",        "+----------Station 0: Server Down!!",
      "+----------Link to Station 0", "+-----Stop Running!!"};
  EXPECT_EQ(messages, expected);
}

TEST_F(StationSupervisorTest, FailedLinkIsRetriedWhileTheStationStaysReady) {
  writeSettings(dir_.file("Stationhub.cfg"), 1, 0);
  controls_[0].ready = true;
  controls_[0].linkResult = 3;
  startRelay();
  relay_->run();
  ASSERT_TRUE(waitFor([&] { return controls_[0].countOf("VS_Link") >= 3; }));
  EXPECT_FALSE(relay_->supervisor().linked(0));
  controls_[0].linkResult = 0;
  ASSERT_TRUE(waitFor([&] { return relay_->supervisor().linked(0); }));
  relay_->stop();
}

// A link lost soon after it was made, three times in a row (another host
// taking the server over each time): said once in the log, and shown by the
// station's status until a link lasts.
TEST_F(StationSupervisorTest, LinksLostSoonAfterTheyWereMadeSuggestAnotherHost) {
  writeSettings(dir_.file("Stationhub.cfg"), 1, 1);
  startRelay();
  const std::string said =
      "+Station 0: the link to 127.1.9.2 was lost soon after it was made 3 times in a row: "
      "another host may be linking this video server (a server serves one host at a time)";
  ::testing::internal::CaptureStderr();
  for (int lost = 1; lost <= 4; ++lost) {
    relay_->stats().linked(0);
    relay_->onServerDown(0);
    EXPECT_EQ(relay_->stats().station(0).takeoverSuspected.load(), lost >= 3) << lost;
  }
  // A server down that came while not linked says nothing about a take-over.
  relay_->onServerDown(1);
  EXPECT_FALSE(relay_->stats().station(1).takeoverSuspected.load());
  const std::string err = ::testing::internal::GetCapturedStderr();
  int inLog = 0;
  for (const std::string& m : logMessages()) inLog += m == said;
  EXPECT_EQ(inLog, 1);
  EXPECT_NE(err.find(said.substr(1)), std::string::npos) << err;
}

TEST_F(StationSupervisorTest, TestAndRebootReportWithTheStationsAddress) {
  writeSettings(dir_.file("Stationhub.cfg"), 1, 1);
  startRelay();
  controls_[0].ready = false;
  StationCommandResult result = relay_->test(0);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.text, "Vidara (IP:127.1.9.2) is NOT Ready!");
  EXPECT_NE(result.detail.find("the video server at 127.1.9.2 gave no ready answer to the "
                               "readiness probe"),
            std::string::npos)
      << result.detail;
  controls_[1].ready = true;
  result = relay_->test(1);
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(result.text, "Vidara (IP:127.1.9.3) is Ready!");
  EXPECT_EQ(result.detail, "");
  // A station without an address is told so, with how to set one.
  result = relay_->test(2);
  EXPECT_FALSE(result.ok);
  EXPECT_NE(result.detail.find("station 2 has no video server address"), std::string::npos)
      << result.detail;

  controls_[0].clear();
  controls_[0].linkResult = 5;
  result = relay_->reboot(0);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.text, "Vidara (IP:127.1.9.2) Reboot FAILED!!");
  EXPECT_NE(result.detail.find("127.1.9.2 gave no ready answer to the link request"),
            std::string::npos)
      << result.detail;
  EXPECT_EQ(controls_[0].countOf("ResetServer"), 0u);
  controls_[1].clear();
  controls_[1].linkResult = 0;
  result = relay_->reboot(1);
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(result.text, "Vidara (IP:127.1.9.3) Reboot OK!!");
  const auto calls = controls_[1].calls();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[calls.size() - 2], "VS_Link");
  EXPECT_EQ(calls.back(), "ResetServer");
  EXPECT_EQ(calls[calls.size() - 3], "MDSense=63") << "configuration pushed first";
}

TEST_F(StationSupervisorTest, StopThenRunAtOnceStartsANewLinkThread) {
  writeSettings(dir_.file("Stationhub.cfg"), 1, 0);
  controls_[0].ready = true;
  startRelay();
  relay_->run();
  ASSERT_TRUE(waitFor([&] { return relay_->supervisor().linked(0); }));
  relay_->stop();
  relay_->run();
  ASSERT_TRUE(waitFor([&] { return controls_[0].countOf("VS_Link") >= 2; }));
  ASSERT_TRUE(waitFor([&] { return relay_->supervisor().linked(0); }));
  relay_->stop();
}

// A link control whose VS_Link stays inside the call until released (bounded).
class SlowLinkControl : public FakeStationControl {
 public:
  int32_t vsLink() override {
    entered = true;
    std::unique_lock lock(mutex_);
    released_.wait_for(lock, std::chrono::seconds(5), [this] { return release_; });
    return FakeStationControl::vsLink();
  }
  void release() {
    std::lock_guard lock(mutex_);
    release_ = true;
    released_.notify_all();
  }
  std::atomic<bool> entered{false};

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  bool release_ = false;
};

// RUN right after a STOP whose wait ran out (the link thread still inside a
// VS_Link to a silent server) returns at once: the old run ends when the call
// returns (every station unlinked), then the new one pushes the settings
// afresh and links again.
TEST(StationSupervisorRunTest, RunAfterAStopThatTimedOutNeverWaitsForTheOldLinkThread) {
  TempDir dir;
  EventLog log(dir.file("Stationhub.log"));
  SettingsTable settings;
  StationSettings used;
  used.used = 1;
  settings.set(0, used);
  SlowLinkControl control;
  control.ready = true;
  StationBank bank;
  bank.attach(0, &control);
  std::atomic<bool> quit{false};
  SupervisionTiming timing;
  timing.pollerStep = std::chrono::milliseconds(1);
  timing.linkStep = std::chrono::milliseconds(1);
  timing.stopWait = std::chrono::milliseconds(20);
  StationSupervisor supervisor(bank, settings, log, quit, timing);
  struct QuitAtEnd {
    std::atomic<bool>& quit;
    SlowLinkControl& control;
    ~QuitAtEnd() {
      control.release();
      quit = true;
    }
  } quitAtEnd{quit, control};
  supervisor.startPoller();
  supervisor.run();
  ASSERT_TRUE(waitFor([&] { return control.entered.load(); }));
  // STOP gives up waiting while the link thread is still inside VS_Link.
  supervisor.stop();
  auto rerun = std::async(std::launch::async, [&] { supervisor.run(); });
  // The old thread stays inside VS_Link until released: RUN must not wait.
  ASSERT_EQ(rerun.wait_for(std::chrono::seconds(3)), std::future_status::ready)
      << "RUN waited for the old link thread";
  rerun.get();
  EXPECT_TRUE(supervisor.isRunning());
  EXPECT_EQ(control.countOf("VS_unLink"), 0u);

  control.release();
  ASSERT_TRUE(waitFor([&] { return control.countOf("VS_Link") >= 2 && supervisor.linked(0); }));
  // The old run ended with its unlink before the new run pushed and linked.
  const std::vector<std::string> calls = control.calls();
  const auto unlink = std::find(calls.begin(), calls.end(), "VS_unLink");
  ASSERT_NE(unlink, calls.end());
  const auto push = std::find(unlink, calls.end(), "MDSense=63");
  EXPECT_NE(push, calls.end()) << "the new run pushes the settings again";
  EXPECT_NE(std::find(push, calls.end(), "VS_Link"), calls.end());
  supervisor.stop();
  EXPECT_TRUE(supervisor.joinLinkThread(std::chrono::seconds(5)));
  EXPECT_FALSE(supervisor.linked(0));
}

// The poller and the link thread pause between passes in one wait each, not
// in steps that look at their flags: Exit's and STOP's wakes must end those
// waits, or the joins (shorter here than the pauses) would give up.
TEST(StationSupervisorRunTest, StopAndExitEndTheWorkerPausesAtOnce) {
  TempDir dir;
  EventLog log(dir.file("Stationhub.log"));
  SettingsTable settings;
  StationSettings used;
  used.used = 1;
  settings.set(0, used);
  FakeStationControl control;  // never ready: both loops go straight to their pauses
  StationBank bank;
  bank.attach(0, &control);
  std::atomic<bool> quit{false};
  SupervisionTiming timing;
  timing.pollerStep = std::chrono::seconds(1);  // pauses of 10 s
  timing.linkStep = std::chrono::seconds(1);
  timing.stopWait = std::chrono::milliseconds(500);
  StationSupervisor supervisor(bank, settings, log, quit, timing);
  struct QuitAtEnd {
    std::atomic<bool>& quit;
    StationSupervisor& supervisor;
    ~QuitAtEnd() {
      quit = true;
      supervisor.wakeAfterQuit();
    }
  } quitAtEnd{quit, supervisor};
  supervisor.startPoller();
  supervisor.run();
  // The poller has read readiness once and the link thread made its push.
  ASSERT_TRUE(waitFor(
      [&] { return control.countOf("ServerReady") >= 1 && control.countOf("MDSense=63") >= 2; }));

  supervisor.stop();
  EXPECT_FALSE(supervisor.isRunning());
  EXPECT_TRUE(supervisor.joinLinkThread(std::chrono::milliseconds(0)));
  EXPECT_EQ(control.countOf("VS_unLink"), 1u);

  quit = true;
  supervisor.wakeAfterQuit();
  EXPECT_TRUE(supervisor.joinPoller(std::chrono::milliseconds(500)));
  EXPECT_EQ(control.countOf("ServerReady"), 1u);
}

// With nothing to do (no station in use; every used station linked) the
// loops sleep until a change brings work: a station taken into use, a ready
// station, a lost server. Each must wake them, or nothing is probed or linked.
TEST(StationSupervisorRunTest, IdleLoopsWakeForEveryChangeThatBringsWork) {
  TempDir dir;
  EventLog log(dir.file("Stationhub.log"));
  SettingsTable settings;
  FakeStationControl control;
  StationBank bank;
  bank.attach(0, &control);
  std::atomic<bool> quit{false};
  SupervisionTiming timing;
  timing.pollerStep = std::chrono::milliseconds(5);
  timing.linkStep = std::chrono::milliseconds(5);
  StationSupervisor supervisor(bank, settings, log, quit, timing);
  struct QuitAtEnd {
    std::atomic<bool>& quit;
    StationSupervisor& supervisor;
    ~QuitAtEnd() {
      quit = true;
      supervisor.wakeAfterQuit();
    }
  } quitAtEnd{quit, supervisor};
  supervisor.startPoller();
  supervisor.run();
  // Three pauses (of 50 ms) on, both loops have met a pass point with nothing
  // to do and sleep without a time limit: no tick shows that state, so a short
  // sleep lets them get there.
  const auto idle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(150)); };
  ASSERT_TRUE(waitFor([&] { return control.countOf("MDSense=63") >= 2; }));
  idle();
  EXPECT_EQ(control.countOf("ServerReady"), 0u);

  // Taken into use: probed; found ready: linked.
  StationSettings used;
  used.used = 1;
  settings.set(0, used);
  ASSERT_TRUE(waitFor([&] { return control.countOf("ServerReady") >= 1; }));
  control.ready = true;
  ASSERT_TRUE(waitFor([&] { return supervisor.linked(0); }));

  // Every used station linked: idle again until the server is lost.
  idle();
  EXPECT_EQ(control.countOf("VS_Link"), 1u);
  supervisor.onServerDown(0);
  ASSERT_TRUE(waitFor([&] { return control.countOf("VS_Link") >= 2 && supervisor.linked(0); }));
  supervisor.stop();
}

// A relay on its own loopback address with ports the system picks.
RelayOptions loopbackRelayOptions(const TempDir& dir, const std::string& config) {
  RelayOptions options;
  options.configPath = dir.file(config);
  options.logPath = dir.file("Stationhub.log");
  options.bindAddress = "127.1.0.4";
  options.relayPort = 0;
  options.uplinkBasePort = 0;
  return options;
}

TEST(RelayServerStartTest, BusyRelayPortShowsFailedToCreateSocket) {
  TempDir dir;
  link::UdpEndpoint holder;
  ASSERT_TRUE(holder.Create(0, link::UdpEndpoint::kDatagram, "127.1.0.4"));
  platform::ManualEventLoop loop;
  RelayOptions options = loopbackRelayOptions(dir, "Stationhub.cfg");
  options.relayPort = holder.localPort();
  platform::ScopedMessageCapture capture;
  RelayServer relay(loop, options);
  EXPECT_FALSE(relay.start());
  EXPECT_TRUE(capture.contains("Failed to create socket."));
}

// With descriptors for its seventeen sockets but not for its receive threads'
// stop events, the relay cannot listen: it says so as for a socket it cannot
// create, and leaves no thread behind.
TEST(RelayServerStartTest, NoDescriptorForTheReceiveThreadsShowsFailedToCreateSocket) {
  TempDir dir;
  platform::ManualEventLoop loop;
  const RelayOptions options = loopbackRelayOptions(dir, "Stationhub.cfg");
  platform::ScopedMessageCapture capture;
  RelayServer relay(loop, options);
  // The seventeenth free descriptor is the last one the limit lets through.
  bool started = false;
  {
    const stationhub::testing::DescriptorLimit limit(1 + link::kStations);
    started = relay.start();
  }
  EXPECT_FALSE(started);
  EXPECT_TRUE(capture.contains("Failed to create socket."));
  EXPECT_TRUE(relay.listener().join(std::chrono::milliseconds(0)));
}

TEST(RelayServerStartTest, ExitWritesSettingsAndLogsProgramExit) {
  TempDir dir;
  platform::ManualEventLoop loop;
  const RelayOptions options = loopbackRelayOptions(dir, "Stationhub.cfg");
  RelayServer relay(loop, options);
  ASSERT_TRUE(relay.start());
  EXPECT_TRUE(loop.isTimerSet(kDrainTimer));
  EXPECT_EQ(loop.timerPeriod(kDrainTimer), std::chrono::milliseconds(10));
  EXPECT_EQ(loop.timerPeriod(kExpiryTimer), std::chrono::milliseconds(2000));
  EXPECT_EQ(loop.timerPeriod(kLampTimer), std::chrono::milliseconds(300));
  relay.stop();
  relay.exit();
  EXPECT_EQ(readLines(options.configPath).size(), 33u);
  const auto lines = readLines(options.logPath);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().substr(20), "+Program Exit!!");
  EXPECT_FALSE(loop.isTimerSet(kDrainTimer));
}

TEST(RelayServerStartTest, UnwritableSettingsFileIsReportedAtExit) {
  TempDir dir;
  platform::ManualEventLoop loop;
  const RelayOptions options = loopbackRelayOptions(dir, "no-such-folder/Stationhub.cfg");
  RelayServer relay(loop, options);
  ASSERT_TRUE(relay.start(/*pressRun=*/false));
  platform::ScopedMessageCapture capture;
  relay.exit();
  EXPECT_TRUE(capture.contains("Can NOT write settings file"));
  EXPECT_EQ(readLines(options.logPath).back().substr(20), "+Program Exit!!");
}

}  // namespace
}  // namespace stationhub::relay::testing
