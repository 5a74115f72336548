#include "relay/RequestListener.h"

#include <arpa/inet.h>

#include <algorithm>
#include <thread>

#include "link/RelayProtocol.h"

namespace stationhub::relay {

RequestListener::RequestListener(link::UdpEndpoint& relayEndpoint, ClientTable& table,
                                 UplinkPeers& peers, LoginHeaderSender& headers, EventLog& log)
    : endpoint_(relayEndpoint), table_(table), peers_(peers), headers_(headers), log_(log) {}

RequestListener::~RequestListener() = default;

bool RequestListener::start() {
  // Each request brings the local address it arrived at: a login's slot is
  // answered from there.
  return receiver_.startWithLocalAddress(
      endpoint_.handle(), [this](const uint8_t* data, int size, const sockaddr_in& from,
                                 in_addr local) { handle(data, size, from, local); });
}

void RequestListener::stop() {
  receiver_.stop();
}

bool RequestListener::join(std::chrono::milliseconds timeout) {
  return receiver_.joinFor(timeout);
}

void RequestListener::handle(const uint8_t* data, int size, const sockaddr_in& from,
                             in_addr local) {
  link::RelayRequest request;
  // Malformed requests are dropped without a trace.
  if (link::parseRelayRequest(data, size, request) != link::RequestCheck::kOk) return;
  const int station = request.station;
  const int channel = request.channel;
  char ip[INET_ADDRSTRLEN] = "";
  ::inet_ntop(AF_INET, &from.sin_addr, ip, sizeof(ip));
  const int port = ntohs(from.sin_port);

  switch (static_cast<link::RelayCommand>(request.command)) {
    case link::RelayCommand::kLogin: {
      // The relay has always paused 10 ms before it takes the client-table
      // lock for a login, outside the lock. A login may send header packets
      // while it holds the lock, and the fan-out on the window thread needs
      // the same lock for every audio packet and for every video packet its
      // drain tick (each 10 ms) sends: the pause lets at most one login in
      // per drain tick, so a burst of logins cannot keep the fan-out off the
      // lock. Requests behind a login wait in the socket's buffer meanwhile;
      // keep-alives and logouts hold the lock only for a table scan and do
      // not pause.
      if (loginPause_.count() > 0) std::this_thread::sleep_for(loginPause_);
      const int index = table_.login(station, channel, from, headers_, local);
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
