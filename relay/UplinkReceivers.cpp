/*
 * Receives uplink datagrams on sixteen UDP endpoints, one receiver thread each, and forwards the
 * MP3 payload of those that pass every check to the station's link control. create binds each
 * endpoint and start hands each endpoint's handle to its receiver with a callback that carries the
 * endpoint number k. stop, join and close then shut everything down in that order. Each datagram
 * is parsed, matched against station k's registered peer token and address, and then rate-bounded
 * per station. The counters are atomics because sixteen threads add to them, while each Limit is
 * touched only by its own station's thread.
 */
#include "relay/UplinkReceivers.h"

#include <arpa/inet.h>

#include <cinttypes>
#include <cstring>
#include <utility>

#include "link/RelayProtocol.h"

namespace stationhub::relay {
namespace {

// Sixteen receivers, each with a buffer of one datagram.
template <size_t... K>
std::array<link::DatagramReceiver, sizeof...(K)> makeReceivers(std::index_sequence<K...>) {
  // (void)K uses each index only to repeat the element once, so the array gets one receiver per
  // station without needing a default constructor.
  return {{((void)K, link::DatagramReceiver(link::kMaxDatagram))...}};
}

}  // namespace

UplinkReceivers::UplinkReceivers(UplinkPeers& peers, StationBank& stations)
    : peers_(peers),
      stations_(stations),
      receivers_(makeReceivers(std::make_index_sequence<link::kStations>())) {}

UplinkReceivers::~UplinkReceivers() = default;

bool UplinkReceivers::create(int k, int basePort, const char* host) {
  // A base of 0 stays 0 for every k, so the system picks each port; otherwise a base of 5000 gives
  // endpoint 3 port 5003.
  const int port = basePort == 0 ? 0 : basePort + k;
  return endpoints_[k].CreateBound(port, link::UdpEndpoint::kDatagram, host);
}

bool UplinkReceivers::start() {
  for (int k = 0; k < link::kStations; ++k) {
    // Each callback captures its own k, so handle knows which station a datagram arrived for
    // without looking at the port.
    const bool started = receivers_[k].start(
        endpoints_[k].handle(), [this, k](const uint8_t* data, int size, const sockaddr_in& from) {
          handle(k, data, size, from);
        });
    if (!started) {
      // A failure part-way stops and joins all receivers, so no thread is left running when start
      // returns false.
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
  // The steady clock does not jump with wall-clock changes, which the rate bound's refill times
  // rely on.
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  return handle(k, data, size, from, now);
}

bool UplinkReceivers::handle(int k, const uint8_t* data, int size, const sockaddr_in& from,
                             int64_t nowNs) {
  // Counted before any check, so refused and malformed datagrams show here too.
  if (stats_) stats_->uplinkReceived(k);
  link::UplinkDatagramView view;
  if (!link::parseUplinkDatagram(data, size, view)) return false;
  // Only the four stations with a link control are forwarded.
  if (k < 0 || k >= kLinkedStations) return false;
  const UplinkPeer peer = peers_.get(k);
  // Before the first audio-out request the record is all zero: nobody may send yet.
  if (peer.address.sin_family != AF_INET) return false;
  // A token or address mismatch drops the datagram silently and leaves the station's bound
  // untouched.
  if (std::memcmp(view.token, peer.token, link::kUplinkTokenSize) != 0) return false;
  // The sender's port is not compared: Voxcast may send from another socket.
  if (from.sin_addr.s_addr != peer.address.sin_addr.s_addr) return false;
  if (!stations_.has(k)) return false;
  // Bounded after the checks, so that datagrams from anyone else cannot use
  // up the registered sender's share.
  if (!limits_[static_cast<size_t>(k)].bound.admit(nowNs)) {
    limited(k, from, nowNs);
    return false;
  }
  stations_.with(k, [&](StationControl& control) { control.sendMp3Stream(view.mp3, view.size); });
  forwarded_.fetch_add(1);
  if (stats_) stats_->uplinkAccepted(k);
  return true;
}

void UplinkReceivers::limited(int k, const sockaddr_in& from, int64_t nowNs) {
  limited_.fetch_add(1);
  if (stats_) stats_->uplinkLimited(k);
  Limit& limit = limits_[static_cast<size_t>(k)];
  ++limit.dropped;
  constexpr int64_t kMinute = 60'000'000'000;
  // lastLine starts far in the past, so a station's first drop is logged at once; later drops
  // within the minute only raise the count that the next line reports.
  if (log_ == nullptr || nowNs - limit.lastLine < kMinute) return;
  limit.lastLine = nowNs;
  char ip[INET_ADDRSTRLEN] = "";
  ::inet_ntop(AF_INET, &from.sin_addr, ip, sizeof(ip));
  log_->writef("+----------Station %d: uplink from IP:%s over %d packets a second, %" PRIu64
               " dropped so far",
               k, ip, UplinkRateBound::kPacketsPerSecond, limit.dropped);
}

}  // namespace stationhub::relay
