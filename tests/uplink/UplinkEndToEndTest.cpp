// The talking side end to end on loopback, with a spoken sentence captured at
// a microphone's pace through ALSA's file plugin:
//  - voxcast -> stationhub --headless -> vidara-sim, which writes the MP3
//    frames it received to a file;
//  - MP3EncoderCtrl -> SendMP3Stream of a linked VSLinkCtrl, without the
//    relay, in a test host that wires the one to the other.
// ffmpeg decodes what the video server received; it must match the sentence.
// And the voxcast program's options and failures, and its pace and end with a
// capture device that keeps no time.
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <QCoreApplication>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "audio/AlsaWaveIn.h"
#include "devicemodule/MP3EncoderCtrlInterface.h"
#include "devicemodule/VSLinkCtrlInterface.h"
#include "link/UdpEndpoint.h"
#include "mp3/Mp3Encoder.h"
#include "platform/control/Control.h"
#include "platform/control/ModuleLoader.h"
#include "platform/qt/QtEventLoop.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FreePorts.h"
#include "tests/support/StationConfig.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestSound.h"
#include "tests/support/Wait.h"
#include "tests/uplink/Mp3Frames.h"
#include "tests/uplink/UplinkTestSupport.h"
#include "tools/vidara-sim/VideoServerSim.h"
#include "uplink/VoxcastInterface.h"

namespace stationhub::uplink::testing {
namespace {

using stationhub::testing::freeUdpPort;

using namespace std::chrono_literals;
using control::Value;
using stationhub::testing::readFile;
using stationhub::testing::TempDir;
using stationhub::testing::waitFor;

// The programs' output files are read again this often while a test waits.
constexpr auto kPoll = std::chrono::milliseconds(20);

// A program started by a test with its output in a file; ended at the latest
// by the destructor.
class ProgramProcess {
 public:
  ProgramProcess(const std::string& program, const std::vector<std::string>& args,
                 const std::string& outputPath)
      : child_(withProgram(program, args), std::filesystem::path(outputPath)) {}
  void signal(int sig) { child_.signal(sig); }
  bool waitExit(std::chrono::milliseconds timeout) { return child_.waitExit(timeout).has_value(); }
  std::optional<int> exitCode() const { return child_.exitCode(); }

 private:
  static std::vector<std::string> withProgram(const std::string& program,
                                              std::vector<std::string> args) {
    args.insert(args.begin(), program);
    return args;
  }
  stationhub::testing::ChildProcess child_;
};

// This process's block of loopback addresses: 127.9.<n>.0/24.
std::string blockAddress(int host) {
  return "127.9." + std::to_string(10 + ::getpid() % 200) + "." + std::to_string(host);
}

struct Match {
  long lag = 0;  // decoded[i + lag] lines up with source[i]
  double correlation = 0;
};

// The lag within +-maxLag at which `decoded` best matches source[from, to),
// found coarsely on every 4th sample and then sample by sample, and the
// normalised correlation over that stretch at that lag.
Match bestMatch(const std::vector<int16_t>& source, size_t from, size_t to,
                const std::vector<int16_t>& decoded, long maxLag) {
  auto correlate = [&](long lag, size_t step) {
    double xy = 0, xx = 0, yy = 0;
    for (size_t i = from; i < to; i += step) {
      const long j = static_cast<long>(i) + lag;
      if (j < 0 || j >= static_cast<long>(decoded.size())) continue;
      const double x = source[i];
      const double y = decoded[static_cast<size_t>(j)];
      xy += x * y;
      xx += x * x;
      yy += y * y;
    }
    return xx > 0 && yy > 0 ? xy / std::sqrt(xx * yy) : 0.0;
  };
  Match coarse;
  for (long lag = -maxLag; lag <= maxLag; lag += 4) {
    const double c = correlate(lag, 4);
    if (c > coarse.correlation) coarse = {lag, c};
  }
  Match best;
  for (long lag = coarse.lag - 8; lag <= coarse.lag + 8; ++lag) {
    const double c = correlate(lag, 1);
    if (c > best.correlation) best = {lag, c};
  }
  return best;
}

// Checks what the video server received: whole 417- and 418-byte frames only,
// decoding to the sentence. Returns the number of frames.
size_t checkReceivedSound(const std::filesystem::path& mp3, const std::filesystem::path& dir,
                          const char* what) {
  const std::vector<uint8_t> bytes = readBytes(mp3);
  std::vector<std::vector<uint8_t>> frames;
  EXPECT_TRUE(splitUplinkFrames(bytes, frames)) << "not whole 417/418-byte frames";
  EXPECT_GT(frames.size(), 40u);
  const std::vector<int16_t> decoded = decodeWithFfmpeg(mp3, dir);
  EXPECT_FALSE(decoded.empty()) << "ffmpeg decodes the frames";
  const Match m = bestMatch(speechInfile(), speechStart(), speechEnd(), decoded, kSampleRate / 2);
  std::printf("%s: %zu frames, correlation %.5f at a lag of %ld samples\n", what, frames.size(),
              m.correlation, m.lag);
  ::testing::Test::RecordProperty(std::string(what) + "_correlation",
                                  std::to_string(m.correlation));
  EXPECT_GT(m.correlation, 0.9) << "the decoded sound matches the sentence";
  return frames.size();
}

// Eight consecutive UDP ports free on every address, for the station links.
int freeLocalPortBase() {
  const int base = stationhub::testing::freePorts("0.0.0.0", 8);
  return base > 0 ? base : 0;
}

TEST(UplinkEndToEndTest, VoxcastThroughTheRelayPlaysTheSentenceOnTheStation) {
  TempDir dir;
  const std::string relayIp = blockAddress(1);
  const std::string stationIp = blockAddress(2);
  // Station 0 is used, PAL, no channel streaming; the others are unused.
  stationhub::testing::writeStationConfig(dir.file("Stationhub.cfg"),
                                          {{stationIp, "1 2 3 0 1 0 0 0 0"}});
  ProgramProcess sim(STATIONHUB_VIDARA_SIM, {"--bind", stationIp, "--mp3-out", dir.file("mp3")},
                     dir.file("sim.out"));
  const int localBase = freeLocalPortBase();
  ASSERT_NE(localBase, 0);
  ProgramProcess relay(
      STATIONHUB_PROGRAM,
      {"--headless", "--config", dir.file("Stationhub.cfg"), "--log", dir.file("Stationhub.log"),
       "--bind", relayIp, "--local-port", std::to_string(localBase)},
      dir.file("stationhub.out"));
  auto output = [&] {
    return "\n--- stationhub:\n" + readFile(dir.file("stationhub.out")) + "\n--- log:\n" +
           readFile(dir.file("Stationhub.log")) + "\n--- sim:\n" + readFile(dir.file("sim.out")) +
           "\n--- voxcast:\n" + readFile(dir.file("voxcast.out"));
  };
  ASSERT_TRUE(waitFor(
      [&] {
        return readFile(dir.file("Stationhub.log")).find("+----------Link to Station 0") !=
               std::string::npos;
      },
      15s, kPoll))
      << output();

  // The sentence and a little of the silence after it.
  const double seconds = static_cast<double>(speechEnd()) / kSampleRate + 0.7;
  ProgramProcess voxcast(STATIONHUB_VOXCAST,
                         {"--relay", relayIp, "--station", "0", "--audio-in", kSpeechPcm,
                          "--duration", std::to_string(seconds)},
                         dir.file("voxcast.out"));
  ASSERT_TRUE(voxcast.waitExit(std::chrono::milliseconds(static_cast<int>(seconds * 1000)) + 20s))
      << output();
  EXPECT_EQ(voxcast.exitCode(), 0) << output();
  std::smatch sent;
  const std::string voxcastOut = readFile(dir.file("voxcast.out"));
  ASSERT_TRUE(std::regex_search(voxcastOut, sent, std::regex("(\\d+) packets sent"))) << output();
  const size_t packets = std::stoul(sent[1]);
  // About 38 packets a second of capture.
  EXPECT_GT(packets, static_cast<size_t>(seconds * 30));
  EXPECT_LT(packets, static_cast<size_t>(seconds * 45));

  // Every packet carries one frame (a first empty chunk, if any, is refused
  // by the station's size check and never reaches it).
  const std::filesystem::path mp3 = dir.file("mp3");
  ASSERT_TRUE(waitFor([&] { return readBytes(mp3).size() >= (packets - 1) * 417; }, 5s, kPoll))
      << output();
  std::this_thread::sleep_for(200ms);
  const size_t frames = checkReceivedSound(mp3, dir.file(""), "voxcast");
  EXPECT_LE(frames, packets);
  EXPECT_GE(frames + 1, packets) << output();
  // A real microphone's pace is far below the uplink's bound.
  EXPECT_EQ(readFile(dir.file("Stationhub.log")).find("packets a second"), std::string::npos)
      << output();
  relay.signal(SIGTERM);
  sim.signal(SIGTERM);
  ASSERT_TRUE(sim.waitExit(5s));
  EXPECT_NE(readFile(dir.file("sim.out")).find(" 0 bad)"), std::string::npos) << output();
}

// The uplink is never answered, so voxcast looks for a sign that the relay
// serves the station (a packet of its stream) and says what it found: the
// relay streams a linked station, gives no sign of an unused one, and nothing
// answers where no relay listens.
TEST(VoxcastProgramTest, SaysWhetherTheRelayGivesASignOfTheStation) {
  TempDir dir;
  const std::string relayIp = blockAddress(5);
  const std::string stationIp = blockAddress(6);
  // Station 0 is used and streams channel 0; station 1 is unused.
  stationhub::testing::writeStationConfig(dir.file("Stationhub.cfg"),
                                          {{stationIp, "1 2 3 0 1 1 0 0 0"}});
  ProgramProcess sim(STATIONHUB_VIDARA_SIM, {"--bind", stationIp}, dir.file("sim.out"));
  const int localBase = freeLocalPortBase();
  ASSERT_NE(localBase, 0);
  ProgramProcess relay(
      STATIONHUB_PROGRAM,
      {"--headless", "--config", dir.file("Stationhub.cfg"), "--log", dir.file("Stationhub.log"),
       "--bind", relayIp, "--local-port", std::to_string(localBase)},
      dir.file("stationhub.out"));
  ASSERT_TRUE(waitFor(
      [&] {
        return readFile(dir.file("Stationhub.log")).find("+----------Link to Station 0") !=
               std::string::npos;
      },
      15s, kPoll))
      << readFile(dir.file("stationhub.out")) << readFile(dir.file("Stationhub.log"));
  // Nothing listens on this port of the relay's address.
  const int unused = stationhub::testing::freePorts(relayIp.c_str(), 1);
  ASSERT_GT(unused, 0);

  const struct {
    const char* station;
    std::vector<std::string> more;
    std::string line;
    const char* notLine;
  } cases[] = {
      {"0", {}, "voxcast: the relay at " + relayIp + ":25500 streams station 0", "no sign"},
      {"1",
       {},
       "voxcast: the relay at " + relayIp +
           ":25500 gave no sign of station 1 within 3 s (no packet of its stream came): the "
           "station is unused, not linked or streams no channel, and unless it is linked nothing "
           "sent to it is accepted",
       "streams station"},
      {"0",
       {"--relay-port", std::to_string(unused)},
       "voxcast: nothing answers at " + relayIp + ":" + std::to_string(unused) +
           " (is the relay running, and is that its --relay-port?): nothing sent is accepted",
       "streams station"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<std::string> args = {"--relay",    relayIp, "--station",  c.station,
                                     "--audio-in", "null",  "--duration", "4"};
    args.insert(args.end(), c.more.begin(), c.more.end());
    ProgramProcess voxcast(STATIONHUB_VOXCAST, args, dir.file("voxcast.out"));
    ASSERT_TRUE(voxcast.waitExit(20s));
    EXPECT_EQ(voxcast.exitCode(), 0);
    const std::string out = readFile(dir.file("voxcast.out"));
    EXPECT_NE(out.find(c.line), std::string::npos) << out;
    EXPECT_EQ(out.find(c.notLine), std::string::npos) << out;
  }
  // The two probes that reached the relay logged in to the four channels of
  // their station and out of each again.
  const std::string log = readFile(dir.file("Stationhub.log"));
  EXPECT_EQ(stationhub::testing::countOf(log, "LOGIN : "), 8u) << log;
  EXPECT_EQ(stationhub::testing::countOf(log, "LOGOUT Req: "), 8u) << log;
  EXPECT_EQ(stationhub::testing::countOf(log, "Index:-1"), 0u) << log;
  relay.signal(SIGTERM);
  sim.signal(SIGTERM);
  ASSERT_TRUE(sim.waitExit(5s));
}

// A capture device that keeps time (the test microphone, in real time) is
// never held back by the encoder's real-time pace: every buffer goes on as it
// comes, about 38 a second.
TEST(UplinkEndToEndTest, CaptureDeviceThatKeepsTimeIsNeverHeldBack) {
  struct Owner : mp3::Mp3EncoderOwner {
    void takeChunk(const uint8_t*, uint32_t) override { ++chunks; }
    size_t chunks = 0;
  } owner;
  platform::QtEventLoop loop;
  mp3::Mp3Encoder encoder(owner, loop, std::make_unique<audio::AlsaWaveIn>(kSpeechPcm));
  ASSERT_TRUE(encoder.ready());
  ASSERT_EQ(encoder.start(), mp3::Mp3Encoder::kStartStarted) << encoder.lastOpenResult();
  const auto from = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - from < 2s)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  encoder.stop();
  EXPECT_EQ(encoder.buffersHeld(), 0u);
  EXPECT_GE(owner.chunks, 60u) << "two seconds of capture";
  EXPECT_LE(owner.chunks, 78u);
}

// The host of both controls: every StreamReady goes to SendMP3Stream.
class WiringHost : public control::ControlSite {
 public:
  explicit WiringHost(control::Control& link) : link_(link) {}
  void controlEvent(control::Control&, const control::EventEntry& event,
                    std::span<const Value> args) override {
    if (event.id != devicemodule::mp3encoderctrl::kEventStreamReady) return;
    const auto chunk = devicemodule::mp3encoderctrl::events::StreamReady.decode(args);
    ASSERT_TRUE(chunk.has_value());
    const auto& [data, size] = *chunk;
    const auto call = devicemodule::vslinkctrl::members::SendMP3Stream.boxArgs(data, size);
    Value result;
    link_.invoke("SendMP3Stream", call, &result);
    results.push_back(result.toLong());
  }
  std::vector<int32_t> results;

 private:
  control::Control& link_;
};

TEST(UplinkEndToEndTest, Mp3EncoderCtrlPlaysTheSentenceThroughALinkedVSLinkCtrl) {
  TempDir dir;
  vidarasim::ServerOptions options;
  options.address = blockAddress(3);
  options.mp3OutPath = dir.file("mp3");
  options.log = [](std::string_view) {};
  vidarasim::VideoServerSim sim(options);
  std::string error;
  ASSERT_TRUE(sim.start(&error)) << error;

  control::ModuleLoader loader;
  ASSERT_TRUE(loader.loadModule(binFolder() / "libvidara.so")) << loader.lastError();
  auto link = loader.create("Vidara.VSLinkCtrlCtrl.1");
  auto encoder = loader.create(devicemodule::mp3encoderctrl::kProgramId);
  ASSERT_TRUE(link && encoder) << loader.lastError();
  const uint16_t localPort = freeUdpPort();
  uint16_t avLocalPort = freeUdpPort();
  while (avLocalPort == localPort) avLocalPort = freeUdpPort();
  link->setProperty("IP_Address", Value::ofString(options.address));
  link->setProperty("LocalPort", Value::ofShort(localPort));
  link->setProperty("AV_LocalPort", Value::ofShort(avLocalPort));
  Value linked;
  ASSERT_EQ(link->invoke("VS_Link", {}, &linked), control::CallStatus::Ok);
  ASSERT_EQ(linked.toLong(), 0) << "VS_Link";

  // Device 0 is the test's capture PCM.
  setenv("STATIONHUB_AUDIO_IN", kSpeechPcm, 1);
  WiringHost host(*link);
  encoder->setSite(&host);
  Value started;
  encoder->invoke("Mp3EncodeStart", {}, &started);
  ASSERT_EQ(started.toLong(), 1);
  // Chunks up to a little past the sentence, within the infile.
  const size_t wanted = (speechEnd() + kSampleRate / 2) / 1152;
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(static_cast<int>(wanted * 27)) + 15s;
  while (host.results.size() < wanted && std::chrono::steady_clock::now() < deadline)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  Value stopped;
  encoder->invoke("Mp3EncodeStop", {}, &stopped);
  EXPECT_EQ(stopped.toLong(), 0);
  unsetenv("STATIONHUB_AUDIO_IN");
  ASSERT_GE(host.results.size(), wanted) << "capture stalled";
  const auto pumpUntil = std::chrono::steady_clock::now() + 300ms;
  while (std::chrono::steady_clock::now() < pumpUntil)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);

  size_t played = 0;
  for (size_t i = 0; i < host.results.size(); ++i) {
    if (host.results[i] == 0) ++played;
    if (i > 0) {
      EXPECT_EQ(host.results[i], 0) << "SendMP3Stream of chunk " << i;
    }
  }
  ASSERT_TRUE(
      sim.waitFor([&](const vidarasim::SimStats& s) { return s.mp3FramesWritten >= played; }, 5s));
  link->invoke("VS_unLink", {});
  const vidarasim::SimStats stats = sim.stats();
  sim.stop();
  EXPECT_EQ(stats.mp3BadPackets, 0u);
  EXPECT_EQ(stats.mp3SequenceErrors, 0u);
  EXPECT_EQ(checkReceivedSound(dir.file("mp3"), dir.file(""), "MP3EncoderCtrl"), played);
}

struct ProgramRun {
  int code = -1;
  std::string out;
};

ProgramRun runVoxcast(const std::vector<std::string>& args) {
  TempDir dir;
  ProgramProcess p(STATIONHUB_VOXCAST, args, dir.file("out"));
  ProgramRun r;
  if (p.waitExit(20s) && p.exitCode()) r.code = *p.exitCode();
  r.out = readFile(dir.file("out"));
  return r;
}

// A usage error ends with 2, a capture device that cannot be opened with 4;
// each with one line saying why.
TEST(VoxcastProgramTest, BadUsageEndsWithTwoAndAnUnopenableDeviceWithFourAndOneLineSayingWhy) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string line;
  };
  const Case cases[] = {
      {{"--relay", "127.0.0.1"}, 2, "voxcast: --station is missing"},
      {{"--relay", "127.0.0.1", "--station", "16"},
       2,
       "voxcast: --station: not a whole number from 0 to 15: 16"},
      {{"--station", "0"}, 2, "voxcast: --relay is missing"},
      {{"--relay", "127.0.0.1", "--station", "0", "--duration", "0"},
       2,
       "voxcast: --duration: not a number of seconds above 0"},
      {{"--frobnicate"}, 2, "voxcast: unknown option: --frobnicate"},
      {{"--relay", "127.9.0.1", "--station", "0", "--audio-in", "stationhub_no_such_pcm"},
       4,
       "voxcast: cannot open capture device stationhub_no_such_pcm: no such device"},
  };
  for (const Case& c : cases) {
    const ProgramRun r = runVoxcast(c.args);
    EXPECT_EQ(r.code, c.code) << c.line;
    EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
  }
  const ProgramRun help = runVoxcast({"--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.out.find("  2  usage error"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("  4  the MP3 encoder"), std::string::npos) << help.out;
}

TEST(VoxcastProgramTest, ListsTheCaptureDevicesNumberedAsTheControlsDo) {
  const ProgramRun r = runVoxcast({"--list-devices", "--audio-in", kSpeechPcm});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out.rfind(std::string("0 - ") + kSpeechPcm + "\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("1 - "), std::string::npos) << "then ALSA's capture devices";
}

// The uplink's datagrams voxcast sent to station 0 of a relay at `relayIp`,
// counted on the relay's uplink port: the token alone, or behind one frame.
class UplinkCounter {
 public:
  UplinkCounter(const std::string& relayIp, uint16_t port) {
    bound_ = listener_.bind(relayIp, port);
  }
  bool bound() const { return bound_; }
  // Counts what comes until `until`; false when nothing came by then.
  bool countUntil(std::chrono::steady_clock::time_point until) {
    const size_t before = packets;
    for (auto now = std::chrono::steady_clock::now(); now < until;
         now = std::chrono::steady_clock::now()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now);
      const std::vector<uint8_t> d = listener_.receive(static_cast<int>(left.count()) + 1);
      if (d.empty()) continue;
      ++packets;
      if (d.size() != 4 && d.size() != 4 + 417 && d.size() != 4 + 418) ++odd;
    }
    return packets > before;
  }
  // Waits for the first datagram, at most `timeout`.
  bool first(std::chrono::milliseconds timeout) {
    const std::vector<uint8_t> d = listener_.receive(static_cast<int>(timeout.count()));
    if (d.empty()) return false;
    ++packets;
    return true;
  }

  size_t packets = 0;
  size_t odd = 0;

 private:
  Listener listener_;
  bool bound_ = false;
};

// ALSA's "null" PCM captures as fast as it is read. voxcast holds it to real
// time (about 38 packets a second, never the thousands the device could
// give), and SIGINT ends it cleanly within a second, whenever it comes: in 30
// runs, while capture runs, and (every tenth run) already pending when the
// program starts, blocked by the mask it inherits.
TEST(VoxcastProgramTest, NullCaptureDeviceKeepsRealTimeAndSigintAlwaysEndsIt) {
  const std::string relayIp = blockAddress(4);
  // The relay's ports as a relay started with --relay-port and --uplink-port
  // has them: the request port, then station 0's uplink port.
  const int requestPort = stationhub::testing::freePorts(relayIp.c_str(), 2);
  ASSERT_GT(requestPort, 0);
  const std::string uplinkBase = std::to_string(requestPort + 1);
  for (int run = 0; run < 30; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    TempDir dir;
    UplinkCounter uplink(relayIp, static_cast<uint16_t>(requestPort + 1));
    ASSERT_TRUE(uplink.bound());
    Listener requests;
    ASSERT_TRUE(requests.bind(relayIp, static_cast<uint16_t>(requestPort)));
    const bool pendingAtStart = run % 10 == 5;
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    sigset_t before;
    if (pendingAtStart) {
      ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &interrupt, &before), 0);
    }
    ProgramProcess voxcast(STATIONHUB_VOXCAST,
                           {"--relay", relayIp, "--relay-port", std::to_string(requestPort),
                            "--uplink-port", uplinkBase, "--station", "0", "--audio-in", "null"},
                           dir.file("voxcast.out"));
    if (pendingAtStart) {
      ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &before, nullptr), 0);
      voxcast.signal(SIGINT);
      // The start-up (Qt, the module, the encoder) comes first.
      ASSERT_TRUE(voxcast.waitExit(10s)) << "the pending SIGINT was lost";
      EXPECT_EQ(voxcast.exitCode(), 0) << readFile(dir.file("voxcast.out"));
      EXPECT_TRUE(
          std::regex_search(readFile(dir.file("voxcast.out")), std::regex("(^|\n)0 packets sent")))
          << "no capture after a signal during the start-up\n"
          << readFile(dir.file("voxcast.out"));
      continue;
    }
    ASSERT_TRUE(uplink.first(15s)) << readFile(dir.file("voxcast.out"));
    if (run == 0) {
      // Three seconds of capture: 115 packets and the 250 ms (10 packets)
      // that may go at once at the start.
      const auto from = std::chrono::steady_clock::now();
      uplink.countUntil(from + 3s);
      const double perSecond = static_cast<double>(uplink.packets - 1) / 3.0;
      std::printf("voxcast with the null device: %.1f packets a second\n", perSecond);
      EXPECT_LE(perSecond, 60.0);
      EXPECT_GE(perSecond, 20.0) << "it runs";
      EXPECT_EQ(uplink.odd, 0u) << "each packet the token and at most one frame";
      EXPECT_FALSE(requests.receive(1000).empty()) << "the audio-out request at --relay-port";
    } else {
      // The signal at a different moment of the capture each run.
      uplink.countUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(run % 5 * 40));
    }
    voxcast.signal(SIGINT);
    ASSERT_TRUE(voxcast.waitExit(1s)) << "SIGINT did not end voxcast within a second";
    EXPECT_EQ(voxcast.exitCode(), 0) << readFile(dir.file("voxcast.out"));
    std::smatch sent;
    const std::string out = readFile(dir.file("voxcast.out"));
    ASSERT_TRUE(std::regex_search(out, sent, std::regex("(^|\n)(\\d+) packets sent"))) << out;
    uplink.countUntil(std::chrono::steady_clock::now() + 50ms);
    EXPECT_GE(std::stoul(sent[2]), uplink.packets) << out;
  }
}

}  // namespace
}  // namespace stationhub::uplink::testing
