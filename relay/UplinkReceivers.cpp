#include "relay/UplinkReceivers.h"

#include <sys/socket.h>

#include <cstring>

#include "link/RelayProtocol.h"

namespace stationhub::relay {

UplinkReceivers::UplinkReceivers(UplinkPeers& peers, StationBank& stations,
                                 const std::atomic<bool>& quit)
    : peers_(peers), stations_(stations), quit_(quit) {}

UplinkReceivers::~UplinkReceivers() = default;

bool UplinkReceivers::create(int k, int basePort, const char* host) {
  const int port = basePort == 0 ? 0 : basePort + k;
  return endpoints_[k].CreateBound(port, link::UdpEndpoint::kDatagram, host);
}

void UplinkReceivers::start() {
  for (int k = 0; k < link::kStations; ++k) threads_[k].start([this, k] { run(k); });
}

void UplinkReceivers::join(std::chrono::milliseconds timeout) {
  for (auto& t : threads_) t.joinFor(timeout);
}

void UplinkReceivers::close() {
  for (auto& e : endpoints_) e.Close();
}

void UplinkReceivers::wake() {
  for (auto& e : endpoints_)
    if (e.handle() != -1) ::shutdown(e.handle(), SHUT_RD);
}

void UplinkReceivers::run(int k) {
  uint8_t buffer[link::kMaxDatagram];
  link::UdpEndpoint& endpoint = endpoints_[k];
  while (!quit_.load()) {
    if (endpoint.Wait(link::UdpEndpoint::kWaitReadable, 500000) != 1) continue;
    sockaddr_in from{};
    socklen_t fromLength = sizeof(from);
    const auto n = ::recvfrom(endpoint.handle(), buffer, sizeof(buffer), MSG_TRUNC,
                              reinterpret_cast<sockaddr*>(&from), &fromLength);
    // With MSG_TRUNC a datagram larger than the buffer reports its real size
    // and so fails the size check below.
    if (n >= 0) handle(k, buffer, static_cast<int>(n), from);
    datagramsRead_.fetch_add(1);
  }
}

bool UplinkReceivers::handle(int k, const uint8_t* data, int size, const sockaddr_in& from) {
  if (stats_) stats_->uplinkReceived(k);
  link::UplinkDatagramView view;
  if (!link::ParseUplinkDatagram(data, size, view)) return false;
  // Only the four stations with a link control are forwarded.
  if (k < 0 || k >= kLinkedStations) return false;
  const UplinkPeer peer = peers_.get(k);
  // Before the first audio-out request the record is all zero: nobody may send yet.
  if (peer.address.sin_family != AF_INET) return false;
  if (std::memcmp(view.token, peer.token, link::kUplinkTokenSize) != 0) return false;
  // The sender's port is not compared: Voxcast may send from another socket.
  if (from.sin_addr.s_addr != peer.address.sin_addr.s_addr) return false;
  if (!stations_.has(k)) return false;
  stations_.with(k, [&](StationControl& control) { control.sendMp3Stream(view.mp3, view.size); });
  forwarded_.fetch_add(1);
  if (stats_) stats_->uplinkAccepted(k);
  return true;
}

}  // namespace stationhub::relay
