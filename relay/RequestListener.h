#pragma once

#include <netinet/in.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

#include "link/DatagramReceiver.h"
#include "link/RelayProtocol.h"
#include "link/UdpEndpoint.h"
#include "relay/ClientTable.h"
#include "relay/EventLog.h"
#include "relay/LoginQueue.h"
#include "relay/RelayStats.h"

namespace stationhub::relay {

// The worker thread that reads every RelayRequest on the relay port and keeps
// the client table and the uplink peers. Requests for stations 4 to 15 are
// carried out like any other: the table has room for them, they simply never
// receive a stream, and refusing them would gain nothing. A login's slot keeps
// the local address the request arrived at, which the client's packets leave
// from: a relay bound to all addresses answers each client from the address it
// asked.
//
// The thread never waits for anything but the socket. A login is bounded per
// source address (LoginRateBound) and then queued (LoginQueue); the window
// thread carries it out on the login timer's tick, a whole pause after it was
// read: the client's headers leave no sooner than when the listener slept that
// pause before each login, and keep-alives of the clients already in are read
// at once whatever comes from elsewhere.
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

  // The pause before a login is carried out (10 ms), which is the login
  // timer's period. 0 carries logins out at once in handle(), for a fuzzer
  // that feeds handle() directly. Set it before start().
  void setLoginPause(std::chrono::milliseconds pause) { loginPause_ = pause; }
  std::chrono::milliseconds loginPause() const { return loginPause_; }

  // Before start(): called on the listener thread when a login is queued and
  // the queue was idle; the owner then starts the login timer on the window
  // thread (and calls startLoginTicks()).
  void setOnLoginQueued(std::function<void()> onQueued) { onLoginQueued_ = std::move(onQueued); }
  // Window thread: the login timer has just started.
  void startLoginTicks() { queue_.mark(); }
  // Window thread, every tick of the login timer: carries out the requests
  // that have waited a whole period. False when nothing waits any more, so
  // that the timer may stop until the next login.
  bool loginTick();

  // Before start(): where ignored logins are counted.
  void setStats(RelayStats* stats) { stats_ = stats; }
  // Logins ignored so far: over the bound of their source, or with the queue full.
  uint64_t loginsIgnored() const { return ignored_.load(); }
  int loginsWaiting() const { return queue_.size(); }

 private:
  link::UdpEndpoint& endpoint_;
  ClientTable& table_;
  UplinkPeers& peers_;
  LoginHeaderSender& headers_;
  EventLog& log_;
  // Listener thread: logins carried out or queued, logouts.
  void carryOut(const LoginQueue::Entry& request);
  void ignoreLogin(int station, int channel, const sockaddr_in& from);

  std::chrono::milliseconds loginPause_{10};
  std::function<void()> onLoginQueued_;
  RelayStats* stats_ = nullptr;
  std::atomic<uint64_t> ignored_{0};
  LoginRateBound rateBound_;  // listener thread only
  LoginQueue queue_;
  std::array<LoginQueue::Entry, LoginQueue::kCapacity> due_{};  // window thread only
  // Reads every request into one 1024-byte buffer; larger datagrams are
  // dropped unread. Last, so that the thread ends before the rest goes.
  link::DatagramReceiver receiver_{link::kMaxDatagram};
};

}  // namespace stationhub::relay
