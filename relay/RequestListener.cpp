#include "relay/RequestListener.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <thread>

#include "link/RelayProtocol.h"

namespace stationhub::relay {

RequestListener::RequestListener(link::UdpEndpoint& relayEndpoint, ClientTable& table,
                                 UplinkPeers& peers, LoginHeaderSender& headers, EventLog& log,
                                 const std::atomic<bool>& quit)
    : endpoint_(relayEndpoint),
      table_(table),
      peers_(peers),
      headers_(headers),
      log_(log),
      quit_(quit) {}

RequestListener::~RequestListener() = default;

void RequestListener::start() {
  thread_.start([this] { run(); });
}

bool RequestListener::join(std::chrono::milliseconds timeout) {
  return thread_.joinFor(timeout);
}

void RequestListener::run() {
  uint8_t buffer[link::kMaxDatagram];
  while (!quit_.load()) {
    // The quit flag is looked at after every wait of at most half a second.
    if (endpoint_.Wait(link::UdpEndpoint::kWaitReadable, 500000) != 1) continue;
    sockaddr_in from{};
    socklen_t fromLength = sizeof(from);
    const auto n = ::recvfrom(endpoint_.handle(), buffer, sizeof(buffer), 0,
                              reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (n >= 0) handle(buffer, static_cast<int>(n), from);
    datagramsRead_.fetch_add(1);
  }
}

void RequestListener::handle(const uint8_t* data, int size, const sockaddr_in& from) {
  link::RelayRequest request;
  // Malformed requests are dropped without a trace.
  if (link::ParseRelayRequest(data, size, request) != link::RequestCheck::kOk) return;
  const int station = request.station;
  const int channel = request.channel;
  char ip[INET_ADDRSTRLEN] = "";
  ::inet_ntop(AF_INET, &from.sin_addr, ip, sizeof(ip));
  const int port = ntohs(from.sin_port);

  switch (static_cast<link::RelayCommand>(request.command)) {
    case link::RelayCommand::kLogin: {
      // A short pause before the lock, as the relay has always made.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      const int index = table_.login(station, channel, from, headers_);
      log_.writef(
          "+---------------LOGIN : Station_ID:%d Channel_ID:%d Index:%d from IP:%s, port:%d",
          station, channel, index, ip, port);
      break;
    }
    case link::RelayCommand::kKeepAlive:
      table_.keepAlive(station, channel, from);
      break;
    case link::RelayCommand::kLogout: {
      const int index = table_.logout(station, channel, from);
      log_.writef(
          "+---------------LOGOUT Req: Station_ID:%d Channel_ID:%d Index:%d from IP:%s, port:%d",
          station, channel, index, ip, port);
      break;
    }
    case link::RelayCommand::kAudioOut: {
      UplinkPeer peer;
      peer.address = from;
      std::copy(request.parameter, request.parameter + 4, peer.token);
      peers_.replace(station, peer);
      log_.writef("+---------------AudioOut Req: Station_ID:%d from IP:%s, port:%d", station, ip,
                  port);
      break;
    }
  }
}

}  // namespace stationhub::relay
