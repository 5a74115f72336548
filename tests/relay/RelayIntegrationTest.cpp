// The relay program end to end on loopback: vidara-sim plays two video
// servers, stationhub relays them, and test clients log in over UDP.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <algorithm>
#include <memory>

#include "platform/FfmpegHandles.h"
#include "tests/relay/RelayTestSupport.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FreePorts.h"
#include "tests/support/StationConfig.h"

namespace stationhub::relay::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using stationhub::testing::ChildProcess;

constexpr int kLogin = 1, kKeepAlive = 2, kAudioOut = 4;

// What one client has received, with video frames reassembled as a receiver does.
struct ReceivedStream {
  std::vector<std::string> firstPackets;  // kind of the first few packets, in order
  uint16_t pacing = 0;
  int videoHeaders = 0;
  int audioHeaders = 0;
  int audioPackets = 0;
  int videoPackets = 0;
  int lostFrames = 0;
  std::vector<std::vector<uint8_t>> frames;  // complete video frames from the first key frame
  std::vector<uint8_t> assembling;
  int nextIndex = 0;
  Clock::time_point lastPacket{};
  Clock::time_point lastFrame{};
  Clock::duration longestFrameGap{};  // between two whole video frames
  int longGaps = 0;                   // gaps between whole video frames of over 400 ms

  void feed(const std::vector<uint8_t>& packet) {
    link::PacketHead head;
    if (!link::checkRelayPacket(packet.data(), static_cast<int>(packet.size()), head)) return;
    lastPacket = Clock::now();
    std::string kind;
    if (head.type == 1) {
      link::HeaderPacketView view;
      if (!link::parseHeaderPacket(packet.data(), static_cast<int>(packet.size()), view)) return;
      kind = view.mediaFlag == 1 ? "video header" : "audio header";
      ++(view.mediaFlag == 1 ? videoHeaders : audioHeaders);
    } else if (head.type == 3) {
      kind = "pacing";
      link::parsePacingPacket(packet.data(), static_cast<int>(packet.size()), pacing);
    } else {
      link::DataPacketView view;
      if (!link::parseDataPacket(packet.data(), static_cast<int>(packet.size()), view)) return;
      kind = view.fields.mediaFlag == 1 ? "video" : "audio";
      if (view.fields.mediaFlag == 0) {
        ++audioPackets;
      } else {
        ++videoPackets;
        addFragment(view);
      }
    }
    if (firstPackets.size() < 3) firstPackets.push_back(kind);
  }

  void addFragment(const link::DataPacketView& view) {
    if (view.fields.fragmentIndex == 0) {
      if (nextIndex != 0) ++lostFrames;
      assembling.clear();
      nextIndex = 0;
      if (frames.empty() && view.fields.keyFlag == 0) return;  // wait for a key frame
    } else if (view.fields.fragmentIndex != nextIndex) {
      if (nextIndex != 0) ++lostFrames;
      nextIndex = 0;
      return;
    }
    assembling.insert(assembling.end(), view.payload, view.payload + view.payloadLength);
    nextIndex = view.fields.fragmentIndex + 1;
    if (nextIndex == view.fields.fragmentCount) {
      const auto now = Clock::now();
      if (!frames.empty()) {
        longestFrameGap = std::max(longestFrameGap, now - lastFrame);
        if (now - lastFrame > std::chrono::milliseconds(400)) ++longGaps;
      }
      lastFrame = now;
      frames.push_back(assembling);
      nextIndex = 0;
    }
  }
};

// A logged-in client that reads its stream and keeps its login alive.
class StreamingClient {
 public:
  StreamingClient(const char* ip, const std::string& relayIp, int station, int channel)
      : client_(ip), station_(station), channel_(channel) {
    client_.relayIp = relayIp;
    client_.relayPort = 25500;
  }
  void login() { client_.request(kLogin, station_, channel_); }
  void keepAlives(bool on) { keepAlives_ = on; }
  // Reads for `span`, sending a keep-alive every second while enabled.
  void pump(std::chrono::milliseconds span) {
    const auto end = Clock::now() + span;
    while (Clock::now() < end) {
      if (keepAlives_ && Clock::now() - lastKeepAlive_ >= 1s) {
        client_.request(kKeepAlive, station_, channel_);
        lastKeepAlive_ = Clock::now();
      }
      const auto packet = client_.receive(20000);
      if (!packet.empty()) stream.feed(packet);
    }
  }
  TestClient& socket() { return client_; }
  ReceivedStream stream;

 private:
  TestClient client_;
  int station_;
  int channel_;
  bool keepAlives_ = true;
  Clock::time_point lastKeepAlive_ = Clock::now();
};

// Pumps every client together for `span`.
void pumpAll(std::vector<StreamingClient*> clients, std::chrono::milliseconds span) {
  const auto end = Clock::now() + span;
  while (Clock::now() < end)
    for (StreamingClient* c : clients) c->pump(10ms);
}

struct DecodedPictures {
  int count = 0;
  int width = 0;
  int height = 0;
};

// Decodes the frames with libavcodec's MPEG-4 decoder.
DecodedPictures decodeMpeg4(const std::vector<std::vector<uint8_t>>& frames) {
  DecodedPictures result;
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MPEG4);
  if (codec == nullptr) return result;
  const platform::CodecContextPtr context(avcodec_alloc_context3(codec));
  const platform::PacketPtr packet(av_packet_alloc());
  const platform::FramePtr picture(av_frame_alloc());
  if (!context || !packet || !picture || avcodec_open2(context.get(), codec, nullptr) < 0)
    return result;
  auto drain = [&] {
    while (avcodec_receive_frame(context.get(), picture.get()) == 0) {
      ++result.count;
      result.width = picture->width;
      result.height = picture->height;
    }
  };
  for (const auto& f : frames) {
    if (av_new_packet(packet.get(), static_cast<int>(f.size())) < 0) break;
    std::copy(f.begin(), f.end(), packet->data);
    avcodec_send_packet(context.get(), packet.get());
    av_packet_unref(packet.get());
    drain();
  }
  avcodec_send_packet(context.get(), nullptr);
  drain();
  return result;
}

// Eight consecutive UDP ports free on every address, for the station links.
int freeLocalPortBase() {
  const int base = stationhub::testing::freePorts("0.0.0.0", 8);
  return base > 0 ? base : 0;
}

class RelayIntegrationTest : public ::testing::Test {
 protected:
  // Each test case uses its own block 127.1.<block>.0/24: the relay on .1, the
  // simulated video servers on .2 and .3, clients on .10 and up.
  // With `unansweredStation`, station 2 is used too, at an address where no
  // video server answers.
  void startAll(int block, const std::vector<std::string>& simExtra = {},
                bool unansweredStation = false) {
    prefix_ = "127.1." + std::to_string(block) + ".";
    relayIp_ = prefix_ + "1";
    // Station 0: PAL, channels 0 and 1; station 1: NTSC, channels 0 and 1.
    std::vector<stationhub::testing::ConfiguredStation> stations = {
        {prefix_ + "2", "1 2 3 0 1 1 1 0 0"}, {prefix_ + "3", "1 2 3 0 0 1 1 0 0"}};
    if (unansweredStation) stations.push_back({prefix_ + "4", "1 2 3 0 1 1 1 0 0"});
    stationhub::testing::writeStationConfig(dir_.file("Stationhub.cfg"), stations);
    std::vector<std::string> simArgs = {
        STATIONHUB_VIDARA_SIM, "--bind", prefix_ + "2", "--bind",        prefix_ + "3",
        "--header-period",     "0.5",    "--mp3-out",   dir_.file("mp3")};
    simArgs.insert(simArgs.end(), simExtra.begin(), simExtra.end());
    sim_ = std::make_unique<ChildProcess>(simArgs, dir_.file("sim.out"));
    const int localBase = freeLocalPortBase();
    ASSERT_NE(localBase, 0);
    relay_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{STATIONHUB_PROGRAM, "--headless", "--config",
                                 dir_.file("Stationhub.cfg"), "--log", dir_.file("Stationhub.log"),
                                 "--bind", relayIp_, "--local-port", std::to_string(localBase)},
        dir_.file("stationhub.out"));
    ASSERT_TRUE(sim_->started());
    ASSERT_TRUE(relay_->started());
    ASSERT_TRUE(waitForLog("+----------Link to Station 0", 1, 15s)) << output();
    ASSERT_TRUE(waitForLog("+----------Link to Station 1", 1, 15s)) << output();
    // Give the stations time to raise their headers, so logins find them.
    std::this_thread::sleep_for(1500ms);
  }

  bool waitForLog(const std::string& message, int times, std::chrono::milliseconds timeout) {
    return waitFor([&] { return logCount(message) >= times; }, timeout);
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
  std::string clientIp(int n) const { return prefix_ + std::to_string(10 + n); }

  TempDir dir_;
  std::string prefix_;
  std::string relayIp_;
  std::unique_ptr<ChildProcess> sim_;
  std::unique_ptr<ChildProcess> relay_;
};

TEST_F(RelayIntegrationTest, ClientsReceiveDecodableStreamsAndExpireWithoutKeepAlives) {
  startAll(20);
  StreamingClient pal(clientIp(0).c_str(), relayIp_, 0, 0);
  StreamingClient other(clientIp(1).c_str(), relayIp_, 0, 1);
  StreamingClient ntsc(clientIp(2).c_str(), relayIp_, 1, 0);
  StreamingClient silent(clientIp(3).c_str(), relayIp_, 0, 0);
  pal.login();
  other.login();
  ntsc.login();
  silent.login();
  const auto silentLogin = Clock::now();
  silent.keepAlives(false);
  pumpAll({&pal, &other, &ntsc, &silent}, 4s);

  EXPECT_EQ(pal.stream.firstPackets,
            (std::vector<std::string>{"video header", "pacing", "audio header"}))
      << output();
  EXPECT_EQ(pal.stream.pacing, 40) << "PAL at frame-rate 0";
  EXPECT_EQ(ntsc.stream.pacing, 33) << "NTSC at frame-rate 0";
  EXPECT_EQ(pal.stream.videoHeaders, 1) << "one header of each kind per login";
  EXPECT_EQ(pal.stream.audioHeaders, 1);
  EXPECT_GT(pal.stream.audioPackets, 10);
  ASSERT_GT(pal.stream.frames.size(), 20u);
  const DecodedPictures palPictures = decodeMpeg4(pal.stream.frames);
  EXPECT_GE(palPictures.count, static_cast<int>(pal.stream.frames.size()) - 2);
  // Two channels enabled: the link sends the CIF size of the station's standard.
  EXPECT_EQ(palPictures.width, 352);
  EXPECT_EQ(palPictures.height, 288);
  const DecodedPictures ntscPictures = decodeMpeg4(ntsc.stream.frames);
  EXPECT_GT(ntscPictures.count, 20);
  EXPECT_EQ(ntscPictures.width, 320);
  EXPECT_EQ(ntscPictures.height, 240);
  // The second channel is a stream of its own.
  EXPECT_EQ(other.stream.firstPackets,
            (std::vector<std::string>{"video header", "pacing", "audio header"}));
  EXPECT_GT(decodeMpeg4(other.stream.frames).count, 20);
  EXPECT_GT(silent.stream.videoPackets, 0);

  // Ten more clients on one channel: the eleventh of them gets nothing.
  std::vector<std::unique_ptr<StreamingClient>> crowd;
  std::vector<StreamingClient*> all = {&pal, &silent};
  for (int i = 0; i < 10; ++i) {
    crowd.push_back(std::make_unique<StreamingClient>(clientIp(4 + i).c_str(), relayIp_, 1, 1));
    crowd.back()->login();
    all.push_back(crowd.back().get());
    std::this_thread::sleep_for(30ms);  // logins in a known order
  }
  ASSERT_TRUE(waitForLog("+---------------LOGIN : Station_ID:1 Channel_ID:1 Index:9 from IP:" +
                             clientIp(13) + ", port:" + std::to_string(crowd[9]->socket().port()),
                         1, 5s))
      << output();
  StreamingClient eleventh(clientIp(14).c_str(), relayIp_, 1, 1);
  eleventh.login();
  all.push_back(&eleventh);
  pumpAll(all, 2s);
  for (size_t i = 0; i < 10; ++i) EXPECT_GT(crowd[i]->stream.videoPackets, 0) << i;
  EXPECT_EQ(eleventh.stream.videoPackets + eleventh.stream.audioPackets, 0);
  EXPECT_TRUE(waitForLog("+---------------LOGIN : Station_ID:1 Channel_ID:1 Index:10 from IP:" +
                             clientIp(14) + ", port:" + std::to_string(eleventh.socket().port()),
                         1, 2s));

  // The silent client sent nothing after its login: the relay drops it 8 to 10 s later.
  const auto until = silentLogin + 11s;
  if (Clock::now() < until)
    pumpAll({&pal, &silent},
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()));
  const auto served = silent.stream.lastPacket - silentLogin;
  EXPECT_GT(served, 7500ms) << "dropped too early";
  EXPECT_LT(served, 10500ms) << "dropped too late";
  EXPECT_LT(Clock::now() - pal.stream.lastPacket, 500ms) << "kept-alive client still receives";
}

// A station marked used whose server never answers is probed again and again
// (each probe waits for its answer); that must hold up no other station: the
// two that answer keep their whole frame rate without a drop or a gap.
TEST_F(RelayIntegrationTest, AStationThatNeverAnswersDisturbsNoOtherStation) {
  startAll(27, {}, /*unansweredStation=*/true);
  StreamingClient pal(clientIp(0).c_str(), relayIp_, 0, 0);
  StreamingClient ntsc(clientIp(1).c_str(), relayIp_, 1, 0);
  pal.login();
  ntsc.login();
  pumpAll({&pal, &ntsc}, 8s);

  struct Expected {
    const char* name;
    const StreamingClient& client;
    size_t minimumFrames;  // 80 % of 7 s at the station's frame rate
  };
  for (const Expected& e : {Expected{"PAL", pal, 140}, Expected{"NTSC", ntsc, 168}}) {
    SCOPED_TRACE(e.name);
    EXPECT_EQ(e.client.stream.lostFrames, 0) << output();
    EXPECT_GE(e.client.stream.frames.size(), e.minimumFrames);
    // A probe of the silent station holds its link for 0.5 s; a window thread
    // that waited for it stopped every stream five times in 8 s. One long gap
    // is allowed for a machine busy with other work.
    EXPECT_LE(e.client.stream.longGaps, 1) << e.client.stream.longGaps << " gaps of over 400 ms";
    EXPECT_LT(e.client.stream.longestFrameGap, 1s)
        << std::chrono::duration_cast<std::chrono::milliseconds>(e.client.stream.longestFrameGap)
               .count()
        << " ms without a frame";
  }
  for (const std::string& line : readLines(dir_.file("Stationhub.log")))
    EXPECT_EQ(line.find("Frame Drop"), std::string::npos) << line;
  EXPECT_EQ(logCount("+----------Link to Station 2"), 0) << "station 2 never answers";
}

// A SIGTERM that comes while the relay is still starting (loading Qt and its
// modules takes most of a second) ends it as cleanly as one that comes later.
// Here it is pending before the program's first instruction: blocked in this
// thread while the relay is spawned (the mask is inherited) and sent at once.
TEST_F(RelayIntegrationTest, SigtermWhileStartingEndsCleanly) {
  prefix_ = "127.1.28.";
  stationhub::testing::writeStationConfig(dir_.file("Stationhub.cfg"), {});
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigset_t before;
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &term, &before), 0);
  relay_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{STATIONHUB_PROGRAM, "--headless", "--config",
                               dir_.file("Stationhub.cfg"), "--log", dir_.file("Stationhub.log"),
                               "--bind", prefix_ + "1", "--relay-port", "0", "--uplink-port", "0",
                               "--local-port", std::to_string(freeLocalPortBase())},
      dir_.file("stationhub.out"));
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &before, nullptr), 0);
  ASSERT_TRUE(relay_->started());
  relay_->signal(SIGTERM);
  ASSERT_TRUE(relay_->waitExit(30s)) << output();
  EXPECT_EQ(relay_->exitCode(), 0) << output();
  EXPECT_EQ(readLines(dir_.file("Stationhub.cfg")).size(), 33u);
  const auto lines = readLines(dir_.file("Stationhub.log"));
  ASSERT_FALSE(lines.empty()) << output();
  EXPECT_EQ(lines.back().substr(20), "+Program Exit!!");
}

TEST_F(RelayIntegrationTest, SigtermEndsWithinTwoSecondsWritingSettingsAndExitLine) {
  startAll(21);
  std::filesystem::remove(dir_.file("Stationhub.cfg"));
  const auto start = Clock::now();
  relay_->signal(SIGTERM);
  ASSERT_TRUE(relay_->waitExit(5s));
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_EQ(relay_->exitCode(), 0);
  EXPECT_EQ(readLines(dir_.file("Stationhub.cfg")).size(), 33u);
  EXPECT_EQ(readLines(dir_.file("Stationhub.cfg"))[0], prefix_ + "2");
  const auto lines = readLines(dir_.file("Stationhub.log"));
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2].substr(20), "+-----Stop Running!!");
  EXPECT_EQ(lines.back().substr(20), "+Program Exit!!");
}

// "stationhub config set" beside a running relay: the relay changed nothing,
// so its exit leaves the file as set, for the next start to read.
TEST_F(RelayIntegrationTest, ConfigSetBesideARunningRelayIsKeptWhenTheRelayEnds) {
  startAll(29);
  ChildProcess set({STATIONHUB_PROGRAM, "config", "--config", dir_.file("Stationhub.cfg"), "set",
                    "2", "address=" + prefix_ + "9", "used=1", "channels=0"},
                   dir_.file("config.out"));
  ASSERT_EQ(set.waitExit(20s), 0) << readFile(dir_.file("config.out"));
  relay_->signal(SIGTERM);
  ASSERT_TRUE(relay_->waitExit(10s));
  EXPECT_EQ(relay_->exitCode(), 0);
  const auto lines = readLines(dir_.file("Stationhub.cfg"));
  ASSERT_EQ(lines.size(), 33u);
  EXPECT_EQ(lines[0], prefix_ + "2");
  EXPECT_EQ(lines[4], prefix_ + "9");
  EXPECT_EQ(lines[5], "1 2 3 0 0 1 0 0 0");
}

TEST_F(RelayIntegrationTest, LostStationIsLinkedAgainAndFramesFlowToTheLoggedInClient) {
  // The simulated servers stop answering keep-alives 3 s after each link until SIGUSR1.
  startAll(22, {"--mute-keepalive", "3"});
  StreamingClient viewer(clientIp(0).c_str(), relayIp_, 0, 0);
  viewer.login();
  viewer.pump(500ms);
  ASSERT_TRUE(waitFor(
      [&] {
        viewer.pump(100ms);
        return logCount("+----------Station 0: Server Down!!") >= 1;
      },
      30s))
      << output();
  sim_->signal(SIGUSR1);  // the servers answer again
  ASSERT_TRUE(waitFor(
      [&] {
        viewer.pump(100ms);
        return logCount("+----------Link to Station 0") >= 2;
      },
      20s))
      << output();
  const size_t framesBefore = viewer.stream.frames.size();
  const int packetsBefore = viewer.stream.videoPackets;
  viewer.pump(2s);
  EXPECT_GT(viewer.stream.videoPackets, packetsBefore) << output();
  EXPECT_GT(viewer.stream.frames.size(), framesBefore);
}

// A 417- or 418-byte MPEG-1 Layer III frames of 128 kbit/s at 44.1 kHz, made by ffmpeg.
std::vector<std::vector<uint8_t>> mp3Frames(const TempDir& dir) {
  const std::string path = dir.file("tone.mp3");
  const std::string command =
      "ffmpeg -v error -y -f lavfi -i sine=frequency=440:duration=1 -ar 44100 -ac 1 "
      "-c:a libmp3lame -b:a 128k -write_xing 0 -id3v2_version 0 " +
      path;
  if (std::system(command.c_str()) != 0) return {};
  const std::string bytes = readFile(path);
  std::vector<std::vector<uint8_t>> frames;
  size_t i = 0;
  while (i + 4 <= bytes.size()) {
    const auto b = [&](size_t k) { return static_cast<uint8_t>(bytes[i + k]); };
    if (b(0) != 0xFF || (b(1) & 0xFE) != 0xFA || (b(2) >> 4) != 9) {
      ++i;
      continue;
    }
    const size_t size = 417 + ((b(2) >> 1) & 1);
    if (i + size > bytes.size()) break;
    frames.emplace_back(bytes.begin() + i, bytes.begin() + i + size);
    i += size;
  }
  return frames;
}

TEST_F(RelayIntegrationTest, UplinkAudioWithTheRightTokenReachesTheStation) {
  const auto frames = mp3Frames(dir_);
  ASSERT_GE(frames.size(), 20u) << "ffmpeg with libmp3lame is needed";
  startAll(23);
  TestClient voxcast(clientIp(0).c_str());
  voxcast.relayIp = relayIp_;
  voxcast.relayPort = 25500;
  const uint8_t token[4] = {0x12, 0x34, 0x56, 0x78};
  voxcast.request(kAudioOut, 0, 0, token);
  ASSERT_TRUE(waitForLog("+---------------AudioOut Req: Station_ID:0 from IP:" + clientIp(0) +
                             ", port:" + std::to_string(voxcast.port()),
                         1, 5s));
  const std::string received = dir_.file("mp3-" + prefix_ + "2");
  auto send = [&](const std::vector<uint8_t>& frame, const uint8_t* t) {
    std::vector<uint8_t> datagram(t, t + 4);
    datagram.insert(datagram.end(), frame.begin(), frame.end());
    voxcast.sendTo(datagram.data(), static_cast<int>(datagram.size()), 25501, relayIp_.c_str());
    std::this_thread::sleep_for(26ms);  // one frame's time
  };
  for (size_t i = 0; i < 20; ++i) send(frames[i], token);
  ASSERT_TRUE(waitFor([&] { return readFile(received).size() >= 20 * 417; }, 5s)) << output();
  std::string expected;
  for (size_t i = 0; i < 20; ++i) expected.append(frames[i].begin(), frames[i].end());
  EXPECT_EQ(readFile(received), expected);
  EXPECT_EQ(std::system(("ffmpeg -v error -i " + received + " -f null - 2>/dev/null").c_str()), 0)
      << "the frames the station received decode";

  const uint8_t wrong[4] = {0x12, 0x34, 0x56, 0x79};
  for (size_t i = 20; i < 25; ++i) send(frames[i], wrong);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(readFile(received).size(), expected.size()) << "a wrong token passes nothing";
}

TEST_F(RelayIntegrationTest, BusyPortEndsWithNonZeroCodeNamingThePortAndTheReason) {
  // The relay port, then the third uplink port held by another socket.
  for (const int busyPort : {25500, 25503}) {
    link::UdpEndpoint holder;
    ASSERT_TRUE(holder.Create(busyPort, link::UdpEndpoint::kDatagram, "127.1.24.1"));
    const std::string log = dir_.file("Stationhub-" + std::to_string(busyPort) + ".log");
    ChildProcess relay({STATIONHUB_PROGRAM, "--headless", "--verbose", "--config",
                        dir_.file("Stationhub.cfg"), "--log", log, "--bind", "127.1.24.1",
                        "--local-port", std::to_string(freeLocalPortBase())});
    ASSERT_TRUE(relay.waitExit(10s));
    EXPECT_EQ(relay.exitCode(), 4);
    const std::string reason =
        "cannot bind UDP port " + std::to_string(busyPort) + ": Address already in use";
    EXPECT_NE(relay.errors().find("stationhub: " + reason + "\n"), std::string::npos)
        << relay.errors();
    EXPECT_NE(relay.errors().find("Failed to create socket."), std::string::npos) << relay.errors();
    const std::string logged =
        "+Cannot bind UDP port " + std::to_string(busyPort) + ": Address already in use\n";
    EXPECT_NE(readFile(log).find(logged), std::string::npos) << readFile(log);
    // --verbose prints the log's lines, as written there, to standard output.
    EXPECT_NE(relay.output().find("+Program Execute!!\n"), std::string::npos) << relay.output();
    EXPECT_NE(relay.output().find(logged), std::string::npos) << relay.output();
  }
}

// An --http address another program serves ends the relay as a busy relay
// port does: exit code 4 and the address named, before any station is touched.
TEST_F(RelayIntegrationTest, HttpAddressThatCannotBeServedEndsWithFour) {
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in at = address("127.1.24.1", 0);
  ASSERT_EQ(::bind(holder, reinterpret_cast<const sockaddr*>(&at), sizeof(at)), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t length = sizeof(at);
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&at), &length), 0);
  const std::string served = "127.1.24.1:" + std::to_string(ntohs(at.sin_port));
  ChildProcess relay({STATIONHUB_PROGRAM, "--headless", "--config", dir_.file("Stationhub.cfg"),
                      "--log", dir_.file("Stationhub.log"), "--bind", "127.1.24.1", "--local-port",
                      std::to_string(freeLocalPortBase()), "--http", served});
  const auto code = relay.waitExit(10s);
  ::close(holder);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 4);
  EXPECT_NE(relay.errors().find("cannot serve HTTP on " + served +
                                ": Address already in use (another program serves there"),
            std::string::npos)
      << relay.errors();
  EXPECT_EQ(readFile(dir_.file("Stationhub.log")).find("Start Running"), std::string::npos);
}

TEST_F(RelayIntegrationTest, TestCommandWhileTheLocalPortsAreHeldSaysSoWithItsOwnCode) {
  const int base = freeLocalPortBase();
  ASSERT_NE(base, 0);
  {
    std::ofstream cfg(dir_.file("Stationhub.cfg"));
    cfg << "127.1.26.2\n1 2 3 0 1 1 0 0 0\n";
  }
  // Station 1's reply port, as a running relay would hold it.
  link::UdpEndpoint holder;
  ASSERT_TRUE(holder.Create(base + 3, link::UdpEndpoint::kDatagram));
  for (const char* command : {"test", "reboot"}) {
    ChildProcess p({STATIONHUB_PROGRAM, command, "1", "--config", dir_.file("Stationhub.cfg"),
                    "--log", dir_.file("Stationhub.log"), "--local-port", std::to_string(base)});
    ASSERT_TRUE(p.waitExit(30s));
    EXPECT_EQ(p.exitCode(), 5) << command;
    EXPECT_EQ(p.errors(), "stationhub: the ports " + std::to_string(base + 2) + " and " +
                              std::to_string(base + 3) +
                              " are in use by a running relay; stop it first or use "
                              "--local-port\n")
        << command;
    EXPECT_EQ(p.output(), "") << "no \"is NOT Ready!\" for " << command;
  }
}

TEST_F(RelayIntegrationTest, TestAndRebootCommandsPrintTheirMessages) {
  // One simulated server on .2; nothing answers on .3 (station 1).
  const std::string prefix = "127.1.25.";
  {
    std::ofstream cfg(dir_.file("Stationhub.cfg"));
    cfg << prefix << "2\n1 2 3 0 1 1 0 0 0\n" << prefix << "3\n1 2 3 0 0 1 0 0 0\n\n";
  }
  ChildProcess sim({STATIONHUB_VIDARA_SIM, "--bind", prefix + "2"}, dir_.file("sim.out"));
  ASSERT_TRUE(waitFor(
      [&] { return readFile(dir_.file("sim.out")).find("listening") != std::string::npos; }, 5s));
  const std::string base = std::to_string(freeLocalPortBase());
  auto run = [&](const std::string& command, const std::string& station) {
    ChildProcess p({STATIONHUB_PROGRAM, command, station, "--config", dir_.file("Stationhub.cfg"),
                    "--log", dir_.file("Stationhub.log"), "--local-port", base},
                   dir_.file("command.out"));
    EXPECT_TRUE(p.waitExit(30s));
    return std::make_pair(p.exitCode().value_or(-1), readFile(dir_.file("command.out")));
  };
  auto [testCode, testText] = run("test", "0");
  EXPECT_EQ(testCode, 0);
  EXPECT_NE(testText.find("Vidara (IP:" + prefix + "2) is Ready!\n"), std::string::npos)
      << testText;
  auto [notReadyCode, notReadyText] = run("test", "1");
  EXPECT_EQ(notReadyCode, 1);
  EXPECT_NE(notReadyText.find("Vidara (IP:" + prefix + "3) is NOT Ready!\n"), std::string::npos)
      << notReadyText;
  EXPECT_NE(notReadyText.find("stationhub: the video server at " + prefix +
                              "3 gave no ready answer to the readiness probe"),
            std::string::npos)
      << notReadyText;
  auto [rebootCode, rebootText] = run("reboot", "0");
  EXPECT_EQ(rebootCode, 0);
  EXPECT_NE(rebootText.find("Vidara (IP:" + prefix + "2) Reboot OK!!\n"), std::string::npos)
      << rebootText;
  EXPECT_TRUE(waitFor(
      [&] { return readFile(dir_.file("sim.out")).find("reset") != std::string::npos; }, 5s))
      << "the simulated server got the reset";
  auto [failedCode, failedText] = run("reboot", "1");
  EXPECT_EQ(failedCode, 1);
  EXPECT_NE(failedText.find("Vidara (IP:" + prefix + "3) Reboot FAILED!!\n"), std::string::npos)
      << failedText;
}

}  // namespace
}  // namespace stationhub::relay::testing
