#include "devicelink/StreamReceiver.h"

#include <sys/socket.h>

#include <system_error>

#include "devicelink/DeviceProtocol.h"

namespace stationhub::devicelink {

StreamReceiver::StreamReceiver(std::function<void()> wake)
    : wake_(std::move(wake)), receiver_(kStreamDatagramMax) {}

StreamReceiver::~StreamReceiver() {
  close();
}

bool StreamReceiver::open(uint16_t port, uint32_t serverAddress) {
  if (socket_.handle() != -1 || port == 0) return false;
  if (!socket_.Create(0, link::UdpEndpoint::kDatagram)) return false;
  int size = static_cast<int>(kStreamReceiveBuffer);
  // The forced form passes the system's ceiling where the process may; the
  // plain form is capped by the ceiling but still succeeds.
  if (::setsockopt(socket_.handle(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size)) != 0 &&
      ::setsockopt(socket_.handle(), SOL_SOCKET, SO_RCVBUF, &size, sizeof(size)) != 0)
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
