#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>

#include "link/RelayProtocol.h"

namespace stationhub::relay {

// What an operator sees of a station's link.
enum class LinkState : int { kNotReady = 0, kReady = 1, kLinked = 2 };

// Wall-clock seconds since the epoch, the unit of every moment kept here.
inline int64_t statsNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A counter written by one thread only and read by any. The single writer
// makes a relaxed load and store enough (no locked read-modify-write on the
// stream paths); readers see a recent value and never a torn one.
class StatCounter {
 public:
  void add(uint64_t n = 1) {
    value_.store(value_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }
  uint64_t get() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value_{0};
};

// A counter that more than one thread adds to, for the rare events that
// happen on either (a locked add).
class SharedStatCounter {
 public:
  void add(uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t get() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value_{0};
};

// The relay's figures for the status page and metrics: fixed tables of
// counters per station and channel, updated by one-line calls where the relay
// does the work, without locks or allocation. Each group says which thread
// writes it; groups written by different threads sit on different cache lines.
// Calls with a station or channel outside the table do nothing.
class RelayStats {
 public:
  // Window thread: stream events, the fan-out's sends, the expiry tick.
  struct alignas(64) ChannelStream {
    StatCounter videoFrames;
    StatCounter keyFrames;
    StatCounter videoBytes;
    StatCounter audioFrames;
    StatCounter frameDrops;
    StatCounter packetsSent;  // datagrams to clients: fragments and audio
    StatCounter expiries;     // logins freed by the expiry tick
  };
  // Logins are carried out on the window thread (the request listener queues
  // them), logouts on either; ignored logins are the listener's.
  struct alignas(64) ChannelClients {
    StatCounter logins;
    StatCounter loginsRefused;  // all ten slots in use
    StatCounter loginsIgnored;  // over the source's bound, or none could wait
    SharedStatCounter logouts;
  };
  // The RTSP side (--rtsp): sessions are opened and closed on its server's
  // threads (a locked count), bytes are counted by its feed thread alone.
  struct alignas(64) ChannelRtsp {
    std::atomic<int> sessions{0};
    StatCounter sessionsOpened;  // the RTSP server's threads, under its channel lock
    alignas(64) StatCounter bytesSent;
  };
  // Links: link thread; server downs: window thread; audio-out: request
  // listener; uplink datagrams: that station's uplink receiver. The writers
  // differ, each counter still has only one.
  struct alignas(64) Station {
    StatCounter links;
    StatCounter relinks;  // links that followed a ServerDown
    StatCounter serverDowns;
    std::atomic<bool> downSinceLink{false};
    // Window thread: the link keeps being lost soon after it is made, as when
    // another host links the same video server (link::TakeoverWatch).
    std::atomic<bool> takeoverSuspected{false};
    std::atomic<int> state{static_cast<int>(LinkState::kNotReady)};
    std::atomic<int64_t> stateSince{0};
    alignas(64) StatCounter audioOutRequests;
    std::atomic<int64_t> lastAudioOut{0};
    // Refused = received - accepted - limited; read accepted and limited
    // first so that they never exceed the received count read after them.
    alignas(64) StatCounter uplinkReceived;
    StatCounter uplinkAccepted;
    StatCounter uplinkLimited;  // from the registered peer, over the station's bound
  };

  RelayStats() : started_(statsNow()) {
    for (Station& s : stations_) s.stateSince.store(started_);
  }
  RelayStats(const RelayStats&) = delete;
  RelayStats& operator=(const RelayStats&) = delete;

  // --- Hooks, each one line at the place the relay does the work. ---

  // A frame from a station's link (DataStreamReady).
  void frame(int station, int channel, bool video, bool key, int size) {
    if (!valid(station, channel)) return;
    ChannelStream& c = stream_[station][channel];
    if (!video) {
      c.audioFrames.add();
      return;
    }
    c.videoFrames.add();
    if (key) c.keyFrames.add();
    if (size > 0) c.videoBytes.add(static_cast<uint64_t>(size));
  }
  void frameDrop(int station, int channel) {
    if (valid(station, channel)) stream_[station][channel].frameDrops.add();
  }
  void packetsSent(int station, int channel, int count) {
    if (valid(station, channel) && count > 0)
      stream_[station][channel].packetsSent.add(static_cast<uint64_t>(count));
  }
  // A login that found a slot (accepted) or none.
  void login(int station, int channel, bool accepted) {
    if (!valid(station, channel)) return;
    (accepted ? clients_[station][channel].logins : clients_[station][channel].loginsRefused).add();
  }
  // A login ignored before it reached the table (request listener).
  void loginIgnored(int station, int channel) {
    if (valid(station, channel)) clients_[station][channel].loginsIgnored.add();
  }
  void logout(int station, int channel) {
    if (valid(station, channel)) clients_[station][channel].logouts.add();
  }
  void expired(int station, int channel) {
    if (valid(station, channel)) stream_[station][channel].expiries.add();
  }
  // An RTSP session of the channel began (+1) or ended (-1).
  void rtspSession(int station, int channel, int change) {
    if (!valid(station, channel)) return;
    ChannelRtsp& r = rtsp_[station][channel];
    r.sessions.fetch_add(change, std::memory_order_relaxed);
    if (change > 0) r.sessionsOpened.add();
  }
  // Stream bytes handed to the channel's RTSP sessions (each session counted).
  void rtspBytes(int station, int channel, uint64_t bytes) {
    if (valid(station, channel)) rtsp_[station][channel].bytesSent.add(bytes);
  }
  // VS_Link succeeded.
  void linked(int station) {
    if (!valid(station, 0)) return;
    Station& s = stations_[station];
    s.links.add();
    if (s.downSinceLink.exchange(false)) s.relinks.add();
    noteState(station, LinkState::kLinked);
  }
  // ServerDown: the station is lost until the poller finds it ready again.
  void serverDown(int station) {
    if (!valid(station, 0)) return;
    Station& s = stations_[station];
    s.serverDowns.add();
    s.downSinceLink.store(true);
    noteState(station, LinkState::kNotReady);
  }
  void audioOut(int station) {
    if (!valid(station, 0)) return;
    stations_[station].audioOutRequests.add();
    stations_[station].lastAudioOut.store(statsNow(), std::memory_order_relaxed);
  }
  // A datagram on a station's uplink port, and one passed on to the station.
  void uplinkReceived(int station) {
    if (valid(station, 0)) stations_[station].uplinkReceived.add();
  }
  void uplinkAccepted(int station) {
    if (valid(station, 0)) stations_[station].uplinkAccepted.add();
  }
  void uplinkLimited(int station) {
    if (valid(station, 0)) stations_[station].uplinkLimited.add();
  }

  // Records the station's link state and, when it changed, the moment. The
  // link hooks call it, and so does whoever reads the ready and linked flags
  // (the status server), which sees the changes no hook reports (ready, STOP).
  void noteState(int station, LinkState state, int64_t now = statsNow()) {
    if (!valid(station, 0)) return;
    Station& s = stations_[station];
    if (s.state.exchange(static_cast<int>(state)) != static_cast<int>(state))
      s.stateSince.store(now);
  }

  // --- Readers, any thread. ---
  const ChannelStream& stream(int station, int channel) const { return stream_[station][channel]; }
  const ChannelClients& clients(int station, int channel) const {
    return clients_[station][channel];
  }
  const Station& station(int station) const { return stations_[station]; }
  Station& station(int station) { return stations_[station]; }
  const ChannelRtsp& rtsp(int station, int channel) const { return rtsp_[station][channel]; }
  int64_t started() const { return started_; }

 private:
  static bool valid(int station, int channel) {
    return station >= 0 && station < link::kStations && channel >= 0 && channel < link::kChannels;
  }

  const int64_t started_;
  std::array<std::array<ChannelStream, link::kChannels>, link::kStations> stream_{};
  std::array<std::array<ChannelClients, link::kChannels>, link::kStations> clients_{};
  std::array<Station, link::kStations> stations_{};
  std::array<std::array<ChannelRtsp, link::kChannels>, link::kStations> rtsp_{};
};

}  // namespace stationhub::relay
