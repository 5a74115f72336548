// The relay's fan-out at its full table: four stations with four channels each
// of 704x576 MPEG-4 at 25 frames/s with IMA ADPCM audio, ten clients on every
// channel, all on loopback. The window thread (this thread) raises the frames
// as a station would and runs the 10 ms drain tick on real time; a receiver
// thread plays the 160 clients.
//
// Beside it, in the same run, peers send the very same packets to the same
// 160 clients in the same 10 ms ticks (the packets and their ticks are taken
// from a dry run of the fan-out beforehand):
//  - a bare sendto loop: one sendto per packet and client;
//  - a bare sendmmsg loop: one sendmmsg per packet to the ten clients of its
//    channel;
//  - GStreamer, when gst-launch-1.0 is installed: one `udpsrc ! multiudpsink`
//    chain per channel, fed one copy of each packet, fanning it out to the
//    channel's ten clients.
// The figure compared is CPU time per packet delivered to a client: of the
// sending thread for the relay and the bare loops, of the whole gst-launch
// process for GStreamer. Also reported: packets lost at the clients and the
// time each of the relay's packets spent in the relay (from the frame's
// arrival to its reception by a client: median and 99th percentile).
//
// BM_RelayFullTableHttpCost runs the relay's side of the same table without
// and with what stationhub --http adds (counters, snapshot cache, a scraped
// status server), alternated in one run, and sets the two side by side.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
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
#include "tests/support/ChildProcess.h"

extern "C" {
#include <libavutil/log.h>
}

extern char** environ;

namespace {

using namespace stationhub;
using Clock = std::chrono::steady_clock;

constexpr int kStations = 4;
constexpr int kChannels = 4;
constexpr int kLanes = kStations * kChannels;
constexpr int kClientsPerChannel = 10;
constexpr int kClients = kLanes * kClientsPerChannel;
constexpr int kKeyFrameBytes = 48000;  // a 704x576 key frame
constexpr int kFrameBytes = 12000;     // a predicted frame
constexpr int kKeyInterval = 32;
constexpr int kAudioBytes = 256;  // one IMA ADPCM block, 8 a second
constexpr auto kTick = std::chrono::milliseconds(10);
constexpr int kStreamSeconds = 5;
constexpr int kStreamTicks = kStreamSeconds * 100;
// Ticks after the stream that let the rings empty out.
constexpr int kDrainTicks = 100;
constexpr int kTicks = kStreamTicks + kDrainTicks;
constexpr const char* kRelayAddress = "127.1.7.1";
constexpr const char* kGstAddress = "127.1.7.2";
constexpr const char* kFeedAddress = "127.1.7.3";
// The dry run's clients: one per channel, never sent to (the port names the channel).
constexpr uint16_t kDryPortBase = 1000;

std::string clientIp(int client) {
  return "127.1.7." + std::to_string(10 + client);
}

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

double threadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

sockaddr_in makeAddress(const std::string& ip, uint16_t port) {
  return link::ipv4Address(ip.c_str(), port);
}

// The 160 clients: one socket each, read by one thread through epoll. While
// delays are collected, every payload starts with the moment its frame
// reached the relay.
class Clients {
 public:
  Clients() : sockets_(kClients) {
    delays_.reserve(4'000'000);
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    for (int i = 0; i < kClients; ++i) {
      ok_ = sockets_[i].Create(0, link::UdpEndpoint::kDatagram, clientIp(i).c_str()) && ok_;
      int size = 4 << 20;
      setsockopt(sockets_[i].handle(), SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u32 = static_cast<uint32_t>(i);
      epoll_ctl(epoll_, EPOLL_CTL_ADD, sockets_[i].handle(), &ev);
      addresses_[i] = makeAddress(clientIp(i), sockets_[i].localPort());
    }
    running_ = true;
    thread_ = std::thread([this] { run(); });
  }
  ~Clients() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
    close(epoll_);
  }
  bool ok() const { return ok_; }
  const sockaddr_in& address(int client) const { return addresses_[client]; }
  const sockaddr_in* laneAddresses(int lane) const {
    return &addresses_[lane * kClientsPerChannel];
  }
  uint64_t received(int client) const { return received_[client].load(); }
  uint64_t receivedTotal() const {
    uint64_t n = 0;
    for (const auto& r : received_) n += r.load();
    return n;
  }
  // Waits until nothing has arrived for 200 ms (at most 5 s); the total then.
  uint64_t settle() const {
    uint64_t last = receivedTotal();
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      const uint64_t now = receivedTotal();
      if (now == last) break;
      last = now;
    }
    return last;
  }
  void collectDelays(bool on) { collect_ = on; }
  // Read after settle(), when the thread has nothing more to add.
  std::vector<int64_t>& delays() { return delays_; }

 private:
  void run() {
    epoll_event events[64];
    uint8_t buffer[link::kMaxDatagram];
    while (running_) {
      const int n = epoll_wait(epoll_, events, 64, 50);
      for (int e = 0; e < n; ++e) {
        const uint32_t client = events[e].data.u32;
        const int fd = sockets_[client].handle();
        while (true) {
          const auto size = recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
          if (size <= 0) break;
          const int64_t now = nowNs();
          received_[client].fetch_add(1, std::memory_order_relaxed);
          if (!collect_.load(std::memory_order_relaxed)) continue;
          link::DataPacketView view;
          if (link::parseDataPacket(buffer, static_cast<int>(size), view) &&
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
  sockaddr_in addresses_[kClients]{};
  bool ok_ = true;
  int epoll_ = -1;
  std::thread thread_;
  std::atomic<bool> running_{false};
  std::atomic<bool> collect_{false};
  std::atomic<uint64_t> received_[kClients]{};
  std::vector<int64_t> delays_;  // receiver thread only until settle()
};

// What the stations raise in each tick: on every channel a frame every fourth
// tick (25 frames/s, the channels staggered, a key frame every 32 frames) and
// eight audio blocks a second. With `stamp`, every fragment's payload starts
// with the moment the frame reached the relay.
class Workload {
 public:
  Workload() : frame_(kKeyFrameBytes) {}
  // What RelayServer does with each stream event besides the fan-out under
  // --http: the counters and the snapshot cache.
  void feedHttp(relay::RelayStats* stats, relay::SnapshotCache* cache) {
    stats_ = stats;
    cache_ = cache;
  }
  void raise(int tick, relay::StreamFanOut& fanOut, bool stamp) {
    if (tick >= kStreamTicks) return;
    for (int s = 0; s < kStations; ++s) {
      for (int c = 0; c < kChannels; ++c) {
        const int lane = s * kChannels + c;
        if ((tick + lane) % 4 == 0) {
          const uint32_t n = frameNumber_[lane]++;
          const bool key = n % kKeyInterval == 0;
          const int bytes = key ? kKeyFrameBytes : kFrameBytes;
          if (stamp) {
            const int64_t arrived = nowNs();
            for (int off = 0; off + 8 <= bytes; off += link::kFragmentSize)
              std::memcpy(frame_.data() + off, &arrived, sizeof(arrived));
          }
          fanOut.onDataStreamReady(s, c, true, n, key, frame_.data(), bytes);
          if (stats_) stats_->frame(s, c, true, key, bytes);
          if (cache_) cache_->putFrame(s, c, key, frame_.data(), bytes);
        }
        if ((tick + lane) % 12 == 0) {
          if (stamp) {
            const int64_t arrived = nowNs();
            std::memcpy(frame_.data(), &arrived, sizeof(arrived));
          }
          fanOut.onDataStreamReady(s, c, false, static_cast<uint32_t>(tick), true, frame_.data(),
                                   kAudioBytes);
          if (stats_) stats_->frame(s, c, false, true, kAudioBytes);
        }
      }
    }
  }

 private:
  std::vector<uint8_t> frame_;
  uint32_t frameNumber_[kLanes] = {};
  relay::RelayStats* stats_ = nullptr;
  relay::SnapshotCache* cache_ = nullptr;
};

// Every packet the fan-out hands to one client of a channel, with its tick.
struct Schedule {
  struct Packet {
    int tick;
    int lane;
    size_t offset;  // into bytes
    int size;
  };
  std::vector<Packet> packets;
  std::vector<uint8_t> bytes;
};

class ScheduleRecorder : public relay::PacketSender {
 public:
  explicit ScheduleRecorder(Schedule& schedule) : schedule_(schedule) {}
  void sendTo(const uint8_t* data, int size, const relay::ClientRoute& to) override {
    schedule_.packets.push_back(
        {tick, ntohs(to.peer.sin_port) - kDryPortBase, schedule_.bytes.size(), size});
    schedule_.bytes.insert(schedule_.bytes.end(), data, data + size);
  }
  int tick = 0;

 private:
  Schedule& schedule_;
};

// The fan-out run without sockets or pauses, one client a channel.
Schedule dryRun() {
  Schedule schedule;
  schedule.bytes.reserve(64u << 20);
  relay::EventLog log("/dev/null");
  relay::ClientTable table;
  relay::SettingsTable settings;
  ScheduleRecorder recorder(schedule);
  auto fanOut = std::make_unique<relay::StreamFanOut>(table, recorder, settings, log);
  for (int lane = 0; lane < kLanes; ++lane)
    table.login(lane / kChannels, lane % kChannels,
                makeAddress("127.1.8.1", static_cast<uint16_t>(kDryPortBase + lane)), *fanOut);
  Workload workload;
  for (int t = 0; t < kTicks; ++t) {
    recorder.tick = t;
    workload.raise(t, *fanOut, false);
    fanOut->drainTick();
  }
  return schedule;
}

struct RunResult {
  double cpuSeconds = -1;        // negative: the run did not take place
  double processCpuSeconds = 0;  // every thread: the HTTP side's included
  uint64_t sent = 0;             // packets handed to clients
  uint64_t received = 0;
  double perPacketUs() const { return sent > 0 ? cpuSeconds / static_cast<double>(sent) * 1e6 : 0; }
  // Packets that did not arrive, and packets that arrived beyond those sent
  // (late ones of an earlier run settling into this one): never both, and
  // never a difference taken the wrong way round in unsigned numbers.
  uint64_t lost() const { return sent > received ? sent - received : 0; }
  uint64_t extra() const { return received > sent ? received - sent : 0; }
};

int bindSender(link::UdpEndpoint& endpoint, const char* ip) {
  if (!endpoint.Create(0, link::UdpEndpoint::kDatagram, ip)) return -1;
  int size = 8 << 20;
  setsockopt(endpoint.handle(), SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
  return endpoint.handle();
}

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
    // 704 x 576, as the frames' sizes say.
    const uint8_t header[5] = {0xC0, 0x02, 0x40, 0x02, 1};
    for (int s = 0; s < kStations; ++s)
      for (int c = 0; c < kChannels; ++c) cache_.putHeader(s, c, header, 5);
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

// The relay itself; with `http`, as stationhub --http runs it.
RunResult runOurs(Clients& clients, const Schedule& schedule, HttpSide* http = nullptr) {
  RunResult result;
  link::UdpEndpoint relayEndpoint;
  if (bindSender(relayEndpoint, kRelayAddress) < 0) return result;
  relay::EventLog log("/dev/null");
  relay::ClientTable ownTable;
  relay::ClientTable& table = http ? http->table() : ownTable;
  relay::SettingsTable settings;
  relay::EndpointSender sender(relayEndpoint);
  auto fanOut = std::make_unique<relay::StreamFanOut>(table, sender, settings, log);
  if (http) {
    table.setStats(&http->stats());
    fanOut->setStats(&http->stats());
  }
  for (int client = 0; client < kClients; ++client) {
    const int lane = client / kClientsPerChannel;
    table.login(lane / kChannels, lane % kChannels, clients.address(client), *fanOut);
  }
  Workload workload;
  if (http) workload.feedHttp(&http->stats(), &http->cache());
  const uint64_t before = clients.settle();
  clients.collectDelays(true);
  const double cpuStart = threadCpuSeconds();
  const double processStart = processCpuSeconds();
  auto deadline = Clock::now();
  for (int t = 0; t < kTicks; ++t) {
    workload.raise(t, *fanOut, true);
    fanOut->drainTick();
    deadline += kTick;
    std::this_thread::sleep_until(deadline);
  }
  result.cpuSeconds = threadCpuSeconds() - cpuStart;
  result.processCpuSeconds = processCpuSeconds() - processStart;
  result.received = clients.settle() - before;
  clients.collectDelays(false);
  if (http) {
    // The clients log out with the run's fan-out; the next run logs in afresh.
    for (int client = 0; client < kClients; ++client) {
      const int lane = client / kClientsPerChannel;
      table.logout(lane / kChannels, lane % kChannels, clients.address(client));
    }
  }
  result.sent = schedule.packets.size() * kClientsPerChannel;
  return result;
}

// Replays the schedule tick by tick; `send` hands one packet to its channel.
template <typename Send>
double replay(const Schedule& schedule, Send&& send) {
  const double cpuStart = threadCpuSeconds();
  auto deadline = Clock::now();
  size_t p = 0;
  for (int t = 0; t < kTicks; ++t) {
    for (; p < schedule.packets.size() && schedule.packets[p].tick == t; ++p) {
      const Schedule::Packet& packet = schedule.packets[p];
      send(schedule.bytes.data() + packet.offset, packet.size, packet.lane);
    }
    deadline += kTick;
    std::this_thread::sleep_until(deadline);
  }
  return threadCpuSeconds() - cpuStart;
}

RunResult runSendto(Clients& clients, const Schedule& schedule) {
  RunResult result;
  link::UdpEndpoint endpoint;
  const int fd = bindSender(endpoint, kRelayAddress);
  if (fd < 0) return result;
  const uint64_t before = clients.settle();
  result.cpuSeconds = replay(schedule, [&](const uint8_t* data, int size, int lane) {
    const sockaddr_in* to = clients.laneAddresses(lane);
    for (int k = 0; k < kClientsPerChannel; ++k)
      sendto(fd, data, static_cast<size_t>(size), 0, reinterpret_cast<const sockaddr*>(&to[k]),
             sizeof(sockaddr_in));
  });
  result.received = clients.settle() - before;
  result.sent = schedule.packets.size() * kClientsPerChannel;
  return result;
}

RunResult runSendmmsg(Clients& clients, const Schedule& schedule) {
  RunResult result;
  link::UdpEndpoint endpoint;
  const int fd = bindSender(endpoint, kRelayAddress);
  if (fd < 0) return result;
  // One message per client, all pointing at the one iovec of the packet.
  iovec iov{};
  mmsghdr messages[kLanes][kClientsPerChannel]{};
  for (int lane = 0; lane < kLanes; ++lane) {
    for (int k = 0; k < kClientsPerChannel; ++k) {
      msghdr& m = messages[lane][k].msg_hdr;
      m.msg_name = const_cast<sockaddr_in*>(&clients.laneAddresses(lane)[k]);
      m.msg_namelen = sizeof(sockaddr_in);
      m.msg_iov = &iov;
      m.msg_iovlen = 1;
    }
  }
  const uint64_t before = clients.settle();
  result.cpuSeconds = replay(schedule, [&](const uint8_t* data, int size, int lane) {
    iov.iov_base = const_cast<uint8_t*>(data);
    iov.iov_len = static_cast<size_t>(size);
    for (int done = 0; done < kClientsPerChannel;) {
      const int n = sendmmsg(fd, &messages[lane][done], kClientsPerChannel - done, 0);
      done += n > 0 ? n : 1;
    }
  });
  result.received = clients.settle() - before;
  result.sent = schedule.packets.size() * kClientsPerChannel;
  return result;
}

bool gstAvailable() {
  return access("/usr/bin/gst-launch-1.0", X_OK) == 0 ||
         access("/usr/local/bin/gst-launch-1.0", X_OK) == 0;
}

// GStreamer's fan-out: one udpsrc ! multiudpsink chain per channel.
RunResult runGstreamer(Clients& clients, const Schedule& schedule) {
  RunResult result;
  if (!gstAvailable()) return result;
  // Free ports for the sources, chosen by the system a moment before.
  uint16_t ports[kLanes];
  {
    link::UdpEndpoint probe[kLanes];
    for (int lane = 0; lane < kLanes; ++lane) {
      if (!probe[lane].Create(0, link::UdpEndpoint::kDatagram, kGstAddress)) return result;
      ports[lane] = probe[lane].localPort();
    }
  }
  std::vector<std::string> args = {"gst-launch-1.0", "-q"};
  for (int lane = 0; lane < kLanes; ++lane) {
    std::string sinks;
    for (int k = 0; k < kClientsPerChannel; ++k) {
      const sockaddr_in& a = clients.laneAddresses(lane)[k];
      char ip[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &a.sin_addr, ip, sizeof(ip));
      if (k > 0) sinks += ',';
      sinks += std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
    }
    for (const std::string& a :
         {std::string("udpsrc"), std::string("address=") + kGstAddress,
          "port=" + std::to_string(ports[lane]), std::string("buffer-size=4194304"),
          std::string("!"), std::string("multiudpsink"), "clients=" + sinks,
          std::string("buffer-size=8388608"), std::string("sync=false"),
          std::string("async=false")})
      args.push_back(a);
  }
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, "gst-launch-1.0", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return result;

  link::UdpEndpoint feed;
  const int fd = bindSender(feed, kFeedAddress);
  sockaddr_in sources[kLanes];
  for (int lane = 0; lane < kLanes; ++lane) sources[lane] = makeAddress(kGstAddress, ports[lane]);
  // Ready when a probe on every channel has reached the channel's first client.
  uint64_t firstSeen[kLanes];
  for (int lane = 0; lane < kLanes; ++lane)
    firstSeen[lane] = clients.received(lane * kClientsPerChannel);
  bool ready = false;
  const uint8_t probe[link::kDataPacketHeadSize] = {};
  for (int attempt = 0; attempt < 100 && !ready && fd >= 0; ++attempt) {
    for (int lane = 0; lane < kLanes; ++lane)
      sendto(fd, probe, sizeof(probe), 0, reinterpret_cast<const sockaddr*>(&sources[lane]),
             sizeof(sockaddr_in));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ready = true;
    for (int lane = 0; lane < kLanes; ++lane)
      ready = ready && clients.received(lane * kClientsPerChannel) > firstSeen[lane];
  }
  if (ready) {
    const uint64_t before = clients.settle();
    const double cpuStart = stationhub::testing::processCpuSeconds(pid);
    replay(schedule, [&](const uint8_t* data, int size, int lane) {
      sendto(fd, data, static_cast<size_t>(size), 0,
             reinterpret_cast<const sockaddr*>(&sources[lane]), sizeof(sockaddr_in));
    });
    result.received = clients.settle() - before;
    result.cpuSeconds = stationhub::testing::processCpuSeconds(pid) - cpuStart;
    result.sent = schedule.packets.size() * kClientsPerChannel;
  } else {
    std::fprintf(stderr, "gst-launch-1.0 did not forward the probes: the peer is skipped\n");
  }
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  return result;
}

void report(benchmark::State& state, const char* name, const RunResult& ours, const RunResult& peer,
            double target) {
  if (peer.cpuSeconds < 0 || peer.sent == 0) return;
  const double ratio = ours.perPacketUs() / peer.perPacketUs();
  state.counters[std::string(name) + "_cpu_us_per_packet"] = peer.perPacketUs();
  state.counters[std::string(name) + "_lost"] = static_cast<double>(peer.lost());
  state.counters[std::string("ours_over_") + name] = ratio;
  std::fprintf(stderr, "%-9s %6.3f us CPU per packet, lost %llu; ours/%s %.3f", name,
               peer.perPacketUs(), static_cast<unsigned long long>(peer.lost()), name, ratio);
  if (target > 0) {
    state.counters[std::string("ours_over_") + name + "_target"] = target;
    std::fprintf(stderr, " (target at most %.2f)", target);
  }
  std::fprintf(stderr, "\n");
}

void BM_RelayFullTable(benchmark::State& state) {
  const Schedule schedule = dryRun();
  for (auto _ : state) {
    Clients clients;
    if (!clients.ok()) {
      state.SkipWithError("cannot bind the clients on loopback");
      return;
    }
    // The peers on either side of the relay's run, so that all see the same load.
    const RunResult sendtoRun = runSendto(clients, schedule);
    const RunResult ours = runOurs(clients, schedule);
    const RunResult sendmmsgRun = runSendmmsg(clients, schedule);
    const RunResult gst = runGstreamer(clients, schedule);
    if (ours.cpuSeconds < 0) {
      state.SkipWithError("cannot bind the relay socket on loopback");
      return;
    }

    auto& delays = clients.delays();
    std::sort(delays.begin(), delays.end());
    const double seconds = kStreamSeconds;
    state.counters["packets_per_s"] = static_cast<double>(ours.sent) / seconds;
    state.counters["relay_cpu_per_stream_s"] = ours.cpuSeconds / seconds;
    state.counters["ours_cpu_us_per_packet"] = ours.perPacketUs();
    state.counters["packets_lost"] = static_cast<double>(ours.lost());
    if (!delays.empty()) {
      state.counters["delay_median_us"] = static_cast<double>(delays[delays.size() / 2]) / 1000.0;
      state.counters["delay_p99_us"] =
          static_cast<double>(delays[delays.size() * 99 / 100]) / 1000.0;
    }
    std::fprintf(stderr,
                 "relay fan-out, %d channels x %d clients, %d s: %.0f packets/s\n"
                 "%-9s %6.3f us CPU per packet, lost %llu\n",
                 kLanes, kClientsPerChannel, kStreamSeconds,
                 static_cast<double>(ours.sent) / seconds, "ours", ours.perPacketUs(),
                 static_cast<unsigned long long>(ours.lost()));
    report(state, "sendto", ours, sendtoRun, 0);
    report(state, "sendmmsg", ours, sendmmsgRun, 1.1);
    if (gst.cpuSeconds >= 0) {
      report(state, "gstreamer", ours, gst, 0.5);
    } else {
      std::fprintf(stderr, "gstreamer: gst-launch-1.0 not installed or not ready, skipped\n");
    }
  }
}
BENCHMARK(BM_RelayFullTable)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// The window thread's extra work under --http alone, without the network:
// the counters and the snapshot cache fed with `seconds` of the full table's
// video frames, as thread CPU seconds per second of stream.
double hookCpuPerStreamSecond(int seconds) {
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
// the snapshot cache and a scraped status server, alternated (plain, http,
// plain, http, ...) so that both see the same machine. Reported side by side:
// the window thread's CPU per second of stream and the ratio of the means
// (target: at most 1.02), the median of the rounds' ratios, and the whole
// process's CPU with the HTTP side. On a busy machine the rounds differ by more
// than the hooks cost, so the hooks' own CPU is measured apart as well
// (hook_cpu, and hook_share of the plain relay's CPU).
void BM_RelayFullTableHttpCost(benchmark::State& state) {
  const Schedule schedule = dryRun();
  const int rounds = static_cast<int>(state.range(0));
  for (auto _ : state) {
    Clients clients;
    if (!clients.ok()) {
      state.SkipWithError("cannot bind the clients on loopback");
      return;
    }
    HttpSide http;
    if (!http.start()) {
      state.SkipWithError("cannot start the status server on loopback");
      return;
    }
    double cpu[2] = {0, 0}, process[2] = {0, 0};
    uint64_t lost[2] = {0, 0}, extra[2] = {0, 0};
    std::vector<double> ratios;
    for (int round = 0; round < rounds; ++round) {
      double roundCpu[2] = {0, 0};
      for (int withHttp = 0; withHttp < 2; ++withHttp) {
        const RunResult r = runOurs(clients, schedule, withHttp ? &http : nullptr);
        if (r.cpuSeconds < 0) {
          state.SkipWithError("cannot bind the relay socket on loopback");
          return;
        }
        roundCpu[withHttp] = r.cpuSeconds / kStreamSeconds;
        cpu[withHttp] += r.cpuSeconds / kStreamSeconds / rounds;
        process[withHttp] += r.processCpuSeconds / kStreamSeconds / rounds;
        lost[withHttp] += r.lost();
        extra[withHttp] += r.extra();
      }
      ratios.push_back(roundCpu[1] / roundCpu[0]);
    }
    http.stop();
    if (http.snapshotsAnswered() == 0) {
      state.SkipWithError("the status server answered no snapshot request");
      return;
    }
    std::sort(ratios.begin(), ratios.end());
    const double hookCpu = hookCpuPerStreamSecond(10);
    state.counters["relay_cpu_plain"] = cpu[0];
    state.counters["relay_cpu_http"] = cpu[1];
    state.counters["relay_cpu_ratio"] = cpu[1] / cpu[0];
    state.counters["relay_cpu_ratio_median"] = ratios[ratios.size() / 2];
    state.counters["hook_cpu"] = hookCpu;
    state.counters["hook_share"] = hookCpu / cpu[0];
    state.counters["process_cpu_plain"] = process[0];
    state.counters["process_cpu_http"] = process[1];
    state.counters["packets_lost_plain"] = static_cast<double>(lost[0]);
    state.counters["packets_lost_http"] = static_cast<double>(lost[1]);
    state.counters["packets_extra_plain"] = static_cast<double>(extra[0]);
    state.counters["packets_extra_http"] = static_cast<double>(extra[1]);
    std::fprintf(stderr,
                 "--http cost, %d rounds: window thread %.4f s CPU per stream second plain, "
                 "%.4f with --http: ratio %.3f (target at most 1.02), median of rounds %.3f; "
                 "the hooks alone %.4f (%.1f %%)\n",
                 rounds, cpu[0], cpu[1], cpu[1] / cpu[0], ratios[ratios.size() / 2], hookCpu,
                 100.0 * hookCpu / cpu[0]);
  }
}
BENCHMARK(BM_RelayFullTableHttpCost)
    ->Arg(4)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
