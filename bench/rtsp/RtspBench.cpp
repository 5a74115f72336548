// What an RTSP session costs the relay beside a client of its own protocol.
//
// The real programs on loopback: vidara-sim plays one station with two
// channels, stationhub relays them with --rtsp. The relay process's CPU (all
// of its threads, from /proc) is measured over the same span three times:
// with no client, with ten clients of the relay's own protocol on one channel
// (this process: they log in, keep alive and read), and with ten RTSP
// sessions on the same channel (ffmpeg copying the stream to nothing),
// interleaved in the RTSP connection and over UDP. The figure compared is the relay's CPU per
// client per second of video above the idle relay; the goal is at most 1.5 x
// the relay's own protocol.
//
// The second reference is GStreamer's RTSP server as its examples run it
// (rtsp-library-file-server: a pipeline of its own per session), serving the
// same channel's frames recorded from the relay into a file, with its CPU
// measured the same way: what a session costs the library itself.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "link/RelayProtocol.h"
#include "link/UdpEndpoint.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FreePorts.h"
#include "tests/support/StationConfig.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

namespace {

using namespace std::chrono_literals;
using stationhub::testing::ChildProcess;
using stationhub::testing::readFile;
using stationhub::testing::TempDir;
using stationhub::testing::waitFor;

constexpr int kClients = 10;
constexpr auto kSpan = 8s;
constexpr int kRounds = 3;
// After the players of a round end, the sessions' teardown (TEARDOWN, the
// pipelines stopped and freed) settles before the next idle span.
constexpr auto kSettle = 3s;
constexpr const char* kPrefix = "127.7.1.";

// CPU seconds of process `pid`, all its threads, from its CPU-time clock.
double processCpu(pid_t pid) {
  clockid_t clock{};
  timespec ts{};
  if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &ts) != 0) return -1;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The relay's CPU over kSpan while `during` runs beside it.
template <typename F>
double relayCpuOver(pid_t relay, F during) {
  const double start = processCpu(relay);
  during();
  return processCpu(relay) - start;
}

// Ten clients of the relay's own protocol on station 0 channel 0, read for kSpan.
void ownClients() {
  std::vector<std::unique_ptr<stationhub::link::UdpEndpoint>> clients;
  for (int i = 0; i < kClients; ++i) {
    auto c = std::make_unique<stationhub::link::UdpEndpoint>();
    const std::string ip = std::string(kPrefix) + std::to_string(100 + i);
    c->Create(0, stationhub::link::UdpEndpoint::kDatagram, ip.c_str());
    clients.push_back(std::move(c));
  }
  auto request = [&](int command) {
    stationhub::link::RelayRequest r;
    r.command = static_cast<uint16_t>(command);
    uint8_t wire[8];
    stationhub::link::buildRelayRequest(r, wire);
    const std::string relay = std::string(kPrefix) + "1";
    for (auto& c : clients) c->SendTo(wire, 8, 25500, relay.c_str());
  };
  request(1);
  const auto end = std::chrono::steady_clock::now() + kSpan;
  auto lastKeepAlive = std::chrono::steady_clock::now();
  std::vector<pollfd> fds;
  for (auto& c : clients) fds.push_back({c->handle(), POLLIN, 0});
  uint8_t buffer[2048];
  while (std::chrono::steady_clock::now() < end) {
    if (std::chrono::steady_clock::now() - lastKeepAlive >= 1s) {
      request(2);
      lastKeepAlive = std::chrono::steady_clock::now();
    }
    if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
    for (pollfd& p : fds)
      if ((p.revents & POLLIN) != 0) (void)::recv(p.fd, buffer, sizeof(buffer), MSG_DONTWAIT);
  }
  request(3);  // log out
}

// kClients ffmpeg sessions copying `url` to nothing, started and settled.
std::vector<std::unique_ptr<ChildProcess>> startPlayers(const TempDir& dir, const std::string& url,
                                                        const char* transport) {
  std::vector<std::unique_ptr<ChildProcess>> players;
  for (int i = 0; i < kClients; ++i)
    players.push_back(std::make_unique<ChildProcess>(
        std::vector<std::string>{"ffmpeg", "-v", "quiet", "-rtsp_transport", transport, "-i", url,
                                 "-c", "copy", "-f", "null", "-"},
        dir.file("ffmpeg" + std::to_string(i))));
  // The sessions settle before the span: ten players starting at once on a
  // busy machine take several seconds to load, probe and PLAY, and a span
  // that catches them starting measures their setup, not their streaming.
  std::this_thread::sleep_for(8s);
  return players;
}

// The port in the "RTSP on rtsp://HOST:PORT" line a server prints, 0 until it does.
int printedPort(const std::string& output) {
  const size_t at = output.find("RTSP on rtsp://");
  if (at == std::string::npos) return 0;
  const size_t colon = output.find(':', at + 15);
  return colon == std::string::npos ? 0 : std::atoi(output.c_str() + colon + 1);
}

// GStreamer's RTSP server serving `file` (the channel's frames as the relay
// sent them): its CPU per session per second of video above its idle, over
// kRounds rounds; negative when it could not be measured.
double libraryServerCpuPerSession(const TempDir& dir, const std::string& file,
                                  const char* transport, int& alive) {
  ChildProcess server({STATIONHUB_LIBRARY_SERVER, std::string(kPrefix) + "3", "0", file},
                      dir.file("library.out"));
  int port = 0;
  if (!waitFor([&] { return (port = printedPort(readFile(dir.file("library.out")))) > 0; }, 10s))
    return -1;
  const std::string url = "rtsp://" + std::string(kPrefix) + "3:" + std::to_string(port) + "/0/0";
  double idle = 0, sessions = 0;
  alive = 0;
  for (int round = 0; round < kRounds; ++round) {
    idle += relayCpuOver(server.pid(), [] { std::this_thread::sleep_for(kSpan); }) / kRounds;
    auto players = startPlayers(dir, url, transport);
    sessions += relayCpuOver(server.pid(), [] { std::this_thread::sleep_for(kSpan); }) / kRounds;
    for (auto& p : players) alive += p->running() ? 1 : 0;
    players.clear();
    std::this_thread::sleep_for(kSettle);
  }
  alive /= kRounds;
  return (sessions - idle) / kClients / std::chrono::duration<double>(kSpan).count();
}

void BM_RelayCpuPerClientRtspVsOwn(benchmark::State& state) {
  const char* transport = state.range(0) == 0 ? "tcp" : "udp";
  state.SetLabel(transport);
  for (auto _ : state) {
    TempDir dir;
    stationhub::testing::writeStationConfig(dir.file("Stationhub.cfg"),
                                            {{std::string(kPrefix) + "2", "1 2 3 0 1 1 1 0 0"}});
    ChildProcess sim({STATIONHUB_VIDARA_SIM, "--bind", std::string(kPrefix) + "2"},
                     dir.file("sim.out"));
    const int localBase = stationhub::testing::freePorts("0.0.0.0", 8);
    ChildProcess relay(
        {STATIONHUB_PROGRAM, "--headless", "--config", dir.file("Stationhub.cfg"), "--log",
         dir.file("Stationhub.log"), "--bind", std::string(kPrefix) + "1", "--local-port",
         std::to_string(localBase), "--rtsp", std::string(kPrefix) + "1:0"},
        dir.file("relay.out"));
    int port = 0;
    if (!waitFor([&] { return (port = printedPort(readFile(dir.file("relay.out")))) > 0; }, 10s)) {
      state.SkipWithError("the relay did not start");
      return;
    }
    const std::string url = "rtsp://" + std::string(kPrefix) + "1:" + std::to_string(port) + "/0/0";
    // Linked and streaming: an ffprobe of the channel goes through.
    const bool streaming = waitFor(
        [&] {
          ChildProcess probe({"ffprobe", "-v", "quiet", "-rtsp_transport", "tcp", url});
          return probe.waitExit(10s) == 0;
        },
        30s, 200ms);
    if (!streaming) {
      state.SkipWithError("the channel did not stream");
      return;
    }
    const pid_t pid = relay.pid();
    // Idle, own clients and RTSP sessions in turn, kRounds times, so that all
    // three see the same machine (others' work on it varies by more than a
    // client of the relay's own protocol costs).
    double idle = 0, own = 0, rtsp = 0;
    int alive = 0;
    for (int round = 0; round < kRounds; ++round) {
      idle += relayCpuOver(pid, [] { std::this_thread::sleep_for(kSpan); }) / kRounds;
      own += relayCpuOver(pid, ownClients) / kRounds;
      auto players = startPlayers(dir, url, transport);
      rtsp += relayCpuOver(pid, [] { std::this_thread::sleep_for(kSpan); }) / kRounds;
      for (auto& p : players) alive += p->running() ? 1 : 0;
      players.clear();
      std::this_thread::sleep_for(kSettle);
    }
    alive /= kRounds;

    // The channel's frames as the relay sends them, long enough for a
    // session's settling and span, for the library's own server to serve.
    const std::string file = dir.file("channel.mkv");
    ChildProcess record({"ffmpeg", "-v", "error", "-rtsp_transport", "tcp", "-i", url, "-map",
                         "0:v", "-c", "copy", "-t", "20", "-y", file},
                        dir.file("record.out"));
    const bool recorded = record.waitExit(60s) == 0;
    relay.stop();
    sim.stop();
    int libraryAlive = 0;
    const double libraryPer =
        recorded ? libraryServerCpuPerSession(dir, file, transport, libraryAlive) : -1;

    const double seconds = std::chrono::duration<double>(kSpan).count();
    const double ownPer = (own - idle) / kClients / seconds;
    const double rtspPer = (rtsp - idle) / kClients / seconds;
    state.counters["relay_cpu_idle"] = idle / seconds;
    state.counters["own_cpu_per_client"] = ownPer;
    state.counters["rtsp_cpu_per_session"] = rtspPer;
    state.counters["rtsp_over_own"] = rtspPer / ownPer;
    state.counters["rtsp_over_own_target"] = 1.5;
    state.counters["rtsp_sessions_alive"] = alive;
    if (libraryPer > 0) {
      state.counters["library_cpu_per_session"] = libraryPer;
      state.counters["rtsp_over_library"] = rtspPer / libraryPer;
    }
    std::fprintf(stderr,
                 "relay CPU per second of video: idle %.4f s; per client above idle: own protocol "
                 "%.5f s, RTSP over %s %.5f s (%d of %d sessions to the end): RTSP/own %.2f "
                 "(target at most 1.5)\n",
                 idle / seconds, ownPer, transport, rtspPer, alive, kClients, rtspPer / ownPer);
    if (libraryPer > 0)
      std::fprintf(stderr,
                   "GStreamer's RTSP server serving the same frames from a file: %.5f s per "
                   "session (%d of %d to the end, picture only): relay RTSP/library %.2f\n",
                   libraryPer, libraryAlive, kClients, rtspPer / libraryPer);
    else
      std::fprintf(stderr, "GStreamer's RTSP server from a file: not measured (%s)\n",
                   recorded ? "it did not start" : "the recording failed");
  }
}
BENCHMARK(BM_RelayCpuPerClientRtspVsOwn)
    ->Arg(0)  // RTP interleaved in the RTSP connection
    ->Arg(1)  // RTP over UDP
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
