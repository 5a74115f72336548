// stationhub --http end to end on loopback: vidara-sim plays two video
// servers, the relay serves its status over HTTP, and the tests read the
// metrics, snapshots, page and JSON as an operator's tools would.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <map>
#include <memory>
#include <regex>

#include "tests/relay/RelayTestSupport.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Djpeg.h"
#include "tests/support/FreePorts.h"
#include "tests/support/StationConfig.h"

namespace stationhub::relay::testing {
namespace {

using namespace std::chrono_literals;
using Metrics = std::map<std::string, double>;
using stationhub::testing::ChildProcess;
using stationhub::testing::readFile;
using stationhub::testing::readLines;

// A program with its arguments, its output written to a file.
std::unique_ptr<ChildProcess> startProgram(const std::string& program,
                                           const std::vector<std::string>& args,
                                           const std::string& outputFile) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  return std::make_unique<ChildProcess>(argv, std::filesystem::path(outputFile));
}

constexpr int kLogin = 1, kKeepAlive = 2, kAudioOut = 4;
constexpr int kHttpPort = 8550;

// Eight consecutive UDP ports free on every address, for the station links.
int freeLocalPortBase() {
  const int base = stationhub::testing::freePorts("0.0.0.0", 8);
  return base > 0 ? base : 0;
}

class StatusHttpIntegrationTest : public ::testing::Test {
 protected:
  // Each test uses its own block 127.1.<block>.0/24: the relay and its HTTP
  // server on .1, the simulated video servers on .2 and .3, clients on .10 up.
  void setUpBlock(int block) {
    prefix_ = "127.1." + std::to_string(block) + ".";
    relayIp_ = prefix_ + "1";
    // Station 0: PAL, channels 0 and 1; station 1: NTSC, channels 0 and 1.
    stationhub::testing::writeStationConfig(
        dir_.file("Stationhub.cfg"),
        {{prefix_ + "2", "1 2 3 0 1 1 1 0 0"}, {prefix_ + "3", "1 2 3 0 0 1 1 0 0"}});
  }
  void startSim(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"--bind",      prefix_ + "2",     "--bind",
                                     prefix_ + "3", "--header-period", "0.5"};
    args.insert(args.end(), extra.begin(), extra.end());
    sim_ = startProgram(STATIONHUB_VIDARA_SIM, args, dir_.file("sim.out"));
    ASSERT_TRUE(sim_->started());
  }
  void startRelay() {
    const int localBase = freeLocalPortBase();
    ASSERT_NE(localBase, 0);
    relay_ =
        startProgram(STATIONHUB_PROGRAM,
                     std::vector<std::string>{"--headless", "--config", dir_.file("Stationhub.cfg"),
                                              "--log", dir_.file("Stationhub.log"), "--bind",
                                              relayIp_, "--local-port", std::to_string(localBase),
                                              "--http", relayIp_ + ":" + std::to_string(kHttpPort)},
                     dir_.file("stationhub.out"));
    ASSERT_TRUE(relay_->started());
    http_ = std::make_unique<httplib::Client>(relayIp_, kHttpPort);
    http_->set_connection_timeout(2, 0);
    http_->set_read_timeout(5, 0);
    ASSERT_TRUE(waitFor([&] { return static_cast<bool>(http_->Get("/metrics")); }, 10s))
        << output();
  }
  void waitForLinks() {
    ASSERT_TRUE(waitForLog("+----------Link to Station 0", 1, 15s)) << output();
    ASSERT_TRUE(waitForLog("+----------Link to Station 1", 1, 15s)) << output();
  }

  httplib::Result get(const std::string& path) { return http_->Get(path.c_str()); }
  // The metrics as name{labels} -> value.
  Metrics metrics() {
    Metrics m;
    auto res = get("/metrics");
    if (!res || res->status != 200) return m;
    std::istringstream in(res->body);
    for (std::string line; std::getline(in, line);) {
      if (line.empty() || line[0] == '#') continue;
      const size_t space = line.rfind(' ');
      m[line.substr(0, space)] = std::stod(line.substr(space + 1));
    }
    return m;
  }
  static double value(const Metrics& m, const std::string& key) {
    const auto it = m.find(key);
    return it == m.end() ? -1 : it->second;
  }
  // Waits (bounded) until the metric satisfies pred. The bound is three times
  // what the stream needs on an idle machine: the simulator, the relay and
  // the test share a loaded one with other suites.
  template <typename Pred>
  bool waitForMetric(const std::string& key, Pred pred, std::chrono::milliseconds timeout,
                     std::function<void()> meanwhile = {}) {
    return waitFor(
        [&] {
          if (meanwhile) meanwhile();
          return pred(value(metrics(), key));
        },
        timeout * 3);
  }

  int logCount(const std::string& message) const {
    int n = 0;
    for (const auto& line : readLines(dir_.file("Stationhub.log")))
      n += line.size() > 20 && line.substr(20) == message;
    return n;
  }
  // Waits (bounded, three times the given time as above) for a log line.
  bool waitForLog(const std::string& message, int times, std::chrono::milliseconds timeout) {
    return waitFor([&] { return logCount(message) >= times; }, timeout * 3);
  }
  std::string output() const {
    return "\n--- stationhub:\n" + readFile(dir_.file("stationhub.out")) + "\n--- log:\n" +
           readFile(dir_.file("Stationhub.log")) + "\n--- sim:\n" + readFile(dir_.file("sim.out"));
  }
  std::string clientIp(int n) const { return prefix_ + std::to_string(10 + n); }
  // The body of a GET saved to a file of the test's folder.
  std::string save(const std::string& path, const std::string& name, int& status) {
    auto res = get(path);
    status = res ? res->status : 0;
    const std::string file = dir_.file(name);
    std::ofstream out(file, std::ios::binary);
    if (res) out << res->body;
    return file;
  }

  TempDir dir_;
  std::string prefix_;
  std::string relayIp_;
  std::unique_ptr<ChildProcess> sim_;
  std::unique_ptr<ChildProcess> relay_;
  std::unique_ptr<httplib::Client> http_;
};

const std::string kS0C0 = "{station=\"0\",channel=\"0\"}";

TEST_F(StatusHttpIntegrationTest, MetricsFollowFramesAndDropsAndSnapshotsArePictures) {
  setUpBlock(160);
  startSim();
  startRelay();
  waitForLinks();
  ASSERT_TRUE(waitForMetric(
      "stationhub_frames_total" + kS0C0, [](double v) { return v > 10; }, 5s))
      << output();
  Metrics m = metrics();
  EXPECT_EQ(value(m, "stationhub_link_up{station=\"0\"}"), 1);
  EXPECT_EQ(value(m, "stationhub_link_up{station=\"1\"}"), 1);
  EXPECT_EQ(value(m, "stationhub_links_total{station=\"0\"}"), 1);
  EXPECT_EQ(value(m, "stationhub_relinks_total{station=\"0\"}"), 0);
  EXPECT_EQ(value(m, "stationhub_link_up{station=\"2\"}"), -1) << "only used stations";
  const double frames = value(m, "stationhub_frames_total" + kS0C0);
  EXPECT_TRUE(waitForMetric(
      "stationhub_frames_total" + kS0C0, [&](double v) { return v >= frames + 10; }, 3s))
      << output();
  EXPECT_GT(value(metrics(), "stationhub_key_frames_total" + kS0C0), 0);
  EXPECT_GT(value(metrics(), "stationhub_video_bytes_total{station=\"1\",channel=\"1\"}"), 0);

  // Frame drops: the simulator drops a video fragment at each SIGUSR2 (drops
  // from the start would hold the frames back until a key frame came whole,
  // which stalls the count above for seconds), and the drops counted are as
  // many as the log's frame-drop lines, read before and after.
  auto lastDrop = std::chrono::steady_clock::now() - 1s;
  ASSERT_TRUE(waitForMetric(
      "stationhub_frame_drops_total" + kS0C0, [](double v) { return v > 0; }, 10s,
      [&] {
        if (std::chrono::steady_clock::now() - lastDrop < 100ms) return;
        lastDrop = std::chrono::steady_clock::now();
        sim_->signal(SIGUSR2);
      }))
      << output();
  const std::string dropLine = "+--------------------Station:0 CH:0 Frame Drop !!";
  const int logBefore = logCount(dropLine);
  const double drops = value(metrics(), "stationhub_frame_drops_total" + kS0C0);
  const int logAfter = logCount(dropLine);
  EXPECT_GE(drops, logBefore);
  EXPECT_LE(drops, logAfter);

  // Snapshots at each station's picture size (two channels: the CIF size of its standard).
  struct Shot {
    std::string path;
    int width;
    int height;
  };
  for (const Shot& shot : {Shot{"/snapshot/0/0.jpg", 352, 288}, Shot{"/snapshot/0/1.jpg", 352, 288},
                           Shot{"/snapshot/1/0.jpg", 320, 240}}) {
    int status = 0;
    std::string file;
    ASSERT_TRUE(waitFor(
        [&] {
          file = save(shot.path, "shot.jpg", status);
          return status != 503;
        },
        5s));
    ASSERT_EQ(status, 200) << shot.path;
    const auto picture = stationhub::testing::decodeWithDjpeg(file);
    EXPECT_EQ(picture.width, shot.width) << shot.path;
    EXPECT_EQ(picture.height, shot.height) << shot.path;
    EXPECT_EQ(picture.rgb.size(), static_cast<size_t>(shot.width) * shot.height * 3) << shot.path;
  }
  for (const char* path : {"/snapshot/0/2.jpg", "/snapshot/2/0.jpg", "/snapshot/5/0.jpg"}) {
    auto res = get(path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404) << path;
  }

  // The page as a parser sees it, and the JSON as a script reads it.
  int status = 0;
  const std::string page = save("/", "page.html", status);
  EXPECT_EQ(status, 200);
  const std::string check = "python3 " STATIONHUB_CHECK_PAGE " " + page +
                            " 'Station 0' 'Station 1' '" + prefix_ + "2' '" + prefix_ + "3' > " +
                            dir_.file("check.out") + " 2>&1";
  EXPECT_EQ(std::system(check.c_str()), 0) << readFile(dir_.file("check.out"));
  const std::string json = save("/status.json", "status.json", status);
  EXPECT_EQ(status, 200);
  const std::string load =
      "python3 -c \"import json,sys; d=json.load(open(sys.argv[1])); "
      "assert [s['station'] for s in d['stations']] == [0, 1]; "
      "assert d['stations'][0]['state'] == 'linked'; "
      "assert d['stations'][0]['channels'][0]['frames'] > 0\" " +
      json;
  EXPECT_EQ(std::system(load.c_str()), 0) << readFile(json);
}

TEST_F(StatusHttpIntegrationTest, MetricsFollowAClientsLoginAndExpiryAndTheUplink) {
  setUpBlock(161);
  startSim();
  startRelay();
  waitForLinks();
  TestClient viewer(clientIp(0).c_str());
  viewer.relayIp = relayIp_;
  viewer.relayPort = 25500;
  viewer.request(kLogin, 0, 0);
  auto lastKeepAlive = std::chrono::steady_clock::now();
  // Reads what comes and keeps the login alive while that is wanted.
  bool keepAlive = true;
  auto pump = [&] {
    for (int i = 0; i < 10; ++i) viewer.receive(5000);
    if (keepAlive && std::chrono::steady_clock::now() - lastKeepAlive >= 1s) {
      viewer.request(kKeepAlive, 0, 0);
      lastKeepAlive = std::chrono::steady_clock::now();
    }
  };
  ASSERT_TRUE(waitForMetric(
      "stationhub_clients" + kS0C0, [](double v) { return v == 1; }, 5s, pump))
      << output();
  Metrics m = metrics();
  EXPECT_EQ(value(m, "stationhub_logins_total{station=\"0\",channel=\"0\",result=\"accepted\"}"),
            1);
  EXPECT_EQ(value(m, "stationhub_clients{station=\"0\",channel=\"1\"}"), 0);
  const double sent = value(m, "stationhub_packets_sent_total" + kS0C0);
  EXPECT_TRUE(waitForMetric(
      "stationhub_packets_sent_total" + kS0C0, [&](double v) { return v > sent + 20; }, 3s, pump));

  // The uplink: three datagrams with the token, two without.
  TestClient voxcast(clientIp(1).c_str());
  voxcast.relayIp = relayIp_;
  voxcast.relayPort = 25500;
  const uint8_t token[4] = {0x12, 0x34, 0x56, 0x78};
  voxcast.request(kAudioOut, 0, 0, token);
  ASSERT_TRUE(waitForLog("+---------------AudioOut Req: Station_ID:0 from IP:" + clientIp(1) +
                             ", port:" + std::to_string(voxcast.port()),
                         1, 5s));
  std::vector<uint8_t> datagram(421, 0);
  for (int i = 0; i < 5; ++i) {
    const bool right = i % 2 == 0;
    std::copy(token, token + 4, datagram.begin());
    if (!right) datagram[0] = 0;
    voxcast.sendTo(datagram.data(), static_cast<int>(datagram.size()), 25501, relayIp_.c_str());
  }
  EXPECT_TRUE(waitForMetric(
      "stationhub_uplink_packets_total{station=\"0\",result=\"refused\"}",
      [](double v) { return v == 2; }, 3s, pump));
  m = metrics();
  EXPECT_EQ(value(m, "stationhub_uplink_packets_total{station=\"0\",result=\"accepted\"}"), 3);
  EXPECT_EQ(value(m, "stationhub_audio_out_requests_total{station=\"0\"}"), 1);

  // A flood from the registered sender is cut to the station's bound, counted
  // and said in the log. Sent 50 at a time, so that the port's buffer holds them.
  const std::string uplinkKey = "stationhub_uplink_packets_total{station=\"0\",result=";
  std::copy(token, token + 4, datagram.begin());
  double passed = 0, limited = 0;
  const auto floodStart = std::chrono::steady_clock::now();
  for (int round = 1; round <= 8; ++round) {
    for (int i = 0; i < 50; ++i)
      voxcast.sendTo(datagram.data(), static_cast<int>(datagram.size()), 25501, relayIp_.c_str());
    ASSERT_TRUE(waitFor([&] {
      const Metrics now = metrics();
      passed = value(now, uplinkKey + "\"accepted\"}");
      limited = value(now, uplinkKey + "\"limited\"}");
      return passed + limited >= 3 + 50 * round;
    }));
  }
  const double floodSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - floodStart).count();
  EXPECT_EQ(passed + limited, 403);
  EXPECT_LE(passed, 3 + 38 + 152 * floodSeconds + 1) << "in " << floodSeconds << " s";
  EXPECT_GT(limited, 0);
  EXPECT_EQ(value(metrics(), uplinkKey + "\"refused\"}"), 2);
  EXPECT_TRUE(waitFor([&] {
    return readFile(dir_.file("Stationhub.log"))
               .find("+----------Station 0: uplink from IP:" + clientIp(1) +
                     " over 152 packets a second, 1 dropped so far") != std::string::npos;
  }));
  auto page = get("/");
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find("from " + clientIp(1) + ":" + std::to_string(voxcast.port())),
            std::string::npos);
  EXPECT_EQ(page->body.find("12345678"), std::string::npos);

  // Silent from now on: the relay drops the client 8 to 10 s after its last keep-alive.
  keepAlive = false;
  ASSERT_TRUE(waitForMetric(
      "stationhub_clients" + kS0C0, [](double v) { return v == 0; }, 13s, pump));
  m = metrics();
  EXPECT_EQ(value(m, "stationhub_client_expiries_total" + kS0C0), 1);
  EXPECT_EQ(value(m, "stationhub_logouts_total" + kS0C0), 0);
}

TEST_F(StatusHttpIntegrationTest, SnapshotWaitsForAKeyFrameAndMetricsFollowAServerDownAndRelink) {
  setUpBlock(162);
  // The relay first: its stations are not ready and have no picture.
  startRelay();
  auto res = get("/snapshot/0/0.jpg");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 503);
  auto page = get("/");
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find("not ready"), std::string::npos);
  EXPECT_EQ(value(metrics(), "stationhub_link_up{station=\"0\"}"), 0);

  // The servers stop answering keep-alives 3 s after each link until SIGUSR1.
  startSim({"--mute-keepalive", "3"});
  waitForLinks();
  EXPECT_TRUE(waitForMetric(
      "stationhub_link_up{station=\"0\"}", [](double v) { return v == 1; }, 3s));
  ASSERT_TRUE(waitForLog("+----------Station 0: Server Down!!", 1, 30s)) << output();
  // The relay links the station again as soon as it answers a probe, which a
  // busy machine may let happen before the metrics are read: the figures are
  // checked against each other in one reading, not against a moment.
  Metrics m = metrics();
  EXPECT_EQ(value(m, "stationhub_server_down_total{station=\"0\"}"), 1);
  const double relinkedAlready = value(m, "stationhub_relinks_total{station=\"0\"}");
  EXPECT_TRUE(relinkedAlready == 0 || relinkedAlready == 1) << relinkedAlready;
  EXPECT_EQ(value(m, "stationhub_link_up{station=\"0\"}"), relinkedAlready);
  EXPECT_EQ(value(m, "stationhub_links_total{station=\"0\"}"), 1 + relinkedAlready);
  sim_->signal(SIGUSR1);  // the servers answer again
  ASSERT_TRUE(waitForLog("+----------Link to Station 0", 2, 20s)) << output();
  EXPECT_TRUE(waitForMetric(
      "stationhub_link_up{station=\"0\"}", [](double v) { return v == 1; }, 3s));
  m = metrics();
  EXPECT_EQ(value(m, "stationhub_server_down_total{station=\"0\"}"), 1);
  EXPECT_EQ(value(m, "stationhub_relinks_total{station=\"0\"}"), 1);
  EXPECT_EQ(value(m, "stationhub_links_total{station=\"0\"}"), 2);
  // A picture again once the relinked stream's key frame is in.
  int status = 0;
  std::string file;
  EXPECT_TRUE(waitFor(
      [&] {
        file = save("/snapshot/0/0.jpg", "shot.jpg", status);
        return status == 200;
      },
      5s));
  EXPECT_EQ(stationhub::testing::decodeWithDjpeg(file).width, 352);
}

}  // namespace
}  // namespace stationhub::relay::testing
