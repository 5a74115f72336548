// stationhub --rtsp end to end on loopback: vidara-sim plays the video
// servers, the relay serves every channel over RTSP, and stock tools
// (ffprobe, ffmpeg) and a hand-written client check what a player gets.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <algorithm>
#include <memory>
#include <thread>

#include "link/RelayProtocol.h"
#include "tests/relay/RelayTestSupport.h"
#include "tests/relay/rtsp/RtspTestSupport.h"
#include "tests/support/AudioTestSupport.h"
#include "tests/support/AviReaders.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FreePorts.h"
#include "tests/support/StationConfig.h"

namespace stationhub::relay::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using stationhub::testing::ChildProcess;

constexpr int kLogin = 1, kKeepAlive = 2;
// The simulator's tones, channel by channel.
constexpr double kToneHz[4] = {440.0, 554.37, 659.25, 880.0};

int freeLocalPortBase() {
  const int base = stationhub::testing::freePorts("0.0.0.0", 8);
  return base > 0 ? base : 0;
}

namespace mt = stationhub::media::testing;

class RtspIntegrationTest : public ::testing::Test {
 protected:
  // Each test uses its own block 127.6.<block>.0/24: the relay on .1, the
  // simulated video servers on .2 up, clients on .100 up. `stations` are the
  // settings lines of stations 0 up, each served by the simulator unless
  // `unanswered` names it.
  void startAll(int block, std::vector<std::string> stations = {"1 2 3 0 1 1 1 0 0"},
                const std::vector<std::string>& relayExtra = {}, int unanswered = -1) {
    prefix_ = "127.6." + std::to_string(block) + ".";
    relayIp_ = prefix_ + "1";
    std::vector<stationhub::testing::ConfiguredStation> configured;
    std::vector<std::string> simArgs = {STATIONHUB_VIDARA_SIM, "--header-period", "0.5",
                                        "--frame-log", dir_.file("frames.log")};
    for (size_t s = 0; s < stations.size(); ++s) {
      const std::string address = prefix_ + std::to_string(2 + s);
      configured.push_back({address, stations[s]});
      if (static_cast<int>(s) == unanswered) continue;
      simArgs.insert(simArgs.end(), {"--bind", address});
    }
    simArgs.insert(simArgs.end(), simExtra_.begin(), simExtra_.end());
    stationhub::testing::writeStationConfig(dir_.file("Stationhub.cfg"), configured);
    sim_ = std::make_unique<ChildProcess>(simArgs, dir_.file("sim.out"));
    ASSERT_TRUE(sim_->started());
    startRelay(relayExtra);
  }
  void startRelay(const std::vector<std::string>& extra = {}) {
    const int localBase = freeLocalPortBase();
    ASSERT_NE(localBase, 0);
    std::vector<std::string> args = {STATIONHUB_PROGRAM,
                                     "--headless",
                                     "--config",
                                     dir_.file("Stationhub.cfg"),
                                     "--log",
                                     dir_.file("Stationhub.log"),
                                     "--bind",
                                     relayIp_,
                                     "--local-port",
                                     std::to_string(localBase),
                                     "--rtsp",
                                     relayIp_ + ":0"};
    args.insert(args.end(), extra.begin(), extra.end());
    relay_ = std::make_unique<ChildProcess>(args, dir_.file("stationhub.out"));
    ASSERT_TRUE(relay_->started());
    // The URL the relay prints names the port the system gave it.
    ASSERT_TRUE(waitFor(
        [&] {
          const std::string out = readFile(dir_.file("stationhub.out"));
          const size_t at = out.find("RTSP on rtsp://");
          if (at == std::string::npos) return false;
          const size_t colon = out.find(':', at + 15);
          rtspPort_ = std::atoi(out.c_str() + colon + 1);
          return rtspPort_ > 0;
        },
        10s))
        << output();
  }
  // Waits until the channel answers DESCRIBE with 200: linked, with a key frame.
  void waitForChannel(int station, int channel) {
    ASSERT_TRUE(waitFor(
        [&] {
          RtspConnection c(relayIp_, rtspPort_);
          return c.request("DESCRIBE", url(station, channel), "", 2s).status == 200;
        },
        30s, 100ms))
        << output();
  }
  std::string url(int station, int channel) const {
    return "rtsp://" + relayIp_ + ":" + std::to_string(rtspPort_) + "/" + std::to_string(station) +
           "/" + std::to_string(channel);
  }
  std::unique_ptr<ChildProcess> startTool(const std::string& name,
                                          const std::vector<std::string>& args) {
    std::vector<std::string> argv = {name};
    argv.insert(argv.end(), args.begin(), args.end());
    auto child = std::make_unique<ChildProcess>(argv, dir_.file(name + std::to_string(++tools_)));
    return child;
  }
  // ffmpeg copying the channel's video into framemd5 lines for `seconds`.
  std::unique_ptr<ChildProcess> recordVideo(int station, int channel, const std::string& transport,
                                            const std::string& file, int seconds) {
    return startTool("ffmpeg", {"-v", "error", "-rtsp_transport", transport, "-i",
                                url(station, channel), "-t", std::to_string(seconds), "-map", "0:v",
                                "-c:v", "copy", "-f", "framemd5", "-y", file});
  }
  int logCount(const std::string& message) const {
    int n = 0;
    for (const auto& line : readLines(dir_.file("Stationhub.log")))
      n += line.size() > 20 && line.substr(20) == message;
    return n;
  }
  std::string output() const {
    return "\n--- stationhub:\n" + readFile(dir_.file("stationhub.out")) + "\n--- log:\n" +
           readFile(dir_.file("Stationhub.log")) + "\n--- sim:\n" + readFile(dir_.file("sim.out"));
  }

  // Checks that `md5File` holds consecutive frames of the simulator's channel,
  // each once, at least `minimum` of them.
  void expectFramesOfTheLog(const std::string& md5File, int channel, size_t minimum) {
    const mt::PacketList got = mt::parseFrameMd5(readFile(md5File))[0];
    ASSERT_GE(got.size(), minimum) << readFile(md5File);
    const mt::PacketList sent = mt::simulatorFrames(dir_.file("frames.log"), channel);
    size_t first = sent.size();
    for (size_t i = 0; i < sent.size(); ++i)
      if (sent[i].second == got[0].second) first = i;
    ASSERT_LT(first, sent.size()) << "the first frame is none the simulator sent";
    for (size_t k = 0; k < got.size(); ++k) {
      ASSERT_LT(first + k, sent.size());
      ASSERT_EQ(got[k].second, sent[first + k].second)
          << "frame " << k << " is not the simulator's next frame";
      ASSERT_EQ(got[k].first, sent[first + k].first);
    }
  }

  TempDir dir_;
  std::string prefix_;
  std::string relayIp_;
  int rtspPort_ = 0;
  int tools_ = 0;
  std::vector<std::string> simExtra_;
  std::unique_ptr<ChildProcess> sim_;
  std::unique_ptr<ChildProcess> relay_;
};

TEST_F(RtspIntegrationTest, ProbeSeesMpeg4AtTheChannelSizeAndPcmuAndUnknownPathsAre404) {
  startAll(1);
  waitForChannel(0, 0);
  auto probe = startTool(
      "ffprobe", {"-v", "error", "-rtsp_transport", "tcp", "-show_entries",
                  "stream=codec_name,width,height,sample_rate", "-of", "compact", url(0, 0)});
  ASSERT_EQ(probe->waitExit(20s), 0) << probe->output();
  probe->waitExit(1s);
  const std::string out = readFile(dir_.file("ffprobe1"));
  // Station 0 is PAL at CIF (the settings' size position 2).
  EXPECT_NE(out.find("codec_name=mpeg4|width=352|height=288"), std::string::npos) << out;
  EXPECT_NE(out.find("codec_name=pcm_mulaw|sample_rate=8000"), std::string::npos) << out;

  // Channel 3 is not enabled, station 5 is not linked by a relay at all, and
  // the rest are no channel's path.
  for (const std::string path :
       {"/0/3", "/1/0", "/5/0", "/0", "/00/0", "/0/0x", "/0/0/../../1/1"}) {
    SCOPED_TRACE(path);
    RtspConnection c(relayIp_, rtspPort_);
    EXPECT_EQ(
        c.request("DESCRIBE", "rtsp://" + relayIp_ + ":" + std::to_string(rtspPort_) + path).status,
        404);
  }
}

// The frames a player copies are the simulator's, byte for byte, in order,
// none twice, over both transports.
TEST_F(RtspIntegrationTest, CopiedVideoIsTheSimulatorsFramesOverTcpAndUdp) {
  startAll(2);
  waitForChannel(0, 0);
  waitForChannel(0, 1);
  auto tcp = recordVideo(0, 0, "tcp", dir_.file("tcp.md5"), 4);
  auto udp = recordVideo(0, 1, "udp", dir_.file("udp.md5"), 4);
  ASSERT_EQ(tcp->waitExit(30s), 0) << readFile(dir_.file("ffmpeg1"));
  ASSERT_EQ(udp->waitExit(30s), 0) << readFile(dir_.file("ffmpeg2"));
  // 4 s at 25 frames a second, with room for a loaded machine.
  {
    SCOPED_TRACE("tcp");
    expectFramesOfTheLog(dir_.file("tcp.md5"), 0, 60);
  }
  {
    SCOPED_TRACE("udp");
    expectFramesOfTheLog(dir_.file("udp.md5"), 1, 60);
  }
}

TEST_F(RtspIntegrationTest, SoundDecodesToTheChannelsTone) {
  startAll(3);
  waitForChannel(0, 1);
  auto ffmpeg = startTool(
      "ffmpeg", {"-v", "error", "-rtsp_transport", "tcp", "-i", url(0, 1), "-t", "3", "-map", "0:a",
                 "-f", "s16le", "-ac", "1", "-ar", "8000", "-y", dir_.file("sound.raw")});
  ASSERT_EQ(ffmpeg->waitExit(30s), 0) << readFile(dir_.file("ffmpeg1"));
  const std::string raw = readFile(dir_.file("sound.raw"));
  std::vector<int16_t> samples(raw.size() / 2);
  std::memcpy(samples.data(), raw.data(), samples.size() * 2);
  ASSERT_GE(samples.size(), 8000u) << "at least a second of sound";
  EXPECT_NEAR(stationhub::audio::support::pitchOf(samples, 8000), kToneHz[1], 5.0);
  EXPECT_LT(stationhub::audio::support::longestQuietRun(samples), 40u) << "no gap in the sound";
}

// A session opened in the middle of an interval of key frames starts with the
// last key frame at once: its first video packet follows PLAY within a frame
// interval (40 ms at 25 frames a second), not at the next key frame.
TEST_F(RtspIntegrationTest, FirstPictureFollowsPlayWithinOneFrameInterval) {
  startAll(4);
  waitForChannel(0, 0);
  RtspConnection c(relayIp_, rtspPort_);
  ASSERT_EQ(c.request("DESCRIBE", url(0, 0), "Accept: application/sdp\r\n").status, 200);
  const auto setup = c.request("SETUP", url(0, 0) + "/stream=0",
                               "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n");
  ASSERT_EQ(setup.status, 200);
  std::string session = setup.headers.at("Session");
  session = session.substr(0, session.find(';'));
  // Somewhere in the middle of the 32-frame interval of key frames.
  std::this_thread::sleep_for(std::chrono::milliseconds(300 + std::rand() % 500));
  const auto asked = Clock::now();
  ASSERT_TRUE(c.sendRaw("PLAY " + url(0, 0) + " RTSP/1.0\r\nCSeq: 9\r\nSession: " + session +
                        "\r\nRange: npt=0-\r\n\r\n"));
  const std::string first = c.readInterleaved(0, 2s);
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked);
  ASSERT_GE(first.size(), 16u);
  RecordProperty("first_video_packet_ms", static_cast<int>(waited.count()));
  EXPECT_LE(waited, 40ms);
  // The RTP payload starts a key frame: its config (VOS) or an intra picture.
  const std::string payload = first.substr(12);
  const bool config = payload.compare(0, 4, std::string("\0\0\x01\xB0", 4)) == 0;
  const bool intra = payload.compare(0, 4, std::string("\0\0\x01\xB6", 4)) == 0 &&
                     (static_cast<uint8_t>(payload[4]) >> 6) == 0;
  EXPECT_TRUE(config || intra);
}

TEST_F(RtspIntegrationTest, AStationNotLinkedAnswers503) {
  // Station 1 is used, but no video server answers at its address.
  startAll(5, {"1 2 3 0 1 1 1 0 0", "1 2 3 0 1 1 0 0 0"}, {}, 1);
  waitForChannel(0, 0);
  RtspConnection c(relayIp_, rtspPort_);
  EXPECT_EQ(c.request("DESCRIBE", url(1, 0)).status, 503);
  EXPECT_EQ(c.request("DESCRIBE", url(0, 0)).status, 200) << "the same connection goes on";
}

// Malformed and hostile requests by hand get an error answer (or a closed
// connection) and the relay goes on serving.
TEST_F(RtspIntegrationTest, MalformedRequestsGetErrorsAndTheRelayGoesOn) {
  startAll(6);
  waitForChannel(0, 0);
  const std::string u = url(0, 0);
  struct Case {
    const char* name;
    std::string bytes;
    int status;  // 0: the server may close or wait instead of answering
  };
  const Case cases[] = {
      {"garbage", "GARBAGE\r\n\r\n", 400},
      {"no CSeq", "DESCRIBE " + u + " RTSP/1.0\r\n\r\n", 400},
      {"unknown method", "FOO " + u + " RTSP/1.0\r\nCSeq: 1\r\n\r\n", 400},
      {"setup without transport", "SETUP " + u + "/stream=0 RTSP/1.0\r\nCSeq: 1\r\n\r\n", 461},
      {"play without session", "PLAY " + u + " RTSP/1.0\r\nCSeq: 1\r\nSession: 77\r\n\r\n", 454},
      {"escape from the path", "DESCRIBE " + u + "/../../../x RTSP/1.0\r\nCSeq: 1\r\n\r\n", 404},
      {"other version", "DESCRIBE " + u + " RTSP/9.9\r\nCSeq: 1\r\n\r\n", 0},
      {"binary", std::string("\0\xff\x10\x80\r\n\r\n", 8), 0},
      {"huge header",
       "DESCRIBE " + u + " RTSP/1.0\r\nCSeq: 1\r\nX: " + std::string(70000, 'a') + "\r\n\r\n", 0},
      {"body never sent",
       "DESCRIBE " + u + " RTSP/1.0\r\nCSeq: 1\r\nContent-Length: 99999999\r\n\r\nabc", 0},
  };
  std::vector<std::unique_ptr<RtspConnection>> open;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = std::make_unique<RtspConnection>(relayIp_, rtspPort_);
    ASSERT_TRUE(c->connected());
    ASSERT_TRUE(c->sendRaw(k.bytes));
    const auto reply = c->readReply(k.status == 0 ? 500ms : 5s);
    if (k.status != 0) {
      EXPECT_EQ(reply.status, k.status);
    }
    open.push_back(std::move(c));
  }
  // With every hostile connection still open, a player is served.
  auto probe = startTool("ffprobe", {"-v", "error", "-rtsp_transport", "tcp", "-show_entries",
                                     "stream=codec_name", "-of", "compact", u});
  ASSERT_EQ(probe->waitExit(20s), 0);
  EXPECT_NE(readFile(dir_.file("ffprobe1")).find("mpeg4"), std::string::npos);
  EXPECT_TRUE(relay_->running());
}

// A second relay on a taken RTSP port ends at once with the code of a busy
// relay port, naming the address.
TEST_F(RtspIntegrationTest, BusyRtspPortEndsWithFourNamingIt) {
  startAll(7);
  TempDir other;
  stationhub::testing::writeStationConfig(other.file("Stationhub.cfg"), {});
  const std::string taken = relayIp_ + ":" + std::to_string(rtspPort_);
  ChildProcess second({STATIONHUB_PROGRAM, "--headless", "--config", other.file("Stationhub.cfg"),
                       "--log", other.file("Stationhub.log"), "--bind", prefix_ + "50",
                       "--local-port", std::to_string(freeLocalPortBase()), "--rtsp", taken},
                      ChildProcess::Streams::Merged);
  EXPECT_EQ(second.waitExit(20s), 4);
  EXPECT_NE(second.output().find("cannot serve RTSP on " + taken), std::string::npos)
      << second.output();
  EXPECT_TRUE(relay_->running());
}

// With a user and a password file the channels ask for digest
// authentication; a player with the password is served.
TEST_F(RtspIntegrationTest, DigestAccessControlRefusesAStrangerAndServesTheUser) {
  std::ofstream(dir_.file("password")) << "s3cret\n";
  startAll(8, {"1 2 3 0 1 1 1 0 0"},
           {"--rtsp-user", "viewer", "--rtsp-password-file", dir_.file("password")});
  RtspConnection c(relayIp_, rtspPort_);
  auto refused = c.request("DESCRIBE", url(0, 0));
  EXPECT_EQ(refused.status, 401);
  EXPECT_NE(refused.headers["WWW-Authenticate"].find("Digest"), std::string::npos);
  const std::string withUser =
      "rtsp://viewer:s3cret@" + relayIp_ + ":" + std::to_string(rtspPort_) + "/0/0";
  ASSERT_TRUE(waitFor(
      [&] {
        auto probe = startTool("ffprobe", {"-v", "error", "-rtsp_transport", "tcp", "-show_entries",
                                           "stream=codec_name", "-of", "compact", withUser});
        return probe->waitExit(20s) == 0 &&
               readFile(dir_.file("ffprobe" + std::to_string(tools_))).find("mpeg4") !=
                   std::string::npos;
      },
      30s, 200ms))
      << output();
  auto wrong = startTool(
      "ffprobe", {"-v", "error", "-rtsp_transport", "tcp",
                  "rtsp://viewer:x@" + relayIp_ + ":" + std::to_string(rtspPort_) + "/0/0"});
  EXPECT_NE(wrong->waitExit(20s), 0);
}

// A ServerDown ends the station's sessions (the player sees the end of the
// stream and exits); after the relink a new session works.
TEST_F(RtspIntegrationTest, ServerDownEndsTheSessionsAndANewOneWorksAfterTheRelink) {
  // The simulated server stops answering keep-alives 4 s after each link until SIGUSR1.
  simExtra_ = {"--mute-keepalive", "4"};
  startAll(9);
  waitForChannel(0, 0);
  auto player = startTool("ffmpeg", {"-v", "error", "-rtsp_transport", "tcp", "-i", url(0, 0),
                                     "-map", "0:v", "-c", "copy", "-f", "null", "-"});
  ASSERT_TRUE(waitFor([&] { return logCount("+----------Station 0: Server Down!!") >= 1; }, 40s))
      << output();
  // The player ends by itself once the stream has ended.
  EXPECT_TRUE(player->waitExit(10s).has_value()) << "the session outlived its station";
  sim_->signal(SIGUSR1);
  ASSERT_TRUE(waitFor([&] { return logCount("+----------Link to Station 0") >= 2; }, 40s))
      << output();
  waitForChannel(0, 0);
  auto again = recordVideo(0, 0, "tcp", dir_.file("again.md5"), 2);
  ASSERT_EQ(again->waitExit(30s), 0);
  EXPECT_GE(mt::parseFrameMd5(readFile(dir_.file("again.md5")))[0].size(), 25u);
}

// Ten sessions on one channel and one on every channel of four stations,
// while a relay client keeps its full frame rate; a player killed with
// SIGKILL has its session freed, as the metrics show.
TEST_F(RtspIntegrationTest, ManySessionsLeaveTheRelayClientItsRateAndAKilledOneIsFreed) {
  // Four stations, every channel at 12.5 frames a second (frame-rate position 1).
  const std::string everyChannel = "1 2 3 1 1 1 1 1 1";
  const int httpPort = freeTcpPort("127.6.10.1");
  ASSERT_NE(httpPort, 0);
  startAll(10, {everyChannel, everyChannel, everyChannel, everyChannel},
           {"--http", "127.6.10.1:" + std::to_string(httpPort)});
  for (int s = 0; s < 4; ++s)
    for (int ch = 0; ch < 4; ++ch) waitForChannel(s, ch);

  std::vector<std::unique_ptr<ChildProcess>> players;
  auto play = [&](int s, int ch) {
    players.push_back(
        startTool("ffmpeg", {"-v", "error", "-rtsp_transport", "tcp", "-i", url(s, ch), "-map",
                             "0:v", "-c", "copy", "-f", "null", "-"}));
  };
  for (int i = 0; i < 10; ++i) play(0, 0);
  for (int s = 0; s < 4; ++s)
    for (int ch = 0; ch < 4; ++ch) play(s, ch);

  httplib::Client http(relayIp_, httpPort);
  http.set_read_timeout(5, 0);
  // A metric of the channel, -1 while it cannot be read.
  auto metric = [&](const std::string& name, int s, int ch) -> double {
    auto res = http.Get("/metrics");
    if (!res || res->status != 200) return -1;
    const std::string key =
        name + "{station=\"" + std::to_string(s) + "\",channel=\"" + std::to_string(ch) + "\"} ";
    const size_t at = res->body.find(key);
    return at == std::string::npos ? -1 : std::atof(res->body.c_str() + at + key.size());
  };
  ASSERT_TRUE(waitFor([&] { return metric("stationhub_rtsp_sessions", 0, 0) == 11; }, 30s, 100ms))
      << metric("stationhub_rtsp_sessions", 0, 0) << output();
  for (int s = 0; s < 4; ++s)
    for (int ch = 0; ch < 4; ++ch)
      EXPECT_TRUE(
          waitFor([&] { return metric("stationhub_rtsp_sessions", s, ch) >= 1; }, 20s, 100ms))
          << "station " << s << " channel " << ch << ": "
          << readFile(dir_.file("ffmpeg" + std::to_string(11 + 4 * s + ch)));
  const auto status = http.Get("/status.json");
  ASSERT_TRUE(status);
  EXPECT_NE(status->body.find("\"rtsp\":{\"url\":\"" + url(3, 3) + "\",\"sessions\":1,"),
            std::string::npos)
      << status->body;
  // The page names each channel's URL and sessions, and stays well-formed.
  const auto page = http.Get("/");
  ASSERT_TRUE(page);
  std::ofstream(dir_.file("page.html")) << page->body;
  const std::string check = "python3 " STATIONHUB_CHECK_PAGE " " + dir_.file("page.html") + " '" +
                            url(0, 0) + "' '11 RTSP sessions' '" + url(3, 3) + "' > " +
                            dir_.file("check.out") + " 2>&1";
  EXPECT_EQ(std::system(check.c_str()), 0) << readFile(dir_.file("check.out"));

  // A relay client of station 1 channel 2 all the while.
  TestClient client((prefix_ + "100").c_str());
  client.relayIp = relayIp_;
  client.relayPort = 25500;
  client.request(kLogin, 1, 2);
  int frames = 0;
  auto lastKeepAlive = Clock::now();
  const auto end = Clock::now() + 8s;
  while (Clock::now() < end) {
    if (Clock::now() - lastKeepAlive >= 1s) {
      client.request(kKeepAlive, 1, 2);
      lastKeepAlive = Clock::now();
    }
    const auto packet = client.receive(20000);
    link::PacketHead head;
    link::DataPacketView view;
    if (packet.empty() ||
        !link::checkRelayPacket(packet.data(), static_cast<int>(packet.size()), head) ||
        head.type != 2 ||
        !link::parseDataPacket(packet.data(), static_cast<int>(packet.size()), view) ||
        view.fields.mediaFlag != 1)
      continue;
    if (view.fields.fragmentIndex + 1 == view.fields.fragmentCount) ++frames;
  }
  // 8 s at 12.5 frames a second: 100; a few may be lost to a busy machine.
  EXPECT_GE(frames, 90) << output();
  for (auto& p : players) EXPECT_TRUE(p->running()) << "every session is served";
  const double sentBefore = metric("stationhub_rtsp_bytes_sent_total", 0, 0);
  EXPECT_GT(sentBefore, 0);

  // A player killed outright: its session is freed, the others go on.
  players.front()->signal(SIGKILL);
  EXPECT_TRUE(waitFor([&] { return metric("stationhub_rtsp_sessions", 0, 0) == 10; }, 30s, 200ms))
      << metric("stationhub_rtsp_sessions", 0, 0);
  EXPECT_GT(metric("stationhub_rtsp_bytes_sent_total", 0, 0), sentBefore);

  // Exit while every session is sending: the sessions end and the relay ends
  // cleanly (it used to abort now and then, a stream still writing to a
  // connection being closed).
  EXPECT_EQ(relay_->stop(20s), 0) << output();
  for (auto& p : players) EXPECT_TRUE(p->waitExit(20s).has_value()) << "a session outlived Exit";
}

}  // namespace
}  // namespace stationhub::relay::testing
