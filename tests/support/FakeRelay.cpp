/*
 * Opens a datagram socket on a port the system picks; receive waits for one datagram and records
 * its sender, and send answers that sender.
 */
#include "tests/support/FakeRelay.h"

#include <sys/socket.h>

namespace stationhub::testing {

bool FakeRelay::open(const char* host) {
  return socket_.Create(0, link::UdpEndpoint::kDatagram, nullptr) && socket_.Bind(0, host);
}

std::vector<uint8_t> FakeRelay::receive(std::chrono::milliseconds wait) {
  if (socket_.Wait(link::UdpEndpoint::kWaitReadable, static_cast<long>(wait.count()) * 1000) != 1)
    return {};
  std::vector<uint8_t> b(2048);
  socklen_t len = sizeof(client_);
  // recvfrom overwrites client_ on each datagram; a datagram longer than 2048 bytes is cut short,
  // and a failed read gives an empty vector.
  const ssize_t n = ::recvfrom(socket_.handle(), b.data(), b.size(), 0,
                               reinterpret_cast<sockaddr*>(&client_), &len);
  b.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return b;
}

int FakeRelay::send(const uint8_t* data, int size) {
  const int n = socket_.SendToAddress(data, size, reinterpret_cast<const sockaddr*>(&client_),
                                      sizeof(client_));
  ++sent_;
  return n;
}

}  // namespace stationhub::testing
