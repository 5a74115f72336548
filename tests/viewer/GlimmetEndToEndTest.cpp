// The whole road on loopback: vidara-sim plays a video server, stationhub
// --headless relays its stream, and the glimmet program saves a snapshot
// under the offscreen platform; djpeg reads the snapshot back.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "link/StreamClient.h"
#include "link/UdpEndpoint.h"
#include "platform/ManualEventLoop.h"
#include "tests/support/AudioTestSupport.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Djpeg.h"
#include "tests/support/FreePorts.h"
#include "tests/support/StationConfig.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using stationhub::testing::ChildProcess;
using stationhub::testing::readFile;
using stationhub::testing::TempDir;

constexpr const char* kRelayAddress = "127.5.3.1";
constexpr const char* kStationAddress = "127.5.3.2";

fs::path programFolder() {
  return fs::read_symlink("/proc/self/exe").parent_path();
}

using stationhub::testing::freePorts;

TEST(GlimmetEndToEnd, SnapshotOfTheRelayedStreamShowsTheTestPicture) {
  const fs::path bin = programFolder();
  for (const char* program : {"vidara-sim", "stationhub", "glimmet"})
    ASSERT_TRUE(fs::exists(bin / program)) << program;
  const TempDir temp("glimmet-e2e");
  ASSERT_TRUE(temp.valid());
  const fs::path& dir = temp.path();

  // Station 0 at the simulator's address, used, NTSC CIF (320 x 240) at the
  // full rate, channel 0 enabled; the other fifteen stations left as they come.
  stationhub::testing::writeStationConfig(dir / "Stationhub.cfg",
                                          {{kStationAddress, "1 2 3 0 0 1 0 0 0"}});
  const int relayPort = freePorts(kRelayAddress, 1);
  const int uplinkBase = freePorts(kRelayAddress, 16);
  const int localBase = freePorts(kRelayAddress, 8);
  ASSERT_GT(relayPort, 0);
  ASSERT_GT(uplinkBase, 0);
  ASSERT_GT(localBase, 0);

  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  ChildProcess sim({(bin / "vidara-sim").string(), "--bind", kStationAddress, "--duration", "60"},
                   dir / "sim.out");
  ASSERT_TRUE(sim.started());
  ChildProcess relay(
      {(bin / "stationhub").string(), "--headless", "--config", (dir / "Stationhub.cfg").string(),
       "--log", (dir / "Stationhub.log").string(), "--bind", kRelayAddress, "--relay-port",
       std::to_string(relayPort), "--uplink-port", std::to_string(uplinkBase), "--local-port",
       std::to_string(localBase), "--module-dir", bin.string()},
      dir / "relay.out");
  ASSERT_TRUE(relay.started());

  // The relay links the station by itself; wait (bounded) until the simulator says so.
  ASSERT_TRUE(stationhub::testing::waitFor(
      [&] { return readFile(dir / "sim.out").find("linked by") != std::string::npos; }, 20s, 100ms))
      << readFile(dir / "sim.out") << readFile(dir / "relay.out");

  const fs::path shot = dir / "shot.jpg";
  ChildProcess viewer({(bin / "glimmet").string(), "--relay", kRelayAddress, "--relay-port",
                       std::to_string(relayPort), "--station", "0", "--channel", "0", "--snapshot",
                       shot.string(), "--after", "3"},
                      dir / "glimmet.out");
  ASSERT_TRUE(viewer.started());
  EXPECT_EQ(viewer.waitExit(30s), 0) << readFile(dir / "glimmet.out");

  const stationhub::testing::DjpegPicture p = stationhub::testing::decodeWithDjpeg(shot);
  EXPECT_EQ(p.width, 320);
  EXPECT_EQ(p.height, 240);
  ASSERT_EQ(p.rgb.size(), 320u * 240u * 3u) << readFile(dir / "glimmet.out");
  // The test picture's colour wheel: plenty of saturated pixels, and far from
  // one flat colour.
  size_t saturated = 0;
  uint64_t sum = 0, sumSquares = 0;
  for (size_t i = 0; i < p.rgb.size(); i += 3) {
    const int r = p.rgb[i], g = p.rgb[i + 1], b = p.rgb[i + 2];
    const int hi = std::max({r, g, b}), lo = std::min({r, g, b});
    if (hi - lo > 60) ++saturated;
    const int y = (r + g + b) / 3;
    sum += static_cast<uint64_t>(y);
    sumSquares += static_cast<uint64_t>(y) * static_cast<uint64_t>(y);
  }
  const double n = 320.0 * 240.0;
  const double variance = static_cast<double>(sumSquares) / n -
                          (static_cast<double>(sum) / n) * (static_cast<double>(sum) / n);
  EXPECT_GT(saturated, static_cast<size_t>(n / 10));
  EXPECT_GT(variance, 100.0);
  EXPECT_NE(readFile(dir / "glimmet.out").find("snapshot taken: " + shot.string()),
            std::string::npos);

  // A snapshot into a folder that does not exist, with a picture on display:
  // not taken, the reason on standard error, exit code 2.
  const fs::path missing = dir / "missing" / "x.jpg";
  ChildProcess failing({(bin / "glimmet").string(), "--relay", kRelayAddress, "--relay-port",
                        std::to_string(relayPort), "--station", "0", "--channel", "0", "--snapshot",
                        missing.string(), "--after", "3"},
                       dir / "failing.out");
  ASSERT_TRUE(failing.started());
  EXPECT_EQ(failing.waitExit(30s), 2) << readFile(dir / "failing.out");
  EXPECT_NE(readFile(dir / "failing.out")
                .find("glimmet: snapshot not taken: cannot write " + missing.string() +
                      ": No such file or directory"),
            std::string::npos)
      << readFile(dir / "failing.out");
  EXPECT_FALSE(fs::exists(missing));

  relay.stop();
  sim.stop();
}

// Glimmet plays the channel's sound: captured through ALSA's file plugin, it
// is the simulator's tone for that channel (channel 1: 554.37 Hz), at the
// stream's rate, without gaps.
TEST(GlimmetEndToEnd, PlaysTheChannelsToneOnTheChosenSoundDevice) {
  const fs::path bin = programFolder();
  for (const char* program : {"vidara-sim", "stationhub", "glimmet"})
    ASSERT_TRUE(fs::exists(bin / program)) << program;
  const TempDir temp("glimmet-sound");
  ASSERT_TRUE(temp.valid());
  const fs::path& dir = temp.path();
  // Station 0: used, PAL, only channel 1 enabled.
  stationhub::testing::writeStationConfig(dir / "Stationhub.cfg",
                                          {{"127.5.3.4", "1 2 3 0 1 0 1 0 0"}});
  const int relayPort = freePorts("127.5.3.3", 1);
  const int uplinkBase = freePorts("127.5.3.3", 16);
  const int localBase = freePorts("127.5.3.3", 8);
  ASSERT_GT(relayPort, 0);
  ASSERT_GT(uplinkBase, 0);
  ASSERT_GT(localBase, 0);
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  ChildProcess sim({(bin / "vidara-sim").string(), "--bind", "127.5.3.4", "--duration", "60"},
                   dir / "sim.out");
  ChildProcess relay(
      {(bin / "stationhub").string(), "--headless", "--config", (dir / "Stationhub.cfg").string(),
       "--log", (dir / "Stationhub.log").string(), "--bind", "127.5.3.3", "--relay-port",
       std::to_string(relayPort), "--uplink-port", std::to_string(uplinkBase), "--local-port",
       std::to_string(localBase), "--module-dir", bin.string()},
      dir / "relay.out");
  ASSERT_TRUE(sim.started());
  ASSERT_TRUE(relay.started());
  ASSERT_TRUE(stationhub::testing::waitFor(
      [&] { return readFile(dir / "sim.out").find("linked by") != std::string::npos; }, 20s,
      100ms));

  const fs::path wav = dir / "glimmet.wav";
  ChildProcess viewer({(bin / "glimmet").string(), "--relay", "127.5.3.3", "--relay-port",
                       std::to_string(relayPort), "--station", "0", "--channel", "1", "--duration",
                       "6", "--audio-out", "file:'" + wav.string() + "',wav"},
                      dir / "glimmet.out");
  ASSERT_TRUE(viewer.started());
  EXPECT_EQ(viewer.waitExit(30s), 0) << readFile(dir / "glimmet.out");
  EXPECT_EQ(readFile(dir / "glimmet.out").find("no sound"), std::string::npos);

  namespace sound = stationhub::audio::support;
  const sound::WavFile w = sound::readWav(wav);
  ASSERT_TRUE(w.ok) << readFile(dir / "glimmet.out");
  EXPECT_EQ(w.rate, 8000);
  EXPECT_EQ(w.channels, 1);
  EXPECT_GE(w.frames(), 4u * 8000u);  // six seconds, less the start
  EXPECT_NEAR(sound::pitchOf(w.samples, 8000), 554.37, 2.0);
  EXPECT_LT(sound::longestQuietRun(w.samples), 10u);

  // A device that does not exist: the program says once that it has no sound
  // and why, and the picture goes on.
  ChildProcess mute({(bin / "glimmet").string(), "--relay", "127.5.3.3", "--relay-port",
                     std::to_string(relayPort), "--station", "0", "--channel", "1", "--duration",
                     "3", "--snapshot", (dir / "shot.jpg").string(), "--after", "2", "--audio-out",
                     "no_such_pcm_here"},
                    dir / "mute.out");
  EXPECT_EQ(mute.waitExit(30s), 0) << readFile(dir / "mute.out");
  const std::string said = readFile(dir / "mute.out");
  EXPECT_NE(said.find("glimmet: no sound: the sound device does not exist or cannot be opened "
                      "(ALSA PCM \"no_such_pcm_here\")"),
            std::string::npos)
      << said;
  EXPECT_EQ(said.find("no sound"), said.rfind("no sound"));  // once
  EXPECT_TRUE(fs::exists(dir / "shot.jpg"));
}

// A viewer's stream client on a window thread that keeps pace with the real
// clock, recording the video frames it delivers.
class LiveViewer : public stationhub::link::FrameConsumer {
 public:
  using Clock = std::chrono::steady_clock;
  struct Frame {
    uint32_t number;
    Clock::time_point at;
  };

  LiveViewer(const std::string& relay, int port) : client_(loop_, *this) {
    client_.setRelayAddress(relay);
    client_.setRelayPort(static_cast<uint16_t>(port));
  }
  ~LiveViewer() override { client_.Stop(); }

  int PutHeader(bool video, const uint8_t*, uint32_t) override {
    if (video) videoHeaders.push_back(Clock::now());
    return 0;
  }
  int PutData(bool video, uint32_t number, uint8_t, const uint8_t*, uint32_t) override {
    if (video) frames.push_back({number, Clock::now()});
    return 0;
  }

  // Runs the window thread, its clock moved on with the real one, until
  // done() holds or the time is up.
  template <typename Pred>
  bool runUntil(Pred done, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
      if (Clock::now() >= deadline) return false;
      loop_.waitForPosted(10ms);
      const auto elapsed =
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - last_);
      if (elapsed.count() > 0) {
        loop_.advance(elapsed);
        last_ += elapsed;
      }
      loop_.pump();
      while (reloginTimes.size() < static_cast<size_t>(client_.relogins()))
        reloginTimes.push_back(Clock::now());
    }
    return true;
  }
  void run(std::chrono::milliseconds span) {
    runUntil([] { return false; }, span);
  }
  // Frames delivered after `t`.
  size_t framesAfter(Clock::time_point t) const {
    return static_cast<size_t>(
        std::count_if(frames.begin(), frames.end(), [t](const Frame& f) { return f.at > t; }));
  }

  // The first frame after the first video header that came after `t`: frames
  // still queued from before `t` do not count.
  std::optional<Clock::time_point> resumedAfter(Clock::time_point t) const {
    auto header = std::find_if(videoHeaders.begin(), videoHeaders.end(),
                               [t](Clock::time_point h) { return h > t; });
    if (header == videoHeaders.end()) return std::nullopt;
    for (const Frame& f : frames)
      if (f.at > *header) return f.at;
    return std::nullopt;
  }

  stationhub::link::StreamClient& client() { return client_; }
  std::vector<Frame> frames;
  std::vector<Clock::time_point> videoHeaders;
  // When each re-login was seen, as the window thread ran.
  std::vector<Clock::time_point> reloginTimes;

 private:
  stationhub::platform::ManualEventLoop loop_;
  Clock::time_point last_ = Clock::now();
  stationhub::link::StreamClient client_;
};

std::vector<std::string> linesWith(const fs::path& file, const std::string& what) {
  std::vector<std::string> found;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);)
    if (line.find(what) != std::string::npos) found.push_back(line);
  return found;
}

// A viewer started before its relay, and one whose relay restarts, receives
// again by itself: after 10 s without a packet it logs out and in again. The
// relay's log shows that it is never served twice: every login of its socket
// takes slot 0, also the one that follows a logout from a slot still held.
TEST(ViewerRelogin, FramesResumeAfterARelayRestartAndAreNeverServedTwice) {
  using Clock = LiveViewer::Clock;
  const fs::path bin = programFolder();
  for (const char* program : {"vidara-sim", "stationhub"})
    ASSERT_TRUE(fs::exists(bin / program)) << program;
  const TempDir temp("viewer-relogin");
  ASSERT_TRUE(temp.valid());
  const fs::path& dir = temp.path();
  const char* relayAddress = "127.5.5.1";
  const char* stationAddress = "127.5.5.2";
  stationhub::testing::writeStationConfig(dir / "Stationhub.cfg",
                                          {{stationAddress, "1 2 3 0 0 1 0 0 0"}});
  const int relayPort = freePorts(relayAddress, 1);
  const int uplinkBase = freePorts(relayAddress, 16);
  const int localBase = freePorts(relayAddress, 8);
  ASSERT_GT(relayPort, 0);
  ASSERT_GT(uplinkBase, 0);
  ASSERT_GT(localBase, 0);
  const std::vector<std::string> relayArgs = {(bin / "stationhub").string(),
                                              "--headless",
                                              "--config",
                                              (dir / "Stationhub.cfg").string(),
                                              "--log",
                                              (dir / "Stationhub.log").string(),
                                              "--bind",
                                              relayAddress,
                                              "--relay-port",
                                              std::to_string(relayPort),
                                              "--uplink-port",
                                              std::to_string(uplinkBase),
                                              "--local-port",
                                              std::to_string(localBase),
                                              "--module-dir",
                                              bin.string()};
  auto output = [&] {
    return "\n--- relay:\n" + readFile(dir / "relay.out") + readFile(dir / "relay2.out") +
           "\n--- log:\n" + readFile(dir / "Stationhub.log") + "\n--- sim:\n" +
           readFile(dir / "sim.out");
  };

  // The viewer first: its login goes nowhere.
  LiveViewer viewer(relayAddress, relayPort);
  const auto started = Clock::now();
  viewer.client().Start();
  ASSERT_TRUE(viewer.client().running());
  const std::string ourPort = "port:" + std::to_string(viewer.client().localPort());

  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  auto sim = std::make_unique<ChildProcess>(
      std::vector<std::string>{(bin / "vidara-sim").string(), "--bind", stationAddress},
      dir / "sim.out");
  ASSERT_TRUE(sim->started());
  auto relay = std::make_unique<ChildProcess>(relayArgs, dir / "relay.out");
  ASSERT_TRUE(relay->started());
  ASSERT_TRUE(viewer.runUntil([&] { return !viewer.frames.empty(); }, 30s)) << output();
  const auto firstFrame = viewer.frames.front().at - started;
  EXPECT_GE(viewer.client().relogins(), 1);
  EXPECT_LT(firstFrame, 25s) << "the login sent again after 10 s reaches the relay";
  viewer.run(2s);
  EXPECT_EQ(viewer.client().signal(), stationhub::link::StreamClient::Signal::kLive);

  // The relay restarts: the new one does not know the viewer until its next
  // login, which comes one interval (10 s) after the last packet. That first
  // re-login is the one that brings the frames back; how soon after it they
  // flow depends on how fast the new relay links the station, which a busy
  // machine slows, so that part is only bounded.
  relay->stop();
  const auto restarted = Clock::now();
  const size_t reloginsBefore = viewer.reloginTimes.size();
  relay = std::make_unique<ChildProcess>(relayArgs, dir / "relay2.out");
  ASSERT_TRUE(relay->started());
  ASSERT_TRUE(viewer.runUntil([&] { return viewer.resumedAfter(restarted).has_value(); }, 60s))
      << output();
  const auto resumedAt = *viewer.resumedAfter(restarted);
  ASSERT_GT(viewer.reloginTimes.size(), reloginsBefore) << output();
  const auto firstRelogin = viewer.reloginTimes[reloginsBefore];
  EXPECT_LT(firstRelogin - restarted, 11500ms) << "the first re-login comes one interval after";
  const auto reloginsToResume =
      std::count_if(viewer.reloginTimes.begin() + static_cast<std::ptrdiff_t>(reloginsBefore),
                    viewer.reloginTimes.end(), [&](Clock::time_point t) { return t < resumedAt; });
  EXPECT_EQ(reloginsToResume, 1) << "the first re-login catches the restarted relay" << output();
  const auto resumed = resumedAt - restarted;
  std::printf("first frame %.1f s after the viewer started, %.1f s after the relay restarted\n",
              std::chrono::duration<double>(firstFrame).count(),
              std::chrono::duration<double>(resumed).count());
  EXPECT_TRUE(viewer.runUntil([&] { return viewer.framesAfter(restarted) > 25u; }, 20s))
      << output();
  EXPECT_EQ(viewer.client().signal(), stationhub::link::StreamClient::Signal::kLive);

  // The station goes silent while the relay keeps the viewer's slot: 10 s
  // later the viewer logs out, which frees the slot, and in, which takes the
  // same slot again.
  auto logoutsFromSlot0 = [&] {
    size_t n = 0;
    for (const auto& line : linesWith(dir / "Stationhub.log", "LOGOUT Req"))
      n += line.find(ourPort) != std::string::npos && line.find("Index:0 ") != std::string::npos;
    return n;
  };
  const size_t logoutsBefore = logoutsFromSlot0();
  sim->stop();
  ASSERT_TRUE(viewer.runUntil([&] { return logoutsFromSlot0() > logoutsBefore; }, 20s)) << output();
  viewer.run(500ms);  // the login that follows the logout
  EXPECT_EQ(viewer.client().signal(), stationhub::link::StreamClient::Signal::kNoSignal);

  // Every login of the viewer's socket took slot 0: it never held two.
  const auto logins = linesWith(dir / "Stationhub.log", "LOGIN :");
  int ours = 0;
  for (const auto& line : logins) {
    if (line.find(ourPort) == std::string::npos) continue;
    ++ours;
    EXPECT_NE(line.find("Index:0 "), std::string::npos) << line;
  }
  EXPECT_GE(ours, 3) << output();
  // No frame came twice: frames less than a second apart follow each other in
  // number (the station counts frames in one byte, so modulo 256).
  for (size_t i = 1; i < viewer.frames.size(); ++i) {
    if (viewer.frames[i].at - viewer.frames[i - 1].at > 1s) continue;
    const auto step = static_cast<uint8_t>(viewer.frames[i].number - viewer.frames[i - 1].number);
    ASSERT_GE(step, 1) << i;
    ASSERT_LE(step, 64) << i;
  }

  viewer.client().Stop();
  relay.reset();
  sim.reset();
}

// The scripted run without a stream: glimmet logs in, keeps its options'
// timing (the snapshot, then the end at --duration), reports the missing
// picture with exit code 2 and logs out as it ends. The end comes from a timer
// whose closure outlives the block that set it up, which a sanitizer build
// checks here.
TEST(GlimmetProgram, EndsAtItsDurationAndReportsThatThereWasNoPicture) {
  const fs::path bin = programFolder();
  ASSERT_TRUE(fs::exists(bin / "glimmet"));
  const TempDir temp("glimmet-run");
  ASSERT_TRUE(temp.valid());
  const fs::path& dir = temp.path();

  // A silent relay: it only reads the requests.
  const int relay = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(relay, 0);
  sockaddr_in a = stationhub::link::ipv4Address("127.8.0.1", 0);
  ASSERT_EQ(bind(relay, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  socklen_t len = sizeof(a);
  ASSERT_EQ(getsockname(relay, reinterpret_cast<sockaddr*>(&a), &len), 0);

  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  const fs::path shot = dir / "shot.jpg";
  ChildProcess viewer({(bin / "glimmet").string(), "--relay", "127.8.0.1", "--relay-port",
                       std::to_string(stationhub::link::portOf(a)), "--station", "2", "--channel",
                       "1", "--snapshot", shot.string(), "--after", "0.2", "--duration", "1.5"},
                      dir / "glimmet.out");
  ASSERT_TRUE(viewer.started());
  EXPECT_EQ(viewer.waitExit(20s), 2) << readFile(dir / "glimmet.out");
  EXPECT_FALSE(fs::exists(shot));
  EXPECT_NE(readFile(dir / "glimmet.out").find("not taken"), std::string::npos);
  EXPECT_NE(readFile(dir / "glimmet.out")
                .find("nothing came from the relay at 127.8.0.1:" +
                      std::to_string(stationhub::link::portOf(a)) +
                      ": is it running, and does it send station 2 channel 1?"),
            std::string::npos)
      << readFile(dir / "glimmet.out");

  std::vector<int> commands;
  uint8_t b[64];
  for (;;) {
    const ssize_t n = recv(relay, b, sizeof(b), MSG_DONTWAIT);
    if (n < 0) break;
    if (n == 8 && b[2] == 2 && b[3] == 1) commands.push_back(b[0] | (b[1] << 8));
  }
  close(relay);
  ASSERT_GE(commands.size(), 2u);
  EXPECT_EQ(commands.front(), 1);  // login
  EXPECT_EQ(commands.back(), 3);   // logout
}

}  // namespace
