/*
 * Serves the relay's status over HTTP: an HTML page, JSON, Prometheus metrics and per-channel JPEG
 * snapshots, plus any routes handed in by registrars and the events pages. setTls and setAuth are
 * meant to precede start(), which builds a fresh HttpServer, installs a Basic-auth gate ahead of
 * all routing, binds, and then serves unless serving is held back for a later serve() call. Once
 * serving, an optional sampler thread wakes once a second and turns the cumulative stream counters
 * into a ring of per-second samples. Each request builds a new StatusReport from the shared
 * sources and that ring, the two sides meeting under historyMutex_. stop() wakes the sampler
 * through stopMutex_ and stopWake_, stops the server and joins the thread.
 */
#include "relay/http/StatusServer.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "link/TakeoverWatch.h"
#include "link/UdpEndpoint.h"
#include "platform/CommandLine.h"
#include "relay/http/EventsPages.h"
#include "relay/http/PageHeaders.h"
#include "relay/http/SnapshotJpeg.h"
#include "relay/http/StatusRender.h"

namespace stationhub::relay::http {
namespace {

// Why the address could not be bound, with what usually causes it.
std::string bindFailureReason(int error) {
  // Adds a likely cause to the three errno values a bind most often fails with; any other value
  // falls back to the system's text.
  switch (error) {
    case EADDRINUSE:
      return "Address already in use (another program serves there: another relay, or "
             "the service; see ss -ltnp)";
    case EACCES:
      return "Permission denied (ports below 1024 need root)";
    case EADDRNOTAVAIL:
      return "Cannot assign requested address (no interface of this host has it)";
    default:
      return std::strerror(error);
  }
}

// Standard base64 with '=' padding. For example "ab" skips the loop (0 + 2 < 2 is false), then
// takes the two-byte branch: v = 0x616200 gives digit indexes 24, 22 and 8, so "YWI=". An empty
// input gives an empty string.
std::string base64(const std::string& in) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const uint32_t v = (static_cast<uint8_t>(in[i]) << 16) |
                       (static_cast<uint8_t>(in[i + 1]) << 8) | static_cast<uint8_t>(in[i + 2]);
    out += kDigits[(v >> 18) & 63];
    out += kDigits[(v >> 12) & 63];
    out += kDigits[(v >> 6) & 63];
    out += kDigits[v & 63];
  }
  if (i + 1 == in.size()) {
    const uint32_t v = static_cast<uint8_t>(in[i]) << 16;
    out += kDigits[(v >> 18) & 63];
    out += kDigits[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    const uint32_t v = (static_cast<uint8_t>(in[i]) << 16) | (static_cast<uint8_t>(in[i + 1]) << 8);
    out += kDigits[(v >> 18) & 63];
    out += kDigits[(v >> 12) & 63];
    out += kDigits[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Compares without leaving the position of the first difference in the time taken.
bool sameText(const std::string& a, const std::string& b) {
  // A length mismatch presets diff, so a matching prefix never passes. The loop always runs over
  // all of a, with missing bytes of b taken as 0, so the time follows a's length rather than where
  // the texts first differ.
  unsigned diff = a.size() == b.size() ? 0U : 1U;
  for (size_t i = 0; i < a.size(); ++i)
    diff |= static_cast<unsigned>(a[i] ^ (i < b.size() ? b[i] : 0));
  return diff == 0;
}

// Linked wins over ready; a station that is neither counts as not ready.
LinkState stateOf(const StationSupervisor& supervisor, int station) {
  if (supervisor.linked(station)) return LinkState::kLinked;
  if (supervisor.ready(station)) return LinkState::kReady;
  return LinkState::kNotReady;
}

// The sampler yields to the relay like the server's threads (nice 10).
void lowerThreadPriority() {
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
}

}  // namespace

// Set on every response, errors and 401s included: nothing is cached, and the policy allows only
// same-origin images and inline styles, with no scripts and no framing.
void pageHeaders(httplib::Response& res) {
  res.set_header("Cache-Control", "no-store");
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Content-Security-Policy",
                 "default-src 'none'; img-src 'self'; style-src 'unsafe-inline'; "
                 "frame-ancestors 'none'");
  res.set_header("Referrer-Policy", "no-referrer");
}

bool parseHttpAddress(std::string_view text, std::string& host, int& port) {
  return platform::parseHostAndPort(text, kDefaultHttpHost, 1, host, port);
}

// The version string comes from the STATIONHUB_VERSION macro given at build time.
StatusServer::StatusServer(StatusSources sources)
    : sources_(sources), version_(STATIONHUB_VERSION) {}

// Stopping here ensures the sampler thread, which captures this, is joined before the members it
// uses are destroyed.
StatusServer::~StatusServer() {
  stop();
}

// The range check comes before channelEnable is indexed. A stream exists only on a used station
// with that channel enabled.
bool StatusServer::hasStream(int station, int channel) const {
  if (station < 0 || station >= kLinkedStations || channel < 0 || channel >= link::kChannels)
    return false;
  const StationSettings s = sources_.settings.get(station);
  return s.used != 0 && s.channelEnable[channel] != 0;
}

bool StatusServer::setTls(const std::string& certFile, const std::string& keyFile,
                          std::string& error) {
  // Loaded once here to report a bad file before start; start() loads it
  // into the server it makes.
  HttpServer probe(HttpLimits{.maxConnections = 1, .workers = 0});
  // On failure the stored file names are left as they were.
  if (!probe.setTls(certFile, keyFile, error)) return false;
  certFile_ = certFile;
  keyFile_ = keyFile;
  return true;
}

void StatusServer::setAuth(std::string user, std::string password) {
  user_ = std::move(user);
  // Stores the whole expected Authorization value, scheme included, so authorized() needs only one
  // comparison; the password itself is not kept.
  password_ = "Basic " + base64(user_ + ":" + password);
}

bool StatusServer::authorized(const httplib::Request& req) const {
  // No user set means every request is let through.
  if (user_.empty()) return true;
  return sameText(req.get_header_value("Authorization"), password_);
}

bool StatusServer::start(const std::string& host, int port, std::string& error) {
  // Each start() makes a new server. On a TLS or bind failure server_ is reset, so a later serve()
  // does nothing.
  server_ = std::make_unique<HttpServer>(limits_);
  HttpServer& server = *server_;
  if (!certFile_.empty() && !server.setTls(certFile_, keyFile_, error)) {
    server_.reset();
    return false;
  }
  // Every route, the status page's and those registered by others, asks for
  // the user first.
  server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    // Unhandled passes the request on to normal routing; otherwise a 401 with a Basic challenge is
    // sent and no route runs.
    if (authorized(req)) return httplib::Server::HandlerResponse::Unhandled;
    pageHeaders(res);
    res.status = 401;
    res.set_header("WWW-Authenticate", "Basic realm=\"stationhub\", charset=\"UTF-8\"");
    res.set_content("Authentication required.\n", "text/plain");
    return httplib::Server::HandlerResponse::Handled;
  });
  // The status routes are registered first, then those of each registrar in the order they were
  // added.
  registerStatusRoutes(server);
  for (const RouteRegistrar& registrar : registrars_) registrar(server);
  server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    // Keeps a body that a handler already set, such as the snapshot route's 404 and 503 texts, and
    // fills only empty ones with the bare status number.
    if (!res.body.empty()) return;
    pageHeaders(res);
    res.set_content(std::to_string(res.status) + "\n", "text/plain");
  });

  int bindError = 0;
  if (!server.bind(host, port, bindError)) {
    error = "cannot serve HTTP on " + host + ":" + std::to_string(port) + ": " +
            bindFailureReason(bindError);
    server_.reset();
    return false;
  }
  // The port as the server actually bound it.
  port_ = server.port();
  {
    std::lock_guard lock(stopMutex_);
    // Cleared so that a sampler started after an earlier stop() does not exit at once.
    stopping_ = false;
  }
  // When held, the caller must call serve() later; nothing is served until then.
  if (!held_) serve();
  return true;
}

void StatusServer::serve() {
  if (!server_) return;
  server_->serve();
  // The sampler starts only after serving begins and only if sampling is wanted; the running()
  // check keeps a second serve() from starting another thread.
  if (samplingThread_ && !sampler_.running()) sampler_.start([this] { sampleLoop(); });
}

void StatusServer::registerStatusRoutes(httplib::Server& server) {
  server.Get("/", [this](const httplib::Request&, httplib::Response& res) {
    pageHeaders(res);
    res.set_content(renderStatusPage(report()), "text/html; charset=utf-8");
  });
  server.Get("/status.json", [this](const httplib::Request&, httplib::Response& res) {
    pageHeaders(res);
    res.set_content(renderStatusJson(report()), "application/json");
  });
  server.Get("/metrics", [this](const httplib::Request&, httplib::Response& res) {
    pageHeaders(res);
    res.set_content(renderMetrics(report()) + eventsMetrics(sources_.events),
                    "text/plain; version=0.0.4; charset=utf-8");
  });
  server.Get(R"(/snapshot/(\d{1,2})/(\d{1,2})\.jpg)", [this](const httplib::Request& req,
                                                             httplib::Response& res) {
    pageHeaders(res);
    // The pattern allows at most two digits each, so atoi cannot overflow, and snapshot()
    // range-checks the values. For example /snapshot/9/99.jpg gives 404.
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
      // A missing key frame and a failed decode both give 503 with a one-second retry hint.
      case Snapshot::kNoPicture:
        res.status = 503;
        res.set_header("Retry-After", "1");
        res.set_content("No key frame yet.\n", "text/plain");
        break;
    }
  });
  addEventsPages(server, sources_.events);
}

void StatusServer::stop() {
  {
    std::lock_guard lock(stopMutex_);
    // The flag is set under the lock before notifying, so the sampler cannot test it and then miss
    // the wake-up.
    stopping_ = true;
  }
  stopWake_.notify_all();
  // The server is stopped before the join and reset after it.
  if (server_) server_->stop();
  sampler_.join();
  server_.reset();
}

void StatusServer::sampleLoop() {
  lowerThreadPriority();
  // The lock is dropped around sample() so stop() is never kept waiting by a sampling pass.
  std::unique_lock lock(stopMutex_);
  auto next = std::chrono::steady_clock::now();
  while (!stopping_) {
    lock.unlock();
    sample();
    lock.lock();
    // next advances from its own previous value rather than from now, so the time sample() takes
    // does not accumulate as drift; each wait still ends at once when stopping_ is set.
    next += std::chrono::seconds(1);
    stopWake_.wait_until(lock, next, [this] { return stopping_; });
  }
}

void StatusServer::sample() {
  const int64_t now = statsNow();
  for (int s = 0; s < kLinkedStations; ++s)
    if (sources_.settings.get(s).used != 0)
      sources_.stats.noteState(s, stateOf(sources_.supervisor, s), now);
  // The ring is shared with report(), which reads it under the same mutex.
  std::lock_guard lock(historyMutex_);
  for (int s = 0; s < kLinkedStations; ++s) {
    for (int c = 0; c < link::kChannels; ++c) {
      const RelayStats::ChannelStream& counters = sources_.stats.stream(s, c);
      History& h = history_[s][c];
      const uint64_t frames = counters.videoFrames.get();
      const uint64_t drops = counters.frameDrops.get();
      const uint64_t bytes = counters.videoBytes.get();
      // The first pass only records baselines. Later passes store deltas: frames going from 100 to
      // 130 store 30, and a 1000-byte rise stores 8000 bits.
      if (h.primed) {
        HistorySample& out = h.samples[h.next];
        out.frames = static_cast<uint32_t>(frames - h.lastFrames);
        out.drops = static_cast<uint32_t>(drops - h.lastDrops);
        out.bits = (bytes - h.lastBytes) * 8;
        // next wraps at kHistorySeconds, overwriting the oldest slot, and count stops growing once
        // the ring is full.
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
    // Unused stations are skipped, so the report lists only used stations, in ascending order.
    if (settings.used == 0) continue;
    const RelayStats& stats = sources_.stats;
    // The state is refreshed at request time too, so a page shows a change that happened between
    // samples.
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
    // Derived rather than counted: for example 10 received, 6 accepted and 1 limited give 3
    // refused.
    uplink.refused = st.uplinkReceived.get() - uplink.accepted - uplink.limited;
    // The sender of the last audio-out request; its token is never shown.
    const UplinkPeer peer = sources_.peers.get(s);
    // Only an IPv4 sender is shown; otherwise from stays empty.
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
      // Width and height come from the snapshot cache, not from the stream counters.
      sources_.snapshots.pictureSize(s, c, ch.width, ch.height);
      station.channels.push_back(std::move(ch));
    }
    report.stations.push_back(std::move(station));
  }
  // Extra figures are added before the history is filled in, and outside historyMutex_.
  for (StatusFigures* figures : figures_) figures->addTo(report);
  std::lock_guard lock(historyMutex_);
  for (StationStatus& station : report.stations) {
    for (ChannelStatus& ch : station.channels) {
      const History& h = history_[station.station][ch.channel];
      ch.history.reserve(static_cast<size_t>(h.count));
      // Reads oldest first: once the ring is full, next is the oldest slot, and i = 0 gives (next
      // - K + K) % K = next.
      for (int i = 0; i < h.count; ++i)
        ch.history.push_back(h.samples[static_cast<size_t>(
            (h.next - h.count + i + kHistorySeconds) % kHistorySeconds)]);
      if (!ch.history.empty()) {
        // The newest sample is the last whole second; with no history yet both stay 0.
        ch.framesPerSecond = ch.history.back().frames;
        ch.bitsPerSecond = ch.history.back().bits;
      }
      // The station rate sums all channels, including disabled ones.
      station.bitsPerSecond += ch.bitsPerSecond;
    }
  }
  return report;
}

StatusServer::Snapshot StatusServer::snapshot(int station, int channel,
                                              std::vector<uint8_t>& jpeg) {
  // Checked first, so a request for an unused station or a disabled channel never reaches the
  // cache or the decoder.
  if (!hasStream(station, channel)) return Snapshot::kNoStream;
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(memoMutex_);
    const Memo& memo = memo_[station][channel];
    // A JPEG made within kSnapshotReuse is returned without touching the cache at all.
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
    // The same generation means the held frames are unchanged since the last decode; the memo's
    // age is renewed and the old JPEG is reused.
    if (!memo.jpeg.empty() && memo.generation == frames.generation) {
      memo.made = now;
      jpeg = memo.jpeg;
      return Snapshot::kOk;
    }
  }
  // The decode runs outside memoMutex_, so requests for other channels are not blocked while it
  // runs. If it fails, the memo is left unchanged.
  if (!decodeSnapshotJpeg(frames, jpeg)) return Snapshot::kNoPicture;
  std::lock_guard lock(memoMutex_);
  Memo& memo = memo_[station][channel];
  // Two requests that both miss may each decode, and the one that stores last sets the memo.
  memo.generation = frames.generation;
  memo.made = now;
  memo.jpeg = jpeg;
  return Snapshot::kOk;
}

}  // namespace stationhub::relay::http
