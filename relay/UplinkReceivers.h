#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>

#include "link/DatagramReceiver.h"
#include "link/RelayProtocol.h"
#include "link/UdpEndpoint.h"
#include "relay/ClientTable.h"
#include "relay/EventLog.h"
#include "relay/RelayStats.h"
#include "relay/StationControl.h"

namespace stationhub::relay {

// The bound on one station's uplink: a token bucket of kBurst packets that
// fills at kPacketsPerSecond, kept as the moment the bucket will be full again
// (one number, no allocation). A microphone's MP3 stream is 38 packets a
// second (1152 samples at 44.1 kHz each); four times that is more than any
// real uplink sends, and the burst of one second of audio lets a sender that
// catches up after a stall pass whole. What is over the bound never reaches
// the station's link.
class UplinkRateBound {
 public:
  static constexpr int kPacketsPerSecond = 4 * 38;
  static constexpr int kBurst = 38;
  static constexpr int64_t kInterval = 1'000'000'000 / kPacketsPerSecond;  // ns

  // One packet at `nowNs` (any monotonic clock); true when it is within the bound.
  bool admit(int64_t nowNs) {
    if (full_ < nowNs) full_ = nowNs;
    if (full_ - nowNs > (kBurst - 1) * kInterval) return false;
    full_ += kInterval;
    return true;
  }

 private:
  int64_t full_ = INT64_MIN / 2;
};

// Sixteen threads, one per uplink port, that pass MP3 audio from a station's
// registered uplink peer to the station's link control.
class UplinkReceivers {
 public:
  UplinkReceivers(UplinkPeers& peers, StationBank& stations);
  ~UplinkReceivers();

  // Binds endpoint k to basePort + k on `host` (all local addresses when null).
  // A base port of 0 gives every endpoint a port of the system's choice (tests).
  // Returns false at the first endpoint that cannot be created.
  bool create(int k, int basePort, const char* host);
  uint16_t port(int k) const { return endpoints_[k].localPort(); }

  // Starts one thread per endpoint; false when a thread's stop event cannot
  // be made (no descriptor left), after stopping the ones already started.
  bool start();
  // Tells every thread to end and wakes it at once; does not wait.
  void stop();
  // Waits up to `timeout` for each thread in turn, after stop().
  void join(std::chrono::milliseconds timeout);
  // Closes the endpoints; after the threads have ended.
  void close();

  // Uplink datagrams read so far, whatever became of them; lets tests wait.
  uint64_t datagramsRead() const;
  uint64_t datagramsForwarded() const { return forwarded_.load(); }

  // The checks of one received datagram and, when they pass, the call into the
  // station's control. Returns true when forwarded.
  bool handle(int k, const uint8_t* data, int size, const sockaddr_in& from);
  // The same at a given moment of the steady clock, in nanoseconds.
  bool handle(int k, const uint8_t* data, int size, const sockaddr_in& from, int64_t nowNs);

  // Before start(): where accepted and refused datagrams are counted.
  void setStats(RelayStats* stats) { stats_ = stats; }
  // Before start(): where packets dropped over a station's bound are told, at
  // most once a minute for each station.
  void setLog(EventLog* log) { log_ = log; }
  // Datagrams from the registered peer dropped over the bound, all stations.
  uint64_t datagramsLimited() const { return limited_.load(); }

 private:
  // A station's bound and its log line; only that station's thread uses it.
  struct Limit {
    UplinkRateBound bound;
    uint64_t dropped = 0;
    int64_t lastLine = INT64_MIN / 2;
  };
  void limited(int k, const sockaddr_in& from, int64_t nowNs);

  UplinkPeers& peers_;
  StationBank& stations_;
  RelayStats* stats_ = nullptr;
  EventLog* log_ = nullptr;
  std::atomic<uint64_t> forwarded_{0};
  std::atomic<uint64_t> limited_{0};
  std::array<Limit, link::kStations> limits_{};
  std::array<link::UdpEndpoint, link::kStations> endpoints_;
  // One receiver per endpoint, each with its 1024-byte buffer; larger
  // datagrams are dropped unread. After the endpoints, so that the threads end
  // before the sockets are closed by the endpoints' destructors.
  std::array<link::DatagramReceiver, link::kStations> receivers_;
};

}  // namespace stationhub::relay
