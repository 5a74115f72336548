// The relay's fan-out at its full table: four stations with four channels each
// of 704x576 MPEG-4 at 25 frames/s with IMA ADPCM audio, ten clients on every
// channel, all on loopback. The window thread (this thread) raises the frames
// as a station would and runs the 10 ms drain tick on real time; a receiver
// thread plays the 160 clients. Reported: packets sent per second, CPU time of
// the relay's window thread per second of stream, packets lost at the
// clients, and the time each packet spent in the relay (from the frame's
// arrival to its reception by a client: median and 99th percentile).
// BM_RelayFullTableHttpCost runs the same table without and with what
// stationhub --http adds (counters, snapshot cache, a scraped status server)
// and sets the two side by side.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <httplib.h>
extern "C" {
#include <libavutil/log.h>
}
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "link/RelayProtocol.h"
#include "link/UdpEndpoint.h"
#include "relay/ClientTable.h"
#include "relay/EventLog.h"
#include "relay/RelayStats.h"
#include "relay/SnapshotCache.h"
#include "relay/StationSettings.h"
#include "relay/StationSupervisor.h"
#include "relay/StreamFanOut.h"
#include "relay/http/StatusServer.h"

namespace {

using namespace stationhub;
using Clock = std::chrono::steady_clock;

constexpr int kStations = 4;
constexpr int kChannels = 4;
constexpr int kClientsPerChannel = 10;
constexpr int kClients = kStations * kChannels * kClientsPerChannel;
constexpr int kKeyFrameBytes = 48000;  // a 704x576 key frame
constexpr int kFrameBytes = 12000;     // a predicted frame
constexpr int kKeyInterval = 32;
constexpr int kAudioBytes = 256;  // one IMA ADPCM block, 8 a second
constexpr const char* kRelayAddress = "127.1.7.1";

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

double threadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The 160 clients: one socket each, read by one thread through epoll. Every
// payload starts with the moment its frame reached the relay.
class Clients {
 public:
  Clients() : sockets_(kClients) {
    delays_.reserve(4'000'000);
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    for (int i = 0; i < kClients; ++i) {
      const std::string ip = "127.1.7." + std::to_string(10 + i);
      sockets_[i].Create(0, link::UdpEndpoint::kDatagram, ip.c_str());
      int size = 4 << 20;
      setsockopt(sockets_[i].handle(), SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u32 = static_cast<uint32_t>(i);
      epoll_ctl(epoll_, EPOLL_CTL_ADD, sockets_[i].handle(), &ev);
    }
  }
  ~Clients() {
    stop();
    close(epoll_);
  }
  sockaddr_in address(int i) const {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(sockets_[i].localPort());
    inet_pton(AF_INET, ("127.1.7." + std::to_string(10 + i)).c_str(), &sin.sin_addr);
    return sin;
  }
  void start() {
    running_ = true;
    thread_ = std::thread([this] { run(); });
  }
  void stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }
  uint64_t received() const { return received_; }
  std::vector<int64_t>& delays() { return delays_; }

 private:
  void run() {
    epoll_event events[64];
    uint8_t buffer[link::kMaxDatagram];
    // Reads until stopped and the sockets are empty.
    while (true) {
      const int n = epoll_wait(epoll_, events, 64, 50);
      if (n <= 0) {
        if (!running_) return;
        continue;
      }
      for (int e = 0; e < n; ++e) {
        const int fd = sockets_[events[e].data.u32].handle();
        while (true) {
          const auto size = recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
          if (size <= 0) break;
          const int64_t now = nowNs();
          ++received_;
          link::DataPacketView view;
          if (link::ParseDataPacket(buffer, static_cast<int>(size), view) &&
              view.payloadLength >= 8) {
            int64_t sent;
            std::memcpy(&sent, view.payload, sizeof(sent));
            if (delays_.size() < delays_.capacity()) delays_.push_back(now - sent);
          }
        }
      }
    }
  }

  std::vector<link::UdpEndpoint> sockets_;
  int epoll_ = -1;
  std::thread thread_;
  std::atomic<bool> running_{false};
  uint64_t received_ = 0;  // receiver thread only until stop()
  std::vector<int64_t> delays_;
};

// Counts what the relay sends, then sends it.
class CountingSender : public relay::PacketSender {
 public:
  explicit CountingSender(link::UdpEndpoint& endpoint) : inner_(endpoint) {}
  void sendTo(const uint8_t* data, int size, const sockaddr_in& to) override {
    ++sent_;
    inner_.sendTo(data, size, to);
  }
  uint64_t sent() const { return sent_; }

 private:
  relay::EndpointSender inner_;
  uint64_t sent_ = 0;
};

// What one full-table run measured.
struct FullTableResult {
  double packetsPerSecond = 0;
  double relayCpuPerStreamSecond = 0;    // the window thread
  double processCpuPerStreamSecond = 0;  // every thread, the HTTP side's included
  double packetsLost = 0;
  double delayMedianUs = 0;
  double delayP99Us = 0;
};

// The relay's figures as stationhub --http keeps them: the counters and the
// snapshot cache fed where RelayServer feeds them, the status server running,
// and a scraper asking for /metrics every second and for the page with its
// sixteen thumbnails every five, as a monitoring system and one open browser do.
class HttpSide {
 public:
  HttpSide()
      : log_("/dev/null"),
        supervisor_(bank_, settings_, log_, quit_),
        server_(
            relay::http::StatusSources{stats_, cache_, settings_, supervisor_, table_, peers_}) {
    for (int s = 0; s < kStations; ++s) {
      relay::StationSettings st;
      st.used = 1;
      for (int c = 0; c < kChannels; ++c) st.channelEnable[c] = 1;
      settings_.set(s, st);
    }
    cache_.enable();
    // The frames here carry timestamps, not pictures: keep the decoder's complaints quiet.
    av_log_set_level(AV_LOG_QUIET);
  }
  ~HttpSide() { stop(); }
  relay::ClientTable& table() { return table_; }
  relay::RelayStats& stats() { return stats_; }
  relay::SnapshotCache& cache() { return cache_; }
  bool start() {
    std::string error;
    if (!server_.start(kRelayAddress, 0, error)) return false;
    scraping_ = true;
    scraper_ = std::thread([this] { scrape(); });
    return true;
  }
  void stop() {
    scraping_ = false;
    if (scraper_.joinable()) scraper_.join();
    server_.stop();
  }
  uint64_t snapshotsAnswered() const { return snapshots_; }

 private:
  void scrape() {
    httplib::Client client(kRelayAddress, server_.port());
    for (int second = 0; scraping_; ++second) {
      client.Get("/metrics");
      if (second % 5 == 0) {
        client.Get("/");
        for (int s = 0; s < kStations; ++s)
          for (int c = 0; c < kChannels; ++c) {
            const std::string path =
                "/snapshot/" + std::to_string(s) + "/" + std::to_string(c) + ".jpg";
            // The frames here carry timestamps, not pictures: the decode
            // fails and the answer is 503, after the same copy and decoder work.
            if (auto res = client.Get(path.c_str()); res) ++snapshots_;
          }
      }
      for (int i = 0; i < 10 && scraping_; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  relay::EventLog log_;
  std::atomic<bool> quit_{false};
  relay::StationBank bank_;
  relay::SettingsTable settings_;
  relay::StationSupervisor supervisor_;
  relay::RelayStats stats_;
  relay::SnapshotCache cache_;
  relay::ClientTable table_;
  relay::UplinkPeers peers_;
  relay::http::StatusServer server_;
  std::thread scraper_;
  std::atomic<bool> scraping_{false};
  std::atomic<uint64_t> snapshots_{0};
};

double processCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// One run of the full table for `streamSeconds`; with `http`, as stationhub --http.
bool RunFullTable(std::chrono::seconds streamSeconds, bool withHttp, FullTableResult& result,
                  std::string& error) {
  link::UdpEndpoint relayEndpoint;
  if (!relayEndpoint.Create(0, link::UdpEndpoint::kDatagram, kRelayAddress)) {
    error = "cannot bind the relay socket on loopback";
    return false;
  }
  int size = 8 << 20;
  setsockopt(relayEndpoint.handle(), SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
  relay::EventLog log("/dev/null");
  std::unique_ptr<HttpSide> http;
  relay::ClientTable ownTable;
  if (withHttp) {
    http = std::make_unique<HttpSide>();
    if (!http->start()) {
      error = "cannot start the status server on loopback";
      return false;
    }
  }
  relay::ClientTable& table = http ? http->table() : ownTable;
  relay::RelayStats* stats = http ? &http->stats() : nullptr;
  relay::SnapshotCache* cache = http ? &http->cache() : nullptr;
  relay::SettingsTable settings;
  CountingSender sender(relayEndpoint);
  auto fanOut = std::make_unique<relay::StreamFanOut>(table, sender, settings, log);
  table.setStats(stats);
  fanOut->setStats(stats);
  Clients clients;
  for (int s = 0; s < kStations; ++s)
    for (int c = 0; c < kChannels; ++c)
      for (int k = 0; k < kClientsPerChannel; ++k)
        table.login(s, c, clients.address((s * kChannels + c) * kClientsPerChannel + k), *fanOut);
  clients.start();

  // What RelayServer does with each stream event besides the fan-out.
  auto onFrame = [&](int s, int c, bool video, uint32_t n, bool key, const uint8_t* data,
                     int bytes) {
    fanOut->onDataStreamReady(s, c, video, n, key, data, bytes);
    if (!http) return;
    stats->frame(s, c, video, key, bytes);
    if (video) cache->putFrame(s, c, key, data, bytes);
  };
  if (http) {
    // 704 x 576, as the frames' sizes say.
    const uint8_t header[5] = {0xC0, 0x02, 0x40, 0x02, 1};
    for (int s = 0; s < kStations; ++s)
      for (int c = 0; c < kChannels; ++c) cache->putHeader(s, c, header, 5);
  }

  std::vector<uint8_t> frame(kKeyFrameBytes);
  uint32_t frameNumber[kStations][kChannels] = {};
  const auto tick = std::chrono::milliseconds(10);
  const int ticks = static_cast<int>(streamSeconds / tick);
  const double cpuStart = threadCpuSeconds();
  const double processStart = processCpuSeconds();
  auto deadline = Clock::now();
  for (int t = 0; t < ticks; ++t) {
    for (int s = 0; s < kStations; ++s) {
      for (int c = 0; c < kChannels; ++c) {
        const int lane = s * kChannels + c;
        // 25 frames/s: a frame every fourth tick, the channels staggered.
        if ((t + lane) % 4 == 0) {
          const uint32_t n = frameNumber[s][c]++;
          const bool key = n % kKeyInterval == 0;
          const int bytes = key ? kKeyFrameBytes : kFrameBytes;
          const int64_t arrived = nowNs();
          for (int off = 0; off + 8 <= bytes; off += link::kFragmentSize)
            std::memcpy(frame.data() + off, &arrived, sizeof(arrived));
          onFrame(s, c, true, n, key, frame.data(), bytes);
        }
        // Eight audio blocks a second.
        if ((t + lane) % 12 == 0) {
          const int64_t arrived = nowNs();
          std::memcpy(frame.data(), &arrived, sizeof(arrived));
          onFrame(s, c, false, static_cast<uint32_t>(t), true, frame.data(), kAudioBytes);
        }
      }
    }
    fanOut->drainTick();
    deadline += tick;
    std::this_thread::sleep_until(deadline);
  }
  // Let the rings empty out.
  for (int t = 0; t < 100; ++t) {
    fanOut->drainTick();
    deadline += tick;
    std::this_thread::sleep_until(deadline);
  }
  const double cpu = threadCpuSeconds() - cpuStart;
  const double processCpu = processCpuSeconds() - processStart;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  clients.stop();
  if (http) http->stop();

  auto& delays = clients.delays();
  std::sort(delays.begin(), delays.end());
  const double seconds = static_cast<double>(streamSeconds.count());
  result.packetsPerSecond = static_cast<double>(sender.sent()) / seconds;
  result.relayCpuPerStreamSecond = cpu / seconds;
  result.processCpuPerStreamSecond = processCpu / seconds;
  result.packetsLost = static_cast<double>(sender.sent() - clients.received());
  if (!delays.empty()) {
    result.delayMedianUs = static_cast<double>(delays[delays.size() / 2]) / 1000.0;
    result.delayP99Us = static_cast<double>(delays[delays.size() * 99 / 100]) / 1000.0;
  }
  if (http && http->snapshotsAnswered() == 0) {
    error = "the status server answered no snapshot request";
    return false;
  }
  return true;
}

void BM_RelayFullTable(benchmark::State& state) {
  const auto streamSeconds = std::chrono::seconds(state.range(0));
  for (auto _ : state) {
    FullTableResult r;
    std::string error;
    if (!RunFullTable(streamSeconds, false, r, error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    state.counters["packets_per_s"] = r.packetsPerSecond;
    state.counters["relay_cpu_per_stream_s"] = r.relayCpuPerStreamSecond;
    state.counters["packets_lost"] = r.packetsLost;
    state.counters["delay_median_us"] = r.delayMedianUs;
    state.counters["delay_p99_us"] = r.delayP99Us;
  }
}
BENCHMARK(BM_RelayFullTable)->Arg(5)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// The window thread's extra work under --http alone, without the network:
// the counters and the snapshot cache fed with `seconds` of the full table's
// video frames, as thread CPU seconds per second of stream.
double HookCpuPerStreamSecond(int seconds) {
  relay::RelayStats stats;
  relay::SnapshotCache cache;
  cache.enable();
  std::vector<uint8_t> frame(kKeyFrameBytes, 1);
  const double start = threadCpuSeconds();
  for (int n = 0; n < seconds * 25; ++n)
    for (int s = 0; s < kStations; ++s)
      for (int c = 0; c < kChannels; ++c) {
        const bool key = n % kKeyInterval == 0;
        const int bytes = key ? kKeyFrameBytes : kFrameBytes;
        stats.frame(s, c, true, key, bytes);
        cache.putFrame(s, c, key, frame.data(), bytes);
        benchmark::DoNotOptimize(frame.data());
      }
  return (threadCpuSeconds() - start) / seconds;
}

// What --http costs the relay: the full table without and with the counters,
// the snapshot cache and a scraped status server, alternated in one run
// (plain, http, plain, http, ...) so that both see the same machine. Reported
// side by side: the window thread's CPU per second of stream and the ratio of
// the means (target: at most 1.02), the median of the rounds' ratios, and the
// whole process's CPU with the HTTP side. On a busy machine the rounds differ
// by more than the hooks cost, so the hooks' own CPU is measured apart as
// well (hook_cpu, and hook_share of the plain relay's CPU).
void BM_RelayFullTableHttpCost(benchmark::State& state) {
  const auto streamSeconds = std::chrono::seconds(state.range(0));
  const int rounds = static_cast<int>(state.range(1));
  for (auto _ : state) {
    FullTableResult sum[2];
    std::vector<double> ratios;
    for (int round = 0; round < rounds; ++round) {
      double cpu[2] = {0, 0};
      for (int withHttp = 0; withHttp < 2; ++withHttp) {
        FullTableResult r;
        std::string error;
        if (!RunFullTable(streamSeconds, withHttp != 0, r, error)) {
          state.SkipWithError(error.c_str());
          return;
        }
        cpu[withHttp] = r.relayCpuPerStreamSecond;
        sum[withHttp].relayCpuPerStreamSecond += r.relayCpuPerStreamSecond / rounds;
        sum[withHttp].processCpuPerStreamSecond += r.processCpuPerStreamSecond / rounds;
        sum[withHttp].packetsPerSecond += r.packetsPerSecond / rounds;
        sum[withHttp].packetsLost += r.packetsLost;
      }
      ratios.push_back(cpu[1] / cpu[0]);
    }
    std::sort(ratios.begin(), ratios.end());
    const double hookCpu = HookCpuPerStreamSecond(10);
    state.counters["relay_cpu_plain"] = sum[0].relayCpuPerStreamSecond;
    state.counters["relay_cpu_http"] = sum[1].relayCpuPerStreamSecond;
    state.counters["relay_cpu_ratio"] =
        sum[1].relayCpuPerStreamSecond / sum[0].relayCpuPerStreamSecond;
    state.counters["relay_cpu_ratio_median"] = ratios[ratios.size() / 2];
    state.counters["hook_cpu"] = hookCpu;
    state.counters["hook_share"] = hookCpu / sum[0].relayCpuPerStreamSecond;
    state.counters["process_cpu_plain"] = sum[0].processCpuPerStreamSecond;
    state.counters["process_cpu_http"] = sum[1].processCpuPerStreamSecond;
    state.counters["packets_per_s_plain"] = sum[0].packetsPerSecond;
    state.counters["packets_per_s_http"] = sum[1].packetsPerSecond;
    state.counters["packets_lost_plain"] = sum[0].packetsLost;
    state.counters["packets_lost_http"] = sum[1].packetsLost;
  }
}
BENCHMARK(BM_RelayFullTableHttpCost)
    ->Args({5, 4})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
