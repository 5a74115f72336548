#include "relay/RequestListener.h"

#include <arpa/inet.h>

#include <algorithm>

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
  LoginQueue::Entry entry;
  entry.command = request.command;
  entry.station = static_cast<uint8_t>(station);
  entry.channel = static_cast<uint8_t>(channel);
  entry.from = from;
  entry.local = local;

  switch (static_cast<link::RelayCommand>(request.command)) {
    case link::RelayCommand::kLogin: {
      const int64_t second = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count();
      if (!rateBound_.admit(from.sin_addr.s_addr, second)) {
        ignoreLogin(station, channel, from);
        break;
      }
      // The relay used to sleep here, before taking the client-table lock,
      // so that a burst of logins could not keep the fan-out off the lock.
      // The login now waits in the queue for the window thread instead, the
      // fan-out's own thread, and the listener goes on reading.
      if (loginPause_.count() == 0) {
        carryOut(entry);
        break;
      }
      const LoginQueue::Push pushed = queue_.push(entry);
      if (pushed == LoginQueue::Push::kFull) {
        ignoreLogin(station, channel, from);
      } else if (pushed == LoginQueue::Push::kQueuedFirst && onLoginQueued_) {
        onLoginQueued_();
      }
      break;
    }
    case link::RelayCommand::kKeepAlive:
      // A keep-alive for a login still queued finds no slot, as one read
      // during the old pause found none yet; the login sets the countdown.
      table_.keepAlive(station, channel, from);
      break;
    case link::RelayCommand::kLogout: {
      // Behind the client's own login when that still waits; at once when the
      // queue is full, which only a flood brings about.
      if (loginPause_.count() > 0 && queue_.holdsLogin(station, channel, from)) {
        const LoginQueue::Push pushed = queue_.push(entry);
        if (pushed == LoginQueue::Push::kQueuedFirst && onLoginQueued_) onLoginQueued_();
        if (pushed != LoginQueue::Push::kFull) break;
      }
      carryOut(entry);
      break;
    }
    case link::RelayCommand::kAudioOut: {
      UplinkPeer peer;
      peer.address = from;
      std::copy(request.parameter, request.parameter + 4, peer.token);
      peers_.replace(station, peer);
      char ip[INET_ADDRSTRLEN] = "";
      ::inet_ntop(AF_INET, &from.sin_addr, ip, sizeof(ip));
      const int port = ntohs(from.sin_port);
      log_.writeFrom(RequestLine::kAudioOut, from.sin_addr,
                     "+---------------AudioOut Req: Station_ID:%d from IP:%s, port:%d", station, ip,
                     port);
      break;
    }
  }
}

void RequestListener::carryOut(const LoginQueue::Entry& request) {
  const int station = request.station;
  const int channel = request.channel;
  char ip[INET_ADDRSTRLEN] = "";
  ::inet_ntop(AF_INET, &request.from.sin_addr, ip, sizeof(ip));
  const int port = ntohs(request.from.sin_port);
  if (request.command == static_cast<uint16_t>(link::RelayCommand::kLogin)) {
    const int index = table_.login(station, channel, request.from, headers_, request.local);
    log_.writeFrom(
        RequestLine::kLogin, request.from.sin_addr,
        "+---------------LOGIN : Station_ID:%d Channel_ID:%d Index:%d from IP:%s, port:%d", station,
        channel, index, ip, port);
  } else {
    const int index = table_.logout(station, channel, request.from);
    log_.writeFrom(
        RequestLine::kLogout, request.from.sin_addr,
        "+---------------LOGOUT Req: Station_ID:%d Channel_ID:%d Index:%d from IP:%s, port:%d",
        station, channel, index, ip, port);
  }
}

void RequestListener::ignoreLogin(int station, int channel, const sockaddr_in& from) {
  ignored_.fetch_add(1);
  if (stats_) stats_->loginIgnored(station, channel);
  log_.countIgnored(RequestLine::kLogin, from.sin_addr);
}

bool RequestListener::loginTick() {
  bool idle = false;
  const int n = queue_.takeDue(due_, idle);
  for (int i = 0; i < n; ++i) carryOut(due_[static_cast<size_t>(i)]);
  return !idle;
}

}  // namespace stationhub::relay
