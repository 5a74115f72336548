// stationhub --http's live pages end to end on loopback: vidara-sim plays two
// video servers (painting its clock into the pictures), the relay serves the
// pages, and headless Chromium (driven by live_browser.py through
// chromedriver) plays a channel, the wall, and talks through its fake
// microphone; plain HTTP readers stand for many viewers at once.
#include <gtest/gtest.h>
#include <httplib.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>
#include <utility>

#include "tests/relay/RelayTestSupport.h"
#include "tests/support/AudioTestSupport.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FreePorts.h"
#include "tests/support/StationConfig.h"

namespace stationhub::relay::testing {
namespace {

using namespace std::chrono_literals;
using stationhub::testing::ChildProcess;
using stationhub::testing::readFile;

std::unique_ptr<ChildProcess> startProgram(const std::string& program,
                                           const std::vector<std::string>& args,
                                           const std::string& outputFile) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  return std::make_unique<ChildProcess>(argv, std::filesystem::path(outputFile));
}

constexpr int kHttpPort = 8550;

// What a shell command printed, with its exit status.
std::string run(const std::string& command, int& status) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), pipe)) > 0) out.append(buf, n);
  status = ::pclose(pipe);
  return out;
}

class LiveBrowserTest : public ::testing::Test {
 protected:
  // The relay on 127.1.40.1, the video servers on .2 (PAL, channels 0 and
  // 1) and .3 (channels 0 and 1).
  void SetUp() override {
    prefix_ = "127.1.40.";
    relayIp_ = prefix_ + "1";
    stationhub::testing::writeStationConfig(
        dir_.file("Stationhub.cfg"),
        {{prefix_ + "2", "1 2 3 0 1 1 1 0 0"}, {prefix_ + "3", "1 2 3 0 0 1 1 0 0"}});
    sim_ = startProgram(STATIONHUB_VIDARA_SIM,
                        {"--bind", prefix_ + "2", "--bind", prefix_ + "3", "--header-period", "0.5",
                         "--time-marker", "--mp3-out", dir_.file("talk.mp3")},
                        dir_.file("sim.out"));
    ASSERT_TRUE(sim_->started());
    const int localBase = stationhub::testing::freePorts("0.0.0.0", 8);
    ASSERT_GT(localBase, 0);
    relay_ = startProgram(
        STATIONHUB_PROGRAM,
        {"--headless", "--config", dir_.file("Stationhub.cfg"), "--log",
         dir_.file("Stationhub.log"), "--bind", relayIp_, "--local-port", std::to_string(localBase),
         "--http", relayIp_ + ":" + std::to_string(kHttpPort)},
        dir_.file("stationhub.out"));
    ASSERT_TRUE(relay_->started());
    http_ = std::make_unique<httplib::Client>(relayIp_, kHttpPort);
    http_->set_read_timeout(5, 0);
    // Both stations linked, both with pictures.
    ASSERT_TRUE(stationhub::testing::waitFor(
        [&] {
          const std::string m = metrics();
          return m.find("stationhub_link_up{station=\"0\"} 1") != std::string::npos &&
                 m.find("stationhub_link_up{station=\"1\"} 1") != std::string::npos;
        },
        45s, 100ms))
        << output();
  }
  std::string metrics() {
    auto res = http_->Get("/metrics");
    return res && res->status == 200 ? res->body : "";
  }
  double metric(const std::string& key) {
    const std::string m = metrics();
    const size_t at = m.find(key + " ");
    return at == std::string::npos ? -1 : std::stod(m.substr(at + key.size() + 1));
  }
  std::string url(const std::string& path) const {
    return "http://" + relayIp_ + ":" + std::to_string(kHttpPort) + path;
  }
  // live_browser.py's JSON, reduced by a Python expression to numbers.
  std::vector<double> browse(const std::string& args, const std::string& expression,
                             const std::string& browser = "chromium") {
    int status = 0;
    const std::string json = dir_.file("browser.json");
    run("STATIONHUB_BROWSER=" + browser + " python3 " STATIONHUB_LIVE_BROWSER " " + args + " > " +
            json + " 2> " + dir_.file("browser.err"),
        status);
    EXPECT_EQ(status, 0) << readFile(dir_.file("browser.err")) << output();
    const std::string figures = run("python3 -c \"import json, statistics; d = json.load(open('" +
                                        json + "')); print(*(" + expression + "))\"",
                                    status);
    EXPECT_EQ(status, 0) << readFile(json);
    std::istringstream in(figures);
    std::vector<double> out;
    for (double v; in >> v;) out.push_back(v);
    return out;
  }
  // What reached station 0's loudspeaker (the simulator's MP3 file): its
  // seconds and the pitch of its tone.
  std::pair<double, double> talkedTone() {
    int status = 0;
    const std::string pcm = run("ffmpeg -v error -i " + dir_.file("talk.mp3") + "-" + prefix_ +
                                    "2 -f s16le -ac 1 -ar 44100 -",
                                status);
    EXPECT_EQ(status, 0) << output();
    std::vector<int16_t> x(pcm.size() / 2);
    std::memcpy(x.data(), pcm.data(), x.size() * 2);
    return {static_cast<double>(x.size()) / 44100,
            stationhub::audio::support::pitchOf(x, 44100, 300)};
  }
  std::string output() const {
    return "\n--- stationhub:\n" + readFile(dir_.file("stationhub.out")) + "\n--- sim:\n" +
           readFile(dir_.file("sim.out"));
  }

  TempDir dir_;
  std::string prefix_;
  std::string relayIp_;
  std::unique_ptr<ChildProcess> sim_;
  std::unique_ptr<ChildProcess> relay_;
  std::unique_ptr<httplib::Client> http_;
};

const std::string kS0C0 = "{station=\"0\",channel=\"0\"}";

TEST_F(LiveBrowserTest, AChannelPlaysItsTestPictureWithLittleDelayAndItsEncoderStopsAfter) {
  // The video's time advances; a frame drawn to a canvas is the simulator's
  // many-coloured picture, not a black one; and the delay from the
  // simulator's clock in the picture to its presentation.
  const auto f = browse("play " + url("/live/0/0") + " 8",
                        "int(d['supported']), d['first']['time'], d['last']['time'], "
                        "d['last']['colours'], d['last']['width'], len(d['delays']), "
                        "statistics.median(d['delays'])");
  ASSERT_EQ(f.size(), 7u);
  EXPECT_EQ(f[0], 1) << "MSE takes H.264 and AAC in MP4";
  EXPECT_GT(f[2] - f[1], 6) << "the video's time advanced";
  EXPECT_GT(f[3], 20) << "colours of the test picture";
  EXPECT_EQ(f[4], 352);
  EXPECT_GT(f[5], 20) << "pictures with a readable clock";
  EXPECT_LT(f[6], 500) << "median delay in ms";
  std::printf("live page: median delay %.0f ms over %.0f pictures\n", f[6], f[5]);
  // The browser has gone: the encoder stops a few seconds later.
  EXPECT_TRUE(stationhub::testing::waitFor(
      [&] { return metric("stationhub_live_encoders" + kS0C0) == 0; }, 10s, 100ms))
      << metrics();
  EXPECT_EQ(metric("stationhub_live_viewers" + kS0C0), 0);
}

TEST_F(LiveBrowserTest, TheWallPlaysEveryLinkedChannel) {
  const auto f = browse("wall " + url("/live") + " 8",
                        "len(d['tiles']), *[b - a['time'] for a, b in zip(d['tiles'], "
                        "d['later'])], *[t['width'] for t in d['tiles']]");
  ASSERT_EQ(f.size(), 9u);
  EXPECT_EQ(f[0], 4);
  for (int i = 1; i <= 4; ++i) EXPECT_GT(f[i], 0.5) << "tile " << i - 1 << " plays";
  // Station 0 is PAL CIF, station 1 NTSC.
  for (int i = 5; i <= 8; ++i) EXPECT_EQ(f[i], i < 7 ? 352 : 320) << "tile " << i - 5;
}

TEST_F(LiveBrowserTest, HoldToTalkTakesTheFakeMicrophoneToTheStationsLoudspeaker) {
  int status = 0;
  run("ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=48000:duration=8 -ac 1 "
      "-c:a pcm_s16le " +
          dir_.file("tone.wav"),
      status);
  ASSERT_EQ(status, 0);
  const auto t = browse("talk " + url("/live/0/0") + " 3 " + dir_.file("tone.wav"),
                        "int(d['talking'] == 'talking'), d['ready']");
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0], 1) << "the page said it was talking";
  std::printf("Chromium: talking %.2f s after the press\n", t[1]);
  // The simulator wrote what reached its loudspeaker: about three seconds of
  // the same tone.
  const auto [seconds, hz] = talkedTone();
  EXPECT_GT(seconds, 2) << "seconds of sound";
  EXPECT_NEAR(hz, 440, 5);
}

// Firefox: the channel plays near the live edge, and its fake microphone (a
// steady 1 kHz tone) reaches the loudspeaker.
TEST_F(LiveBrowserTest, FirefoxPlaysAChannelAndTalksThroughIt) {
  const auto f = browse("play " + url("/live/0/0") + " 6",
                        "int(d['supported']), d['last']['time'] - d['first']['time'], "
                        "d['last']['colours'], d['last']['width'], len(d['delays']), "
                        "statistics.median(d['delays'])",
                        "firefox");
  ASSERT_EQ(f.size(), 6u);
  EXPECT_EQ(f[0], 1) << "MSE takes H.264 and AAC in MP4";
  EXPECT_GT(f[1], 4) << "the video's time advanced";
  EXPECT_GT(f[2], 20) << "colours of the test picture";
  EXPECT_EQ(f[3], 352);
  EXPECT_GT(f[4], 20) << "pictures with a readable clock";
  EXPECT_LT(f[5], 500) << "median delay in ms";
  std::printf("live page in Firefox: median delay %.0f ms over %.0f pictures\n", f[5], f[4]);

  const auto t = browse("talk " + url("/live/0/0") + " 3 -",
                        "int(d['talking'] == 'talking'), d['ready']", "firefox");
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0], 1) << "the page said it was talking";
  std::printf("Firefox: talking %.2f s after the press\n", t[1]);
  const auto [seconds, hz] = talkedTone();
  EXPECT_GT(seconds, 2) << "seconds of sound";
  EXPECT_NEAR(hz, 1000, 10);
}

TEST_F(LiveBrowserTest, SixteenViewersOnFourChannelsLeaveTheRelaysClientsAtFullRate) {
  // A relay client on station 0 channel 0 counts its frames a second.
  auto client = startProgram(STATIONHUB_RELAY_CLIENT, {"--duration", "12", relayIp_, "0", "0"},
                             dir_.file("client.out"));
  ASSERT_TRUE(client->started());
  std::atomic<bool> stop{false};
  std::atomic<int> streaming{0};
  std::vector<std::thread> viewers;
  for (int v = 0; v < 16; ++v) {
    const std::string path =
        "/live/" + std::to_string(v / 8) + "/" + std::to_string(v / 4 % 2) + "/stream.mp4";
    viewers.emplace_back([&, path] {
      httplib::Client c(relayIp_, kHttpPort);
      c.set_read_timeout(15, 0);
      bool counted = false;
      c.Get(path.c_str(), [&](const char*, size_t) {
        if (!counted) streaming.fetch_add(1), counted = true;
        return !stop.load();
      });
    });
  }
  EXPECT_TRUE(stationhub::testing::waitFor([&] { return streaming.load() == 16; }, 20s, 50ms));
  double encoders = 0;
  for (const char* key : {"{station=\"0\",channel=\"0\"}", "{station=\"0\",channel=\"1\"}",
                          "{station=\"1\",channel=\"0\"}", "{station=\"1\",channel=\"1\"}"}) {
    encoders += metric(std::string("stationhub_live_encoders") + key);
    EXPECT_EQ(metric(std::string("stationhub_live_viewers") + key), 4) << key;
  }
  EXPECT_EQ(encoders, 4);
  std::this_thread::sleep_for(8s);
  stop.store(true);
  for (std::thread& t : viewers) t.join();
  client->waitForOutput("logged out", 10s);
  // While the viewers watched, none lost, and the full 25 frames a second:
  // whole seconds count 24 to 26 as frames fall either side of their edges,
  // so the mean is what must hold, and no second may fall far short.
  std::istringstream in(readFile(dir_.file("client.out")));
  std::vector<int> rates;
  std::regex line(R"(video frames (\d+) \(key \d+\), lost (\d+),)");
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    if (std::regex_search(l, m, line)) {
      rates.push_back(std::stoi(m[1]));
      EXPECT_EQ(m[2], "0") << l;
    }
  }
  ASSERT_GE(rates.size(), 8u) << readFile(dir_.file("client.out"));
  double sum = 0;
  for (size_t i = 2; i + 1 < rates.size(); ++i) {
    sum += rates[i];
    EXPECT_GE(rates[i], 22) << "second " << i;
  }
  EXPECT_GE(sum / static_cast<double>(rates.size() - 3), 24.5);
}

}  // namespace
}  // namespace stationhub::relay::testing
