// The programs as users run them, each beside its peer in the same run, in
// alternating rounds (ours, peer; then peer, ours; ...), each round's ratio
// taken and the median reported:
//
//  - BM_RelayProgram/N: stationhub --headless fed by vidara-sim, with N
//    counting clients logged in (10 a channel: one channel for 10, one
//    station's four for 40, four stations' sixteen for 160), against
//    bare-forwarder (recvmmsg in, one sendmmsg per datagram out to its
//    channel's clients) fed by the same simulator the same way. The figure is
//    CPU time of the whole process (every thread, the scheduler's own count)
//    per datagram that reached a client, over a window after the streams run.
//  - BM_GlimmetProgram: glimmet (offscreen, its sound into the null device)
//    showing one 704x576 channel at 25 frames/s from stationhub, against
//    ffmpeg decoding the same channel from the same relay over RTSP and
//    converting every picture to BGRA (`-pix_fmt bgra -f null`): CPU time of
//    each program over the window.
//  - BM_ReelkeepProgram: reelkeep recording that channel into AVI, against
//    `ffmpeg -re -c copy` of the same channel over RTSP into AVI.
//  - BM_VoxcastProgram: voxcast sending a microphone (ALSA's file plugin
//    reading a tone sweep at the pace of a real device) to the relay at real
//    time, against the `lame` command encoding the same seconds with the same
//    settings (44.1 kHz mono, 128 kbit/s CBR, no bit reservoir): CPU time per
//    second of sound.
//  - BM_IdleRelayProgram: stationhub linked to four simulated video servers
//    with no channel enabled and no client, against bare-forwarder keeping
//    the same four links alive and nothing else: CPU time over the window.
//
// STATIONHUB_BENCH_RELAY names another stationhub to measure (an earlier
// build's, for a before and after).
//
// Everything runs on 127.1.9.0/24 (the clients on 127.1.10.0/24) with the
// relay's default ports: run it in a private network namespace
// (scripts/bench.sh does) when anything else on the machine may hold them.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "link/RelayProtocol.h"
#include "link/UdpEndpoint.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/StationConfig.h"
#include "tests/support/TempDir.h"

namespace {

using namespace stationhub;
using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::processCpuSeconds;
using Clock = std::chrono::steady_clock;

constexpr const char* kRelayAddress = "127.1.9.1";
constexpr const char* kClientNet = "127.1.10";
constexpr int kClientPort = 24000;
constexpr int kLocalPortBase = 43000;
constexpr int kRelayPort = 25500;
constexpr int kMaxLanes = 16;
constexpr int kClientsPerLane = 10;
constexpr auto kWarmUp = 3s;
constexpr auto kWindow = 6s;
constexpr int kRounds = 3;

std::string relayProgram() {
  const char* other = std::getenv("STATIONHUB_BENCH_RELAY");
  return other != nullptr && *other != 0 ? other : STATIONHUB_PROGRAM;
}

std::string serverAddress(int station) {
  return "127.1.9." + std::to_string(2 + station);
}

std::string clientAddress(int lane, int k) {
  return std::string(kClientNet) + "." + std::to_string(10 + 10 * lane + k);
}

// Each thread's name and CPU time so far, for the per-thread report that
// STATIONHUB_BENCH_THREADS=1 asks for.
std::vector<std::pair<std::string, double>> threadCpuSeconds(pid_t pid) {
  std::vector<std::pair<std::string, double>> threads;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* tasks = opendir(dir.c_str());
  if (tasks == nullptr) return threads;
  while (const dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    const std::string task = dir + "/" + entry->d_name;
    std::ifstream in(task + "/schedstat");
    std::ifstream comm(task + "/comm");
    unsigned long long ns = 0;
    std::string name;
    std::getline(comm, name);
    if (in >> ns) threads.emplace_back(std::string(entry->d_name) + " " + name, ns * 1e-9);
  }
  closedir(tasks);
  return threads;
}

// The counting clients: one socket each on an address of its own, read by one
// thread through epoll. With `login`, each logs in to the relay for its
// station and channel and keeps its login alive every second.
class Clients {
 public:
  Clients(int lanes, bool login) : lanes_(lanes), login_(login) {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    for (int lane = 0; lane < lanes; ++lane)
      for (int k = 0; k < kClientsPerLane; ++k) {
        auto& socket = sockets_[lane * kClientsPerLane + k];
        ok_ = socket.Create(kClientPort, link::UdpEndpoint::kDatagram,
                            clientAddress(lane, k).c_str()) &&
              ok_;
        int size = 4 << 20;
        setsockopt(socket.handle(), SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = socket.handle();
        epoll_ctl(epoll_, EPOLL_CTL_ADD, socket.handle(), &ev);
      }
    if (login_) request(1);
    thread_ = std::thread([this] { run(); });
  }
  ~Clients() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
    if (login_) request(3);
    close(epoll_);
  }
  bool ok() const { return ok_; }
  uint64_t received() const { return received_.load(); }

 private:
  void request(int command) {
    for (int lane = 0; lane < lanes_; ++lane)
      for (int k = 0; k < kClientsPerLane; ++k) {
        link::RelayRequest r;
        r.command = static_cast<uint16_t>(command);
        r.station = static_cast<uint8_t>(lane / 4);
        r.channel = static_cast<uint8_t>(lane % 4);
        uint8_t wire[link::kRelayRequestSize];
        link::buildRelayRequest(r, wire);
        sockets_[lane * kClientsPerLane + k].SendTo(wire, sizeof(wire), kRelayPort, kRelayAddress);
      }
  }
  void run() {
    epoll_event events[64];
    uint8_t buffer[2048];
    auto nextKeepAlive = Clock::now() + 1s;
    while (running_) {
      if (login_ && Clock::now() >= nextKeepAlive) {
        request(2);
        nextKeepAlive += 1s;
      }
      const int n = epoll_wait(epoll_, events, 64, 100);
      for (int e = 0; e < n; ++e)
        while (recv(events[e].data.fd, buffer, sizeof(buffer), MSG_DONTWAIT) > 0)
          received_.fetch_add(1, std::memory_order_relaxed);
    }
  }

  int lanes_;
  bool login_;
  link::UdpEndpoint sockets_[kMaxLanes * kClientsPerLane];
  bool ok_ = true;
  int epoll_ = -1;
  std::thread thread_;
  std::atomic<bool> running_{true};
  std::atomic<uint64_t> received_{0};
};

struct Measure {
  double cpuSeconds = -1;  // negative: the run did not take place
  uint64_t delivered = 0;
  std::string error;
  double perPacketUs() const {
    return delivered > 0 ? cpuSeconds / static_cast<double>(delivered) * 1e6 : 0;
  }
};

// Starts the simulator for `stations` servers, then the program under test
// (ours: stationhub; else bare-forwarder), lets it run kWarmUp, and measures
// its CPU and what the clients received over kWindow.
Measure runOnce(bool ours, int stations, int channels, int clientsPerLane) {
  Measure m;
  testing::TempDir dir("stationhub-bench");
  std::vector<std::string> sim = {STATIONHUB_VIDARA_SIM};
  for (int s = 0; s < stations; ++s) {
    sim.push_back("--bind");
    sim.push_back(serverAddress(s));
  }
  ChildProcess simulator(sim, dir.path() / "sim.out");
  const int lanes = clientsPerLane > 0 ? stations * channels : 0;
  std::unique_ptr<ChildProcess> program;
  const std::string log = dir.file("Stationhub.log");
  if (ours) {
    std::vector<testing::ConfiguredStation> config;
    std::string enables;
    for (int c = 0; c < 4; ++c) enables += c < channels ? " 1" : " 0";
    for (int s = 0; s < stations; ++s) config.push_back({serverAddress(s), "1 2 3 0 1" + enables});
    testing::writeStationConfig(dir.file("Stationhub.cfg"), config);
    program = std::make_unique<ChildProcess>(
        std::vector<std::string>{relayProgram(), "--headless", "--config",
                                 dir.file("Stationhub.cfg"), "--log", log, "--bind", kRelayAddress,
                                 "--local-port", std::to_string(kLocalPortBase)},
        dir.path() / "program.out");
  } else {
    std::vector<std::string> argv = {STATIONHUB_BARE_FORWARDER,
                                     "--bind",
                                     kRelayAddress,
                                     "--local-port",
                                     std::to_string(kLocalPortBase),
                                     "--channels",
                                     std::to_string(channels),
                                     "--clients",
                                     std::to_string(clientsPerLane),
                                     "--client-net",
                                     kClientNet,
                                     "--client-port",
                                     std::to_string(kClientPort)};
    for (int s = 0; s < stations; ++s) {
      argv.push_back("--server");
      argv.push_back(serverAddress(s));
    }
    program = std::make_unique<ChildProcess>(argv, dir.path() / "program.out");
  }
  if (!simulator.started() || !program->started()) {
    m.error = "a program did not start";
    return m;
  }
  // Up when every station has linked: the relay's log lines, the forwarder's "linked".
  const auto deadline = Clock::now() + 15s;
  bool up = false;
  while (!up && Clock::now() < deadline && program->running()) {
    std::this_thread::sleep_for(100ms);
    if (ours) {
      const std::string text = testing::readFile(log);
      int linked = 0;
      for (int s = 0; s < stations; ++s)
        linked += text.find("-Link to Station " + std::to_string(s)) != std::string::npos;
      up = linked == stations;
    } else {
      up = testing::readFile(dir.path() / "program.out").find("linked") != std::string::npos;
    }
  }
  if (!up) {
    m.error = std::string(ours ? "stationhub" : "bare-forwarder") +
              " did not link: " + testing::readFile(dir.path() / "program.out");
    return m;
  }
  Clients clients(lanes, ours);
  if (!clients.ok()) {
    m.error = "cannot bind the clients on loopback";
    return m;
  }
  std::this_thread::sleep_for(kWarmUp);
  const uint64_t before = clients.received();
  const bool perThread = std::getenv("STATIONHUB_BENCH_THREADS") != nullptr;
  const auto threadsBefore =
      perThread ? threadCpuSeconds(program->pid()) : std::vector<std::pair<std::string, double>>{};
  const double cpuBefore = processCpuSeconds(program->pid());
  std::this_thread::sleep_for(kWindow);
  m.cpuSeconds = processCpuSeconds(program->pid()) - cpuBefore;
  if (perThread) {
    for (const auto& [thread, after] : threadCpuSeconds(program->pid())) {
      double before = 0;
      for (const auto& [t, b] : threadsBefore)
        if (t == thread) before = b;
      if (after - before > 0.0005)
        std::fprintf(stderr, "    %s thread %s: %.1f ms CPU a second\n", ours ? "ours" : "peer",
                     thread.c_str(),
                     (after - before) * 1e3 / std::chrono::duration<double>(kWindow).count());
    }
  }
  m.delivered = clients.received() - before;
  program->stop();
  simulator.stop();
  return m;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Rounds of ours and the peer, alternating which goes first.
template <typename Figure>
bool rounds(benchmark::State& state, int stations, int channels, int clientsPerLane, Figure figure,
            std::vector<double>& ours, std::vector<double>& peer, std::vector<double>& ratios) {
  for (int round = 0; round < kRounds; ++round) {
    Measure m[2];
    for (int i = 0; i < 2; ++i) {
      const bool isOurs = (round + i) % 2 == 0;
      m[isOurs ? 0 : 1] = runOnce(isOurs, stations, channels, clientsPerLane);
      const Measure& done = m[isOurs ? 0 : 1];
      if (done.cpuSeconds < 0) {
        state.SkipWithError(done.error.c_str());
        return false;
      }
    }
    ours.push_back(figure(m[0]));
    peer.push_back(figure(m[1]));
    ratios.push_back(ours.back() / peer.back());
    std::fprintf(stderr, "  round %d: ours %.3f, peer %.3f, ratio %.3f (delivered %llu / %llu)\n",
                 round, ours.back(), peer.back(), ratios.back(),
                 static_cast<unsigned long long>(m[0].delivered),
                 static_cast<unsigned long long>(m[1].delivered));
  }
  return true;
}

void BM_RelayProgram(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  const int lanes = clients / kClientsPerLane;
  const int stations = lanes <= 4 ? 1 : lanes / 4;
  const int channels = lanes / stations;
  for (auto _ : state) {
    std::vector<double> ours, peer, ratios;
    std::fprintf(stderr, "relay program, %d clients (%d stations x %d channels):\n", clients,
                 stations, channels);
    if (!rounds(
            state, stations, channels, kClientsPerLane,
            [](const Measure& m) { return m.perPacketUs(); }, ours, peer, ratios))
      return;
    state.counters["ours_cpu_us_per_packet"] = median(ours);
    state.counters["bare_forwarder_cpu_us_per_packet"] = median(peer);
    state.counters["ours_over_bare_forwarder"] = median(ratios);
    std::fprintf(stderr, "  median: ours %.3f us CPU per delivered packet, bare forwarder %.3f\n",
                 median(ours), median(peer));
    // The goals: one channel carries the relay's fixed costs (ticks, keep-alives,
    // its threads) on few packets; the full table is near the bare fan-out.
    if (clients <= 10) state.counters["ours_over_bare_forwarder_target"] = 1.5;
    if (clients >= 160) state.counters["ours_over_bare_forwarder_target"] = 1.2;
  }
}
BENCHMARK(BM_RelayProgram)
    ->Arg(10)
    ->Arg(40)
    ->Arg(160)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

// One station's video server and the relay in front of it, streaming channel
// 0 at 704x576, 25 frames/s, with RTSP on kRtspPort: the source the viewing
// and recording programs and their ffmpeg peers read in turn.
constexpr int kRtspPort = 8554;

class RelaySource {
 public:
  RelaySource() : dir_("stationhub-bench") {
    sim_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{STATIONHUB_VIDARA_SIM, "--bind", serverAddress(0)},
        dir_.path() / "sim.out");
    testing::writeStationConfig(dir_.file("Stationhub.cfg"),
                                {{serverAddress(0), "1 2 3 0 1 1 0 0 0"}});
    relay_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{relayProgram(), "--headless", "--config",
                                 dir_.file("Stationhub.cfg"), "--log", dir_.file("Stationhub.log"),
                                 "--bind", kRelayAddress, "--local-port",
                                 std::to_string(kLocalPortBase), "--rtsp",
                                 std::string(kRelayAddress) + ":" + std::to_string(kRtspPort)},
        dir_.path() / "relay.out");
    const auto deadline = Clock::now() + 15s;
    while (!up_ && Clock::now() < deadline && relay_->running()) {
      std::this_thread::sleep_for(100ms);
      up_ = testing::readFile(dir_.file("Stationhub.log")).find("-Link to Station 0") !=
            std::string::npos;
    }
    // A moment for the first key frame and the headers to reach the relay.
    if (up_) std::this_thread::sleep_for(2s);
  }
  bool up() const { return up_; }
  std::string error() const {
    return "the relay did not link: " + testing::readFile(dir_.path() / "relay.out");
  }
  std::string rtspUrl() const {
    return "rtsp://" + std::string(kRelayAddress) + ":" + std::to_string(kRtspPort) + "/0/0";
  }
  const testing::TempDir& dir() const { return dir_; }

 private:
  testing::TempDir dir_;
  std::unique_ptr<ChildProcess> sim_;
  std::unique_ptr<ChildProcess> relay_;
  bool up_ = false;
};

// Runs `argv` against the source for kWarmUp and measures its CPU over kWindow:
// milliseconds of CPU a second.
Measure runClient(const std::vector<std::string>& argv, const std::filesystem::path& output) {
  Measure m;
  ChildProcess program(argv, output);
  if (!program.started()) {
    m.error = argv[0] + " did not start";
    return m;
  }
  std::this_thread::sleep_for(kWarmUp);
  if (!program.running()) {
    m.error = argv[0] + " ended early: " + testing::readFile(output);
    return m;
  }
  const double before = processCpuSeconds(program.pid());
  std::this_thread::sleep_for(kWindow);
  m.cpuSeconds = processCpuSeconds(program.pid()) - before;
  m.delivered = 1;
  program.stop();
  return m;
}

// Rounds of a client program and its ffmpeg peer against one source.
void clientRounds(
    benchmark::State& state, const char* name, const char* peerName, double target,
    const std::function<std::vector<std::string>(const RelaySource&, bool ours)>& argv) {
  if (::access("/usr/bin/ffmpeg", X_OK) != 0) {
    state.SkipWithError("ffmpeg is not installed");
    return;
  }
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  for (auto _ : state) {
    RelaySource source;
    if (!source.up()) {
      state.SkipWithError(source.error().c_str());
      return;
    }
    std::fprintf(stderr, "%s against %s, one 704x576 channel at 25 frames/s:\n", name, peerName);
    std::vector<double> ours, peer, ratios;
    for (int round = 0; round < kRounds; ++round) {
      double cpu[2] = {0, 0};
      for (int i = 0; i < 2; ++i) {
        const bool isOurs = (round + i) % 2 == 0;
        const Measure m = runClient(argv(source, isOurs),
                                    source.dir().path() / (isOurs ? "ours.out" : "peer.out"));
        if (m.cpuSeconds < 0) {
          state.SkipWithError(m.error.c_str());
          return;
        }
        cpu[isOurs ? 0 : 1] = m.cpuSeconds / std::chrono::duration<double>(kWindow).count() * 1e3;
      }
      ours.push_back(cpu[0]);
      peer.push_back(cpu[1]);
      ratios.push_back(cpu[0] / cpu[1]);
      std::fprintf(stderr, "  round %d: ours %.2f ms CPU a second, %s %.2f, ratio %.3f\n", round,
                   cpu[0], peerName, cpu[1], ratios.back());
    }
    state.counters["ours_cpu_ms_per_s"] = median(ours);
    state.counters[std::string(peerName) + "_cpu_ms_per_s"] = median(peer);
    state.counters[std::string("ours_over_") + peerName] = median(ratios);
    state.counters[std::string("ours_over_") + peerName + "_target"] = target;
  }
}

void BM_GlimmetProgram(benchmark::State& state) {
  clientRounds(state, "glimmet", "ffmpeg_decode_convert", 1.2,
               [](const RelaySource& source, bool ours) -> std::vector<std::string> {
                 if (ours)
                   return {STATIONHUB_GLIMMET, "--relay", kRelayAddress, "--station", "0",
                           "--channel",        "0",       "--audio-out", "null"};
                 return {
                     "/usr/bin/ffmpeg", "-nostdin", "-loglevel", "error", "-i", source.rtspUrl(),
                     "-pix_fmt",        "bgra",     "-f",        "null",  "-"};
               });
}
BENCHMARK(BM_GlimmetProgram)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

void BM_ReelkeepProgram(benchmark::State& state) {
  clientRounds(state, "reelkeep", "ffmpeg_copy", 1.2,
               [](const RelaySource& source, bool ours) -> std::vector<std::string> {
                 if (ours)
                   return {STATIONHUB_REELKEEP,
                           "--relay",
                           kRelayAddress,
                           "--station",
                           "0",
                           "--channel",
                           "0",
                           "--quiet",
                           "--file",
                           source.dir().file("ours.avi")};
                 return {"/usr/bin/ffmpeg",
                         "-nostdin",
                         "-loglevel",
                         "error",
                         "-y",
                         "-re",
                         "-i",
                         source.rtspUrl(),
                         "-c",
                         "copy",
                         "-f",
                         "avi",
                         source.dir().file("peer.avi")};
               });
}
BENCHMARK(BM_ReelkeepProgram)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

#ifdef STATIONHUB_PACED_CAPTURE_PLUGIN
// A sweep of tones at a speaking level, a quarter second each, repeated.
std::vector<int16_t> microphoneSamples(int rate, double seconds) {
  std::vector<int16_t> out(static_cast<size_t>(rate * seconds));
  double phase = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    const double hz = 300 + 200 * static_cast<double>((i / (rate / 4)) % 7);
    phase += 2 * M_PI * hz / rate;
    out[i] = static_cast<int16_t>(8000 * std::sin(phase));
  }
  return out;
}

bool writeRaw(const std::string& file, const int16_t* samples, size_t count) {
  std::ofstream out(file, std::ios::binary);
  out.write(reinterpret_cast<const char*>(samples), static_cast<std::streamsize>(count * 2));
  return static_cast<bool>(out);
}

// CPU seconds of one run of `argv` to its end (children's rusage before and
// after), or -1.
double runToEnd(const std::vector<std::string>& argv, const std::filesystem::path& output) {
  rusage before{};
  ::getrusage(RUSAGE_CHILDREN, &before);
  ChildProcess program(argv, output);
  if (!program.started() || program.waitExit(60s) != 0) return -1;
  rusage after{};
  ::getrusage(RUSAGE_CHILDREN, &after);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(after.ru_utime) - seconds(before.ru_utime) + seconds(after.ru_stime) -
         seconds(before.ru_stime);
}

void BM_VoxcastProgram(benchmark::State& state) {
  if (::access("/usr/bin/lame", X_OK) != 0) {
    state.SkipWithError("lame is not installed");
    return;
  }
  constexpr int kRate = 44100;
  const double window = std::chrono::duration<double>(kWindow).count();
  const double warmUp = std::chrono::duration<double>(kWarmUp).count();
  for (auto _ : state) {
    RelaySource source;
    if (!source.up()) {
      state.SkipWithError(source.error().c_str());
      return;
    }
    // The microphone plays the whole file from the start of each run; lame
    // gets the seconds the window measures.
    const auto samples = microphoneSamples(kRate, warmUp + window + 5);
    const size_t first = static_cast<size_t>(warmUp * kRate);
    if (!writeRaw(source.dir().file("mic.raw"), samples.data(), samples.size()) ||
        !writeRaw(source.dir().file("window.raw"), samples.data() + first,
                  static_cast<size_t>(window * kRate))) {
      state.SkipWithError("cannot write the sound files");
      return;
    }
    std::ofstream conf(source.dir().file("asound.conf"));
    conf << "pcm_type.stationhub_paced_capture { lib \"" STATIONHUB_PACED_CAPTURE_PLUGIN "\" }\n"
         << "pcm.bench_clock { type stationhub_paced_capture }\n"
         << "pcm.bench_mic { type file slave.pcm bench_clock file \"/dev/null\" infile \""
         << source.dir().file("mic.raw") << "\" format raw }\n";
    conf.close();
    setenv("ALSA_CONFIG_PATH",
           ("/usr/share/alsa/alsa.conf:" + source.dir().file("asound.conf")).c_str(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 0);

    std::fprintf(stderr, "voxcast against lame, %g s of 44.1 kHz mono sound:\n", window);
    std::vector<double> ours, peer, ratios;
    for (int round = 0; round < kRounds; ++round) {
      double cpu[2] = {0, 0};
      for (int i = 0; i < 2; ++i) {
        const bool isOurs = (round + i) % 2 == 0;
        if (isOurs) {
          const Measure m = runClient({STATIONHUB_VOXCAST, "--relay", kRelayAddress, "--station",
                                       "0", "--audio-in", "bench_mic"},
                                      source.dir().path() / "ours.out");
          if (m.cpuSeconds < 0) {
            state.SkipWithError(m.error.c_str());
            return;
          }
          cpu[0] = m.cpuSeconds / window * 1e3;
        } else {
          const double seconds =
              runToEnd({"/usr/bin/lame", "--quiet", "-r", "-s", "44.1", "--bitwidth", "16",
                        "--signed", "--little-endian", "-m", "m", "-b", "128", "--cbr", "--nores",
                        source.dir().file("window.raw"), source.dir().file("window.mp3")},
                       source.dir().path() / "peer.out");
          if (seconds < 0) {
            state.SkipWithError("lame failed");
            return;
          }
          cpu[1] = seconds / window * 1e3;
        }
      }
      ours.push_back(cpu[0]);
      peer.push_back(cpu[1]);
      ratios.push_back(cpu[0] / cpu[1]);
      std::fprintf(stderr,
                   "  round %d: ours %.2f ms CPU a second of sound, lame %.2f, ratio %.3f\n", round,
                   cpu[0], cpu[1], ratios.back());
    }
    state.counters["ours_cpu_ms_per_s"] = median(ours);
    state.counters["lame_cpu_ms_per_s"] = median(peer);
    state.counters["ours_over_lame"] = median(ratios);
    state.counters["ours_over_lame_target"] = 1.5;
  }
}
BENCHMARK(BM_VoxcastProgram)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
#endif

void BM_IdleRelayProgram(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<double> ours, peer, ratios;
    std::fprintf(stderr, "idle relay, 4 stations linked, no channel, no client:\n");
    if (!rounds(
            state, 4, 0, 0,
            [](const Measure& m) {
              return m.cpuSeconds / std::chrono::duration<double>(kWindow).count() * 1e3;
            },
            ours, peer, ratios))
      return;
    state.counters["ours_cpu_ms_per_s"] = median(ours);
    state.counters["keepalive_only_cpu_ms_per_s"] = median(peer);
    state.counters["ours_over_keepalive_only"] = median(ratios);
    state.counters["ours_over_keepalive_only_target"] = 1.1;
    std::fprintf(stderr, "  median: ours %.3f ms CPU a second, keep-alives only %.3f\n",
                 median(ours), median(peer));
  }
}
BENCHMARK(BM_IdleRelayProgram)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
