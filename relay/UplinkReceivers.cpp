#include "relay/UplinkReceivers.h"

#include <cstring>
#include <utility>

#include "link/RelayProtocol.h"

namespace stationhub::relay {
namespace {

// Sixteen receivers, each with a buffer of one datagram.
template <size_t... K>
std::array<link::DatagramReceiver, sizeof...(K)> makeReceivers(std::index_sequence<K...>) {
  return {{((void)K, link::DatagramReceiver(link::kMaxDatagram))...}};
}

}  // namespace

UplinkReceivers::UplinkReceivers(UplinkPeers& peers, StationBank& stations)
    : peers_(peers),
      stations_(stations),
      receivers_(makeReceivers(std::make_index_sequence<link::kStations>())) {}

UplinkReceivers::~UplinkReceivers() = default;

bool UplinkReceivers::create(int k, int basePort, const char* host) {
  const int port = basePort == 0 ? 0 : basePort + k;
  return endpoints_[k].CreateBound(port, link::UdpEndpoint::kDatagram, host);
}

bool UplinkReceivers::start() {
  for (int k = 0; k < link::kStations; ++k) {
    const bool started = receivers_[k].start(
        endpoints_[k].handle(), [this, k](const uint8_t* data, int size, const sockaddr_in& from) {
          handle(k, data, size, from);
        });
    if (!started) {
      for (auto& r : receivers_) r.stopAndJoin();
      return false;
    }
  }
  return true;
}

void UplinkReceivers::stop() {
  for (auto& r : receivers_) r.stop();
}

void UplinkReceivers::join(std::chrono::milliseconds timeout) {
  for (auto& r : receivers_) r.joinFor(timeout);
}

void UplinkReceivers::close() {
  for (auto& e : endpoints_) e.Close();
}

uint64_t UplinkReceivers::datagramsRead() const {
  uint64_t n = 0;
  for (const auto& r : receivers_) n += r.datagramsRead();
  return n;
}

bool UplinkReceivers::handle(int k, const uint8_t* data, int size, const sockaddr_in& from) {
  if (stats_) stats_->uplinkReceived(k);
  link::UplinkDatagramView view;
  if (!link::parseUplinkDatagram(data, size, view)) return false;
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
