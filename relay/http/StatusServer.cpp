#include "relay/http/StatusServer.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netdb.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "link/TakeoverWatch.h"
#include "link/UdpEndpoint.h"
#include "platform/CommandLine.h"
#include "relay/http/EventsPages.h"
#include "relay/http/SnapshotJpeg.h"
#include "relay/http/StatusRender.h"

namespace stationhub::relay::http {
namespace {

// Why the HTTP library could not bind, which it does not say: the same bind
// is tried on a socket of our own and its error told, with what usually
// causes it.
std::string bindFailureReason(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr)
    return "the address cannot be resolved";
  sockaddr_in at{};
  std::memcpy(&at, found->ai_addr, sizeof(at));
  ::freeaddrinfo(found);
  at.sin_port = htons(static_cast<uint16_t>(port));
  const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return std::strerror(errno);
  const int on = 1;
  ::setsockopt(probe, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  int error = 0;
  if (::bind(probe, reinterpret_cast<const sockaddr*>(&at), sizeof(at)) != 0 ||
      ::listen(probe, 1) != 0)
    error = errno;
  ::close(probe);
  switch (error) {
    case EADDRINUSE:
      return "Address already in use (another program serves there: another relay, or "
             "the service; see ss -ltnp)";
    case EACCES:
      return "Permission denied (ports below 1024 need root)";
    case EADDRNOTAVAIL:
      return "Cannot assign requested address (no interface of this host has it)";
    case 0:
      return "the HTTP library could not listen there";
    default:
      return std::strerror(error);
  }
}

LinkState stateOf(const StationSupervisor& supervisor, int station) {
  if (supervisor.linked(station)) return LinkState::kLinked;
  if (supervisor.ready(station)) return LinkState::kReady;
  return LinkState::kNotReady;
}

// The page is read-only and made here; nothing of it may be framed, sniffed
// or cached, and it runs no script.
void commonHeaders(httplib::Response& res) {
  res.set_header("Cache-Control", "no-store");
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Content-Security-Policy",
                 "default-src 'none'; img-src 'self'; style-src 'unsafe-inline'; "
                 "frame-ancestors 'none'");
  res.set_header("Referrer-Policy", "no-referrer");
}

// The HTTP side yields to the relay: its threads run at a lower priority
// (nice 10), so that a page, a scrape or a snapshot's decoding never competes
// with the window thread's fan-out. Once per thread.
void lowerThreadPriority() {
  thread_local bool lowered = false;
  if (lowered) return;
  lowered = true;
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
}

}  // namespace

bool parseHttpAddress(std::string_view text, std::string& host, int& port) {
  return platform::parseHostAndPort(text, kDefaultHttpHost, 1, host, port);
}

StatusServer::StatusServer(StatusSources sources)
    : sources_(sources), version_(STATIONHUB_VERSION) {}

StatusServer::~StatusServer() {
  stop();
}

bool StatusServer::hasStream(int station, int channel) const {
  if (station < 0 || station >= kLinkedStations || channel < 0 || channel >= link::kChannels)
    return false;
  const StationSettings s = sources_.settings.get(station);
  return s.used != 0 && s.channelEnable[channel] != 0;
}

bool StatusServer::start(const std::string& host, int port, std::string& error) {
  server_ = std::make_unique<httplib::Server>();
  httplib::Server& server = *server_;
  // Two threads answer: enough for a browser and a scraper, and a bound on the
  // decoding work that snapshot requests can cause.
  server.new_task_queue = [] { return new httplib::ThreadPool(2); };
  // The library's default also sets SO_REUSEPORT, with which a second relay
  // would share the port and answer half the requests; a taken port must
  // fail instead. SO_REUSEADDR alone still allows a quick restart.
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  server.set_payload_max_length(4096);
  server.set_read_timeout(5, 0);
  server.set_write_timeout(5, 0);

  server.Get("/", [this](const httplib::Request&, httplib::Response& res) {
    lowerThreadPriority();
    commonHeaders(res);
    res.set_content(renderStatusPage(report()), "text/html; charset=utf-8");
  });
  server.Get("/status.json", [this](const httplib::Request&, httplib::Response& res) {
    lowerThreadPriority();
    commonHeaders(res);
    res.set_content(renderStatusJson(report()), "application/json");
  });
  server.Get("/metrics", [this](const httplib::Request&, httplib::Response& res) {
    lowerThreadPriority();
    commonHeaders(res);
    res.set_content(renderMetrics(report()) + eventsMetrics(sources_.events),
                    "text/plain; version=0.0.4; charset=utf-8");
  });
  server.Get(R"(/snapshot/(\d{1,2})/(\d{1,2})\.jpg)", [this](const httplib::Request& req,
                                                             httplib::Response& res) {
    lowerThreadPriority();
    commonHeaders(res);
    const int station = std::atoi(req.matches[1].str().c_str());
    const int channel = std::atoi(req.matches[2].str().c_str());
    std::vector<uint8_t> jpeg;
    switch (snapshot(station, channel, jpeg)) {
      case Snapshot::kOk:
        res.set_content(reinterpret_cast<const char*>(jpeg.data()), jpeg.size(), "image/jpeg");
        break;
      case Snapshot::kNoStream:
        res.status = 404;
        res.set_content("No stream on this station and channel.\n", "text/plain");
        break;
      case Snapshot::kNoKeyFrame:
      case Snapshot::kNoPicture:
        res.status = 503;
        res.set_header("Retry-After", "1");
        res.set_content("No key frame yet.\n", "text/plain");
        break;
    }
  });
  addEventsPages(server, sources_.events);
  server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (!res.body.empty()) return;
    commonHeaders(res);
    res.set_content(std::to_string(res.status) + "\n", "text/plain");
  });

  if (port == 0) {
    port_ = server.bind_to_any_port(host);
    if (port_ <= 0) port_ = 0;
  } else if (server.bind_to_port(host, port)) {
    port_ = port;
  }
  if (port_ == 0) {
    error = "cannot serve HTTP on " + host + ":" + std::to_string(port) + ": " +
            bindFailureReason(host, port);
    server_.reset();
    return false;
  }
  {
    std::lock_guard lock(stopMutex_);
    stopping_ = false;
  }
  listener_.start([this] {
    lowerThreadPriority();
    server_->listen_after_bind();
  });
  // The library's stop() does nothing until its loop runs, and would then
  // leave it waiting in accept() for ever: start() returns once it runs.
  for (int i = 0; i < 2000 && !server_->is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (samplingThread_) sampler_.start([this] { sampleLoop(); });
  return true;
}

void StatusServer::stop() {
  {
    std::lock_guard lock(stopMutex_);
    stopping_ = true;
  }
  stopWake_.notify_all();
  if (server_) server_->stop();
  listener_.join();
  sampler_.join();
  server_.reset();
}

void StatusServer::sampleLoop() {
  lowerThreadPriority();
  std::unique_lock lock(stopMutex_);
  auto next = std::chrono::steady_clock::now();
  while (!stopping_) {
    lock.unlock();
    sample();
    lock.lock();
    next += std::chrono::seconds(1);
    stopWake_.wait_until(lock, next, [this] { return stopping_; });
  }
}

void StatusServer::sample() {
  const int64_t now = statsNow();
  for (int s = 0; s < kLinkedStations; ++s)
    if (sources_.settings.get(s).used != 0)
      sources_.stats.noteState(s, stateOf(sources_.supervisor, s), now);
  std::lock_guard lock(historyMutex_);
  for (int s = 0; s < kLinkedStations; ++s) {
    for (int c = 0; c < link::kChannels; ++c) {
      const RelayStats::ChannelStream& counters = sources_.stats.stream(s, c);
      History& h = history_[s][c];
      const uint64_t frames = counters.videoFrames.get();
      const uint64_t drops = counters.frameDrops.get();
      const uint64_t bytes = counters.videoBytes.get();
      if (h.primed) {
        HistorySample& out = h.samples[h.next];
        out.frames = static_cast<uint32_t>(frames - h.lastFrames);
        out.drops = static_cast<uint32_t>(drops - h.lastDrops);
        out.bits = (bytes - h.lastBytes) * 8;
        h.next = (h.next + 1) % kHistorySeconds;
        if (h.count < kHistorySeconds) ++h.count;
      }
      h.lastFrames = frames;
      h.lastDrops = drops;
      h.lastBytes = bytes;
      h.primed = true;
    }
  }
}

StatusReport StatusServer::report() {
  StatusReport report;
  report.now = statsNow();
  report.started = sources_.stats.started();
  report.version = version_;
  // Clients per channel: one short pass over the table under its lock.
  int clients[kLinkedStations][link::kChannels] = {};
  {
    std::lock_guard lock(sources_.table.lock());
    for (int s = 0; s < kLinkedStations; ++s)
      for (int c = 0; c < link::kChannels; ++c)
        clients[s][c] = sources_.table.forEachInUse(s, c, [](ClientSlot&) {});
  }
  for (int s = 0; s < kLinkedStations; ++s) {
    const StationSettings settings = sources_.settings.get(s);
    if (settings.used == 0) continue;
    const RelayStats& stats = sources_.stats;
    sources_.stats.noteState(s, stateOf(sources_.supervisor, s), report.now);
    StationStatus station;
    station.station = s;
    station.address = settings.address;
    const RelayStats::Station& st = stats.station(s);
    station.state = static_cast<LinkState>(st.state.load());
    station.since = st.stateSince.load();
    station.links = st.links.get();
    station.relinks = st.relinks.get();
    station.serverDowns = st.serverDowns.get();
    // A link that has lasted clears the suspicion before the next loss would.
    station.takeoverSuspected =
        st.takeoverSuspected.load() &&
        !(station.state == LinkState::kLinked &&
          report.now - station.since >=
              std::chrono::seconds(link::TakeoverWatch::kShortLink).count());
    UplinkStatus& uplink = station.uplink;
    uplink.lastAudioOut = st.lastAudioOut.load();
    uplink.audioOutRequests = st.audioOutRequests.get();
    uplink.accepted = st.uplinkAccepted.get();
    uplink.limited = st.uplinkLimited.get();
    uplink.refused = st.uplinkReceived.get() - uplink.accepted - uplink.limited;
    // The sender of the last audio-out request; its token is never shown.
    const UplinkPeer peer = sources_.peers.get(s);
    if (peer.address.sin_family == AF_INET) {
      uplink.from =
          link::addressText(peer.address) + ":" + std::to_string(link::portOf(peer.address));
    }
    for (int c = 0; c < link::kChannels; ++c) {
      ChannelStatus ch;
      ch.channel = c;
      ch.enabled = settings.channelEnable[c] != 0;
      const RelayStats::ChannelStream& stream = stats.stream(s, c);
      const RelayStats::ChannelClients& logins = stats.clients(s, c);
      ch.frames = stream.videoFrames.get();
      ch.keyFrames = stream.keyFrames.get();
      ch.frameDrops = stream.frameDrops.get();
      ch.videoBytes = stream.videoBytes.get();
      ch.audioFrames = stream.audioFrames.get();
      ch.packetsSent = stream.packetsSent.get();
      ch.expiries = stream.expiries.get();
      ch.logins = logins.logins.get();
      ch.loginsRefused = logins.loginsRefused.get();
      ch.logouts = logins.logouts.get();
      ch.loginsIgnored = logins.loginsIgnored.get();
      ch.clients = clients[s][c];
      ch.hasPicture = sources_.snapshots.bytesHeld(s, c) > 0;
      if (!sources_.rtspUrl.empty())
        ch.rtspUrl = sources_.rtspUrl + "/" + std::to_string(s) + "/" + std::to_string(c);
      ch.rtspSessions = stats.rtsp(s, c).sessions.load(std::memory_order_relaxed);
      ch.rtspBytes = stats.rtsp(s, c).bytesSent.get();
      sources_.snapshots.pictureSize(s, c, ch.width, ch.height);
      station.channels.push_back(std::move(ch));
    }
    report.stations.push_back(std::move(station));
  }
  std::lock_guard lock(historyMutex_);
  for (StationStatus& station : report.stations) {
    for (ChannelStatus& ch : station.channels) {
      const History& h = history_[station.station][ch.channel];
      ch.history.reserve(static_cast<size_t>(h.count));
      for (int i = 0; i < h.count; ++i)
        ch.history.push_back(h.samples[static_cast<size_t>(
            (h.next - h.count + i + kHistorySeconds) % kHistorySeconds)]);
      if (!ch.history.empty()) {
        ch.framesPerSecond = ch.history.back().frames;
        ch.bitsPerSecond = ch.history.back().bits;
      }
      station.bitsPerSecond += ch.bitsPerSecond;
    }
  }
  return report;
}

StatusServer::Snapshot StatusServer::snapshot(int station, int channel,
                                              std::vector<uint8_t>& jpeg) {
  if (!hasStream(station, channel)) return Snapshot::kNoStream;
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(memoMutex_);
    const Memo& memo = memo_[station][channel];
    if (!memo.jpeg.empty() && now - memo.made < kSnapshotReuse) {
      jpeg = memo.jpeg;
      return Snapshot::kOk;
    }
  }
  SnapshotCache::Frames frames;
  switch (sources_.snapshots.copy(station, channel, frames)) {
    case SnapshotCache::Result::kNoStream:
      return Snapshot::kNoStream;
    case SnapshotCache::Result::kNoKeyFrame:
      return Snapshot::kNoKeyFrame;
    case SnapshotCache::Result::kOk:
      break;
  }
  {
    // Nothing new since the last decode: the same picture.
    std::lock_guard lock(memoMutex_);
    Memo& memo = memo_[station][channel];
    if (!memo.jpeg.empty() && memo.generation == frames.generation) {
      memo.made = now;
      jpeg = memo.jpeg;
      return Snapshot::kOk;
    }
  }
  if (!decodeSnapshotJpeg(frames, jpeg)) return Snapshot::kNoPicture;
  std::lock_guard lock(memoMutex_);
  Memo& memo = memo_[station][channel];
  memo.generation = frames.generation;
  memo.made = now;
  memo.jpeg = jpeg;
  return Snapshot::kOk;
}

}  // namespace stationhub::relay::http
