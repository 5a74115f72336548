#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include <netinet/in.h>

#include "link/UdpEndpoint.h"

namespace stationhub::testing {

// The relay's end of a control's stream client in a test: a UDP socket on a
// loopback address that reads what the client sends and answers the address
// it last heard from, counting what it sent. Every wait is bounded.
class FakeRelay {
 public:
  // Binds a port of the system's choice on `host`; false when it cannot.
  bool open(const char* host);
  uint16_t port() const { return socket_.localPort(); }
  // The next datagram from the client, or none after `wait`.
  std::vector<uint8_t> receive(std::chrono::milliseconds wait = std::chrono::seconds(2));
  // Sends to the client last heard from; the bytes sent, or -1.
  int send(const uint8_t* data, int size);
  // Datagrams sent so far.
  uint64_t sent() const { return sent_; }

 private:
  link::UdpEndpoint socket_;
  sockaddr_in client_{};
  uint64_t sent_ = 0;
};

}  // namespace stationhub::testing
