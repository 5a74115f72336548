#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>

#include "link/DatagramReceiver.h"
#include "link/RelayProtocol.h"
#include "link/UdpEndpoint.h"
#include "relay/ClientTable.h"
#include "relay/RelayStats.h"
#include "relay/StationControl.h"

namespace stationhub::relay {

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

  // Before start(): where accepted and refused datagrams are counted.
  void setStats(RelayStats* stats) { stats_ = stats; }

 private:
  UplinkPeers& peers_;
  StationBank& stations_;
  RelayStats* stats_ = nullptr;
  std::atomic<uint64_t> forwarded_{0};
  std::array<link::UdpEndpoint, link::kStations> endpoints_;
  // One receiver per endpoint, each with its 1024-byte buffer; larger
  // datagrams are dropped unread. After the endpoints, so that the threads end
  // before the sockets are closed by the endpoints' destructors.
  std::array<link::DatagramReceiver, link::kStations> receivers_;
};

}  // namespace stationhub::relay
