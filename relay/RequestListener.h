#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>

#include "link/DatagramReceiver.h"
#include "link/RelayProtocol.h"
#include "link/UdpEndpoint.h"
#include "relay/ClientTable.h"
#include "relay/EventLog.h"

namespace stationhub::relay {

// The worker thread that reads every RelayRequest on the relay port and keeps
// the client table and the uplink peers. Requests for stations 4 to 15 are
// carried out like any other: the table has room for them, they simply never
// receive a stream, and refusing them would gain nothing. A login's slot keeps
// the local address the request arrived at, which the client's packets leave
// from: a relay bound to all addresses answers each client from the address it
// asked.
class RequestListener {
 public:
  RequestListener(link::UdpEndpoint& relayEndpoint, ClientTable& table, UplinkPeers& peers,
                  LoginHeaderSender& headers, EventLog& log);
  ~RequestListener();

  // Starts the thread on the relay endpoint (created and bound by then);
  // false when its stop event cannot be made (no descriptor left).
  bool start();
  // Tells the thread to end and wakes it at once; does not wait.
  void stop();
  // Waits up to `timeout` for the thread to end after stop().
  bool join(std::chrono::milliseconds timeout);

  // Datagrams handled so far (read or not accepted); lets a test wait for its request.
  uint64_t datagramsRead() const { return receiver_.datagramsRead(); }

  // Carries out one received datagram that arrived at the local address
  // `local` (INADDR_ANY when not known); the thread calls it for every read.
  void handle(const uint8_t* data, int size, const sockaddr_in& from,
              in_addr local = in_addr{htonl(INADDR_ANY)});

  // The pause before a login takes the client-table lock (10 ms, see
  // handle()); a fuzzer that feeds handle() directly sets it to 0. Set it
  // before start().
  void setLoginPause(std::chrono::milliseconds pause) { loginPause_ = pause; }

 private:
  link::UdpEndpoint& endpoint_;
  ClientTable& table_;
  UplinkPeers& peers_;
  LoginHeaderSender& headers_;
  EventLog& log_;
  std::chrono::milliseconds loginPause_{10};
  // Reads every request into one 1024-byte buffer; larger datagrams are
  // dropped unread. Last, so that the thread ends before the rest goes.
  link::DatagramReceiver receiver_{link::kMaxDatagram};
};

}  // namespace stationhub::relay
