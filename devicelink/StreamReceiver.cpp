#include "devicelink/StreamReceiver.h"

#include <system_error>

#include "devicelink/DeviceProtocol.h"
#include "link/UdpEndpoint.h"

namespace stationhub::devicelink {

StreamReceiver::StreamReceiver(std::function<void()> wake)
    : wake_(std::move(wake)), receiver_(kStreamDatagramMax) {}

StreamReceiver::~StreamReceiver() {
  close();
}

bool StreamReceiver::open(uint16_t port, uint32_t serverAddress) {
  if (socket_.handle() != -1 || port == 0) return false;
  if (!socket_.Create(0, link::UdpEndpoint::kDatagram)) return false;
  // A buffer smaller than asked for (capped by the system) still serves; the
  // relay says at start what its stream sockets get.
  if (link::grantReceiveBuffer(socket_.handle(), static_cast<int>(kStreamReceiveBuffer)) < 0)
    return false;
  if (!socket_.Bind(port)) return false;

  wakePending_.store(false);
  serverAddress_.store(serverAddress);
  // A failure to start the thread goes unnoticed, as the link then simply
  // receives nothing: std::thread reports it by throwing, caught here, and a
  // receiver without its stop event (false) starts nothing either.
  try {
    link::DatagramReceiver::Options options;
    options.timeCritical = true;
    receiver_.start(
        socket_.handle(),
        [this](const uint8_t* data, int size, const sockaddr_in& from) {
          onDatagram(data, size, from);
        },
        std::move(options));
  } catch (const std::system_error&) {
  }
  return true;
}

void StreamReceiver::close() {
  receiver_.stopAndJoin();
  // The socket closes only after the thread has ended.
  socket_.Close();
}

void StreamReceiver::onDatagram(const uint8_t* data, int size, const sockaddr_in& from) {
  // An empty datagram finds no buffer (the pool takes 1 to 1500 bytes).
  if (from.sin_addr.s_addr != serverAddress_.load() || !pool_.put(data, static_cast<size_t>(size)))
    return;
  // Any wake-up that keeps the datagrams in order serves: the drain takes the
  // ready list in order, so one queued message covers a whole burst.
  if (!wakePending_.exchange(true)) wake_();
}

}  // namespace stationhub::devicelink
