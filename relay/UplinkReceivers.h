#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "link/UdpEndpoint.h"
#include "relay/ClientTable.h"
#include "relay/RelayStats.h"
#include "relay/StationControl.h"
#include "platform/WorkerThread.h"

namespace stationhub::relay {

// Sixteen threads, one per uplink port, that pass MP3 audio from a station's
// registered uplink peer to the station's link control.
class UplinkReceivers {
 public:
  UplinkReceivers(UplinkPeers& peers, StationBank& stations, const std::atomic<bool>& quit);
  ~UplinkReceivers();

  // Binds endpoint k to basePort + k on `host` (all local addresses when null).
  // A base port of 0 gives every endpoint a port of the system's choice (tests).
  // Returns false at the first endpoint that cannot be created.
  bool create(int k, int basePort, const char* host);
  uint16_t port(int k) const { return endpoints_[k].localPort(); }

  void start();
  // Waits up to `timeout` for each thread in turn, after the quit flag was set.
  void join(std::chrono::milliseconds timeout);
  void close();
  // Ends every pending wait at once (after the quit flag was set).
  void wake();

  // Uplink datagrams passed on to a station so far; lets tests wait.
  uint64_t datagramsRead() const { return datagramsRead_.load(); }
  uint64_t datagramsForwarded() const { return forwarded_.load(); }

  // The checks of one received datagram and, when they pass, the call into the
  // station's control. Returns true when forwarded.
  bool handle(int k, const uint8_t* data, int size, const sockaddr_in& from);

  // Before start(): where accepted and refused datagrams are counted.
  void setStats(RelayStats* stats) { stats_ = stats; }

 private:
  void run(int k);

  UplinkPeers& peers_;
  StationBank& stations_;
  const std::atomic<bool>& quit_;
  RelayStats* stats_ = nullptr;
  std::array<link::UdpEndpoint, link::kStations> endpoints_;
  std::array<platform::WorkerThread, link::kStations> threads_;
  std::atomic<uint64_t> datagramsRead_{0};
  std::atomic<uint64_t> forwarded_{0};
};

}  // namespace stationhub::relay
