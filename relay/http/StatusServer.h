#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/WorkerThread.h"
#include "relay/ClientTable.h"
#include "relay/RelayServer.h"
#include "relay/RelayStats.h"
#include "relay/SnapshotCache.h"
#include "relay/StationSettings.h"
#include "relay/StationSupervisor.h"
#include "relay/events/EventIndex.h"
#include "relay/http/HttpServer.h"
#include "relay/http/StatusReport.h"

namespace stationhub::relay::http {

inline constexpr int kDefaultHttpPort = 8550;
inline constexpr const char* kDefaultHttpHost = "127.0.0.1";

// --http's value: "PORT" (on loopback), "HOST:PORT" or "[IPv6]:PORT". False
// for anything else, or a port outside 1 to 65535.
bool parseHttpAddress(std::string_view text, std::string& host, int& port);

// What the status server reads of the relay. Everything is read without the
// station locks: counters and flags are atomic; the settings, the client table
// and the uplink peers are read under their own locks for a copy or a count.
struct StatusSources {
  RelayStats& stats;
  const SnapshotCache& snapshots;
  const SettingsTable& settings;
  const StationSupervisor& supervisor;
  ClientTable& table;
  const UplinkPeers& peers;
  // "rtsp://HOST:PORT" of the RTSP side; empty without one.
  std::string rtspUrl = {};
  // The motion events' index (--events); null without them.
  const events::EventCatalog* events = nullptr;
};

inline StatusSources sourcesOf(RelayServer& relay) {
  return {relay.stats(),      relay.snapshots(), relay.settings(),
          relay.supervisor(), relay.table(),     relay.uplinkPeers()};
}

// What another part of the HTTP side adds to the status report (the live
// pages' viewers and encoders); read by the handlers on their threads.
class StatusFigures {
 public:
  virtual ~StatusFigures() = default;
  virtual void addTo(StatusReport& report) = 0;
};

// The HTTP side of the relay: the status page (/), /status.json, /metrics and
// /snapshot/S/C.jpg, and whatever further routes others register (the live
// pages, the events), served by cpp-httplib's routing behind HttpServer's
// gate on threads of their own, never on the window thread. A sampler thread
// records each channel's frames, drops and bits once a second for the page's
// charts.
//
// cpp-httplib rather than Qt HttpServer: it is plain C++ with its own
// threads, so this side stays as Qt-free as the relay engine it reads, and no
// request can ever wait in, or hold up, the Qt event loop that runs the
// window timers (drain tick, expiry tick).
class StatusServer {
 public:
  // Seconds of history kept for each channel.
  static constexpr int kHistorySeconds = 60;
  // A snapshot asked for again within this time is answered from the last one.
  static constexpr std::chrono::milliseconds kSnapshotReuse{1000};

  explicit StatusServer(StatusSources sources);
  ~StatusServer();
  StatusServer(const StatusServer&) = delete;
  StatusServer& operator=(const StatusServer&) = delete;

  // Before start(): further routes on the same server, registered in the
  // order added after the status routes. Basic authentication (setAuth) and
  // the limits hold for them as for the status routes.
  using RouteRegistrar = std::function<void(httplib::Server&)>;
  void addRoutes(RouteRegistrar registrar) { registrars_.push_back(std::move(registrar)); }
  // Before start(): a source of further figures for the report.
  void addFigures(StatusFigures* figures) { figures_.push_back(figures); }
  // Before start(): the limits of the server (tests use small ones).
  void setLimits(const HttpLimits& limits) { limits_ = limits; }
  // Before start(): serve HTTPS with these PEM files; false with the reason.
  bool setTls(const std::string& certFile, const std::string& keyFile, std::string& error);
  // Before start(): every request needs this user and password (HTTP basic
  // authentication; meant with TLS beyond loopback).
  void setAuth(std::string user, std::string password);
  bool tls() const { return !certFile_.empty(); }
  // The running server, for the connection figures.
  HttpServer* server() { return server_.get(); }

  // Binds host:port (port 0: one of the system's choice) and starts serving.
  // False, with the reason in `error`, when the address cannot be bound.
  bool start(const std::string& host, int port, std::string& error);
  // Before start(): start() only binds, and requests wait in the system's
  // queue until serve(). The relay serves once it has read its settings, so
  // that its first answers do not tell of stations it has not read yet.
  void holdUntilServe() { held_ = true; }
  void serve();
  // Stops serving and waits for the threads; also done by the destructor.
  void stop();
  int port() const { return port_; }
  // Before start(): leave the once-a-second sampling to whoever calls sample()
  // (tests that want a known history).
  void setSampling(bool everySecond) { samplingThread_ = everySecond; }

  // What the handlers use; public for tests and the benchmark.
  StatusReport report();
  enum class Snapshot { kOk, kNoStream, kNoKeyFrame, kNoPicture };
  Snapshot snapshot(int station, int channel, std::vector<uint8_t>& jpeg);
  // One step of the sampler: the last second's figures into the history.
  void sample();

 private:
  struct History {
    std::array<HistorySample, kHistorySeconds> samples{};
    int count = 0;
    int next = 0;
    uint64_t lastFrames = 0;
    uint64_t lastDrops = 0;
    uint64_t lastBytes = 0;
    bool primed = false;
  };
  struct Memo {
    uint64_t generation = 0;
    std::chrono::steady_clock::time_point made{};
    std::vector<uint8_t> jpeg;
  };
  // A used station with an enabled channel has a stream.
  bool hasStream(int station, int channel) const;
  void sampleLoop();
  void registerStatusRoutes(httplib::Server& server);
  // Whether a request carries the user's credentials (always, without a user).
  bool authorized(const httplib::Request& req) const;

  StatusSources sources_;
  const std::string version_;
  HttpLimits limits_;
  std::string certFile_;
  std::string keyFile_;
  std::string user_;
  std::string password_;
  std::vector<RouteRegistrar> registrars_;
  std::vector<StatusFigures*> figures_;
  std::unique_ptr<HttpServer> server_;
  platform::WorkerThread sampler_;
  int port_ = 0;
  bool samplingThread_ = true;
  bool held_ = false;

  std::mutex stopMutex_;
  std::condition_variable stopWake_;
  bool stopping_ = false;  // Guarded by stopMutex_.

  // Guarded by historyMutex_: written by the sampler, read by the handlers.
  std::mutex historyMutex_;
  std::array<std::array<History, link::kChannels>, kLinkedStations> history_{};

  // Guarded by memoMutex_; decoding happens outside it.
  std::mutex memoMutex_;
  std::array<std::array<Memo, link::kChannels>, kLinkedStations> memo_{};
};

}  // namespace stationhub::relay::http
