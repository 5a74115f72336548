// The relay's fan-out at its full table: four stations with four channels each
// of 704x576 MPEG-4 at 25 frames/s with IMA ADPCM audio, ten clients on every
// channel, all on loopback. The window thread (this thread) raises the frames
// as a station would and runs the 10 ms drain tick on real time; a receiver
// thread plays the 160 clients. Reported: packets sent per second, CPU time of
// the relay's window thread per second of stream, packets lost at the
// clients, and the time each packet spent in the relay (from the frame's
// arrival to its reception by a client: median and 99th percentile).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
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
#include "relay/StationSettings.h"
#include "relay/StreamFanOut.h"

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

void BM_RelayFullTable(benchmark::State& state) {
  const auto streamSeconds = std::chrono::seconds(state.range(0));
  for (auto _ : state) {
    link::UdpEndpoint relayEndpoint;
    if (!relayEndpoint.Create(0, link::UdpEndpoint::kDatagram, kRelayAddress)) {
      state.SkipWithError("cannot bind the relay socket on loopback");
      return;
    }
    int size = 8 << 20;
    setsockopt(relayEndpoint.handle(), SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    relay::EventLog log("/dev/null");
    relay::ClientTable table;
    relay::SettingsTable settings;
    CountingSender sender(relayEndpoint);
    auto fanOut = std::make_unique<relay::StreamFanOut>(table, sender, settings, log);
    Clients clients;
    for (int s = 0; s < kStations; ++s)
      for (int c = 0; c < kChannels; ++c)
        for (int k = 0; k < kClientsPerChannel; ++k)
          table.login(s, c, clients.address((s * kChannels + c) * kClientsPerChannel + k), *fanOut);
    clients.start();

    std::vector<uint8_t> frame(kKeyFrameBytes);
    uint32_t frameNumber[kStations][kChannels] = {};
    const auto tick = std::chrono::milliseconds(10);
    const int ticks = static_cast<int>(streamSeconds / tick);
    const double cpuStart = threadCpuSeconds();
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
            fanOut->onDataStreamReady(s, c, true, n, key, frame.data(), bytes);
          }
          // Eight audio blocks a second.
          if ((t + lane) % 12 == 0) {
            const int64_t arrived = nowNs();
            std::memcpy(frame.data(), &arrived, sizeof(arrived));
            fanOut->onDataStreamReady(s, c, false, static_cast<uint32_t>(t), true, frame.data(),
                                      kAudioBytes);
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
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    clients.stop();

    auto& delays = clients.delays();
    std::sort(delays.begin(), delays.end());
    const double seconds = static_cast<double>(streamSeconds.count());
    state.counters["packets_per_s"] = static_cast<double>(sender.sent()) / seconds;
    state.counters["relay_cpu_per_stream_s"] = cpu / seconds;
    state.counters["packets_lost"] = static_cast<double>(sender.sent() - clients.received());
    if (!delays.empty()) {
      state.counters["delay_median_us"] = static_cast<double>(delays[delays.size() / 2]) / 1000.0;
      state.counters["delay_p99_us"] =
          static_cast<double>(delays[delays.size() * 99 / 100]) / 1000.0;
    }
  }
}
BENCHMARK(BM_RelayFullTable)->Arg(5)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
