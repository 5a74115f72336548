/*
 * Runs the probe on one connected, non-blocking UDP socket. start logs in to every channel, read
 * takes the first packet or refusal as the answer, and finish logs out and turns a still-waiting
 * result into kNoSign. Once the result leaves kWaiting, read returns it without touching the
 * socket, and loggedIn_ keeps repeated finish calls from logging out twice.
 */
#include "tools/voxcast/StationSignProbe.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "link/RelayProtocol.h"
#include "link/UdpEndpoint.h"

namespace stationhub::tools {

// finish runs first so that the logouts go out while the socket is still open.
StationSignProbe::~StationSignProbe() {
  finish();
  if (fd_ >= 0) ::close(fd_);
}

bool StationSignProbe::start(uint32_t relayAddress, uint16_t requestPort, int station) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd_ < 0) return false;
  // Connected, so that the relay's packets alone are read and a refused port
  // comes back as ECONNREFUSED.
  const sockaddr_in to = link::ipv4Address(relayAddress, requestPort);
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) != 0) {
    ::close(fd_);
    fd_ = -1;
    return false;
  }
  station_ = station;
  loggedIn_ = true;
  send(static_cast<uint16_t>(link::RelayCommand::kLogin));
  return true;
}

void StationSignProbe::send(uint16_t command) {
  for (int channel = 0; channel < link::kChannels; ++channel) {
    link::RelayRequest request;
    request.command = command;
    request.station = static_cast<uint8_t>(station_);
    request.channel = static_cast<uint8_t>(channel);
    uint8_t bytes[link::kRelayRequestSize];
    const size_t size = link::buildRelayRequest(request, bytes);
    // A send refused by an earlier ICMP answer is seen by read() as well.
    if (::send(fd_, bytes, size, MSG_NOSIGNAL) < 0 && errno == ECONNREFUSED)
      result_ = Result::kNothingListens;
  }
}

StationSignProbe::Result StationSignProbe::read() {
  if (fd_ < 0 || result_ != Result::kWaiting) return result_;
  uint8_t packet[link::kMaxDatagram];
  // The loop repeats only on EINTR; an empty socket (EAGAIN) leaves the result at kWaiting.
  for (;;) {
    const ssize_t n = ::recv(fd_, packet, sizeof(packet), 0);
    // Any datagram counts as the sign, even one of zero bytes.
    if (n >= 0) {
      result_ = Result::kStream;
      break;
    }
    if (errno == ECONNREFUSED) {
      result_ = Result::kNothingListens;
      break;
    }
    if (errno != EINTR) break;  // nothing more for now
  }
  if (result_ != Result::kWaiting) finish();
  return result_;
}

StationSignProbe::Result StationSignProbe::finish() {
  if (fd_ < 0) return result_;
  if (loggedIn_) {
    loggedIn_ = false;
    // After a refusal nothing listens, so no logout is sent.
    if (result_ != Result::kNothingListens)
      send(static_cast<uint16_t>(link::RelayCommand::kLogout));
  }
  if (result_ == Result::kWaiting) result_ = Result::kNoSign;
  return result_;
}

}  // namespace stationhub::tools
