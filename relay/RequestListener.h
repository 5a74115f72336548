#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>

#include "link/UdpEndpoint.h"
#include "relay/ClientTable.h"
#include "relay/EventLog.h"
#include "platform/WorkerThread.h"

namespace stationhub::relay {

// The worker thread that reads every RelayRequest on the relay port and keeps
// the client table and the uplink peers. Requests for stations 4 to 15 are
// carried out like any other: the table has room for them, they simply never
// receive a stream, and refusing them would gain nothing.
class RequestListener {
 public:
  RequestListener(link::UdpEndpoint& relayEndpoint, ClientTable& table, UplinkPeers& peers,
                  LoginHeaderSender& headers, EventLog& log, const std::atomic<bool>& quit);
  ~RequestListener();

  void start();
  // Waits up to `timeout` for the thread to end after the quit flag was set.
  bool join(std::chrono::milliseconds timeout);

  // Datagrams handled so far (read or not accepted); lets a test wait for its request.
  uint64_t datagramsRead() const { return datagramsRead_.load(); }

  // Carries out one received datagram; the thread calls it for every read.
  void handle(const uint8_t* data, int size, const sockaddr_in& from);

 private:
  void run();

  link::UdpEndpoint& endpoint_;
  ClientTable& table_;
  UplinkPeers& peers_;
  LoginHeaderSender& headers_;
  EventLog& log_;
  const std::atomic<bool>& quit_;
  std::atomic<uint64_t> datagramsRead_{0};
  platform::WorkerThread thread_;
};

}  // namespace stationhub::relay
