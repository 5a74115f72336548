#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace stationhub::link {

// IPv4 socket addresses, made and read in one place. Addresses are in network
// order, ports in host order.
sockaddr_in ipv4Address(uint32_t addressNetworkOrder, uint16_t port);
// A dotted-decimal text ("127.0.0.1"); the address is INADDR_NONE when the
// text is not one (no name is looked up).
sockaddr_in ipv4Address(const char* dotted, uint16_t port);
uint16_t portOf(const sockaddr_in& address);
// The dotted-decimal text of the address (without the port).
std::string addressText(const sockaddr_in& address);
std::string addressText(uint32_t addressNetworkOrder);

// The one socket class of the system: a single IPv4 socket handle, datagram or
// stream. Owners read datagrams themselves with recvfrom() on handle() after
// Wait() reports the socket readable.
//
// No lock: one thread may receive while others send on the same datagram
// socket, which the kernel allows.
class UdpEndpoint {
 public:
  static constexpr int kStream = 1;
  static constexpr int kDatagram = 2;
  static constexpr int kWaitReadable = 1;
  static constexpr int kWaitWritable = 2;
  static constexpr int kWaitException = 4;
  // What Resolve() gives for a failure (INADDR_NONE, network order).
  static constexpr uint32_t kResolveFailed = 0xFFFFFFFFu;

  UdpEndpoint();
  virtual ~UdpEndpoint();
  UdpEndpoint(const UdpEndpoint&) = delete;
  UdpEndpoint& operator=(const UdpEndpoint&) = delete;

  // Opens a socket of `type`, closing any earlier one first. With port 0 and no
  // host the socket stays unbound and the system picks its port at the first send.
  bool Create(int port, int type, const char* host = nullptr);
  // Opens a socket of `type` and binds it at once, also for port 0 (the system
  // then picks a free port now, so localPort() is known before the first send).
  bool CreateBound(int port, int type, const char* host = nullptr);
  bool Bind(int port, const char* host = nullptr);
  bool BindAddress(const sockaddr* address, socklen_t length);
  // 1 ready, 0 timeout (or a mode other than 1, 2, 4), -1 error.
  int Wait(int mode, long timeoutMicroseconds);

  virtual bool Accept(UdpEndpoint& target, sockaddr* address, socklen_t* length);
  virtual int Send(const void* data, int length, int flags = 0);
  int SendTo(const void* data, int length, int port, const char* host, int flags = 0);
  int SendToAddress(const void* data, int length, const sockaddr* address, socklen_t addressLength,
                    int flags = 0);
  virtual int Receive(void* buffer, int size, int flags = 0);
  virtual void Close();

  // The IPv4 address of a host text in network order, kResolveFailed on failure.
  // A dotted-decimal text is converted directly; anything else is looked up by
  // name, and a failed look-up shows "Error (%d): %s" with "gethostbyname()".
  // An empty text is handed on unchanged, so it fails the look-up like any
  // unknown name. 255.255.255.255 converts to the failure value and so cannot
  // be used with Bind or SendTo.
  static uint32_t Resolve(const char* host);
  // Resolve() without the message: on failure `reason`, when given, receives
  // why (the look-up's own error text).
  static uint32_t ResolveQuietly(const char* host, std::string* reason = nullptr);
  // With a text, shows "Error (%d): %s" with the calling thread's errno and the text.
  static void ReportError(int code, const char* text);

  int handle() const { return handle_; }
  int socketType() const { return type_; }
  // The port the socket is bound to (host order), 0 when none is known.
  uint16_t localPort() const;

 private:
  int handle_ = -1;
  int type_ = kStream;
};

// Resolves a peer's address for a sender that sends on a timer (keep-alives,
// uplink datagrams) and reports a failure once per run instead of at every
// send: a message box each second would lock its window. The first failure
// after rearm() shows the endpoint's message box, "Error (%d): %s" with
// "gethostbyname()", and writes its cause on standard error (the log of a
// program without a window), a line led by the program's name: "no relay
// address is set for station 1, channel 0", or the address, what it is for
// and the resolver's reason. Later failures are silent until the next
// rearm(). An address is still resolved at every send, so a name that starts
// to resolve is used at once. Window thread only.
class AddressResolver {
 public:
  // At every Start of the sender: the next failure is reported again.
  void rearm() { reported_ = false; }
  // The address in network order, UdpEndpoint::kResolveFailed on failure.
  // `what` names the address and `forWhom` what it is for in the cause line
  // ("relay address", "station 1, channel 0").
  uint32_t resolve(const std::string& host, std::string_view what = "address",
                   std::string_view forWhom = {});
  // Whether the last resolve() succeeded (true before any).
  bool lastResolved() const { return lastResolved_; }
  // The cause line of the last failure reported, without the program's name.
  const std::string& lastCause() const { return cause_; }

 private:
  bool reported_ = false;
  bool lastResolved_ = true;
  std::string cause_;
};

// Asks for a receive buffer of `bytes` on socket `fd`: the forced form first,
// which passes the system's ceiling (net.core.rmem_max) where the process may
// (CAP_NET_ADMIN), else the plain form, which the ceiling caps. Returns the
// bytes granted for data (getsockopt reports twice that, the kernel's own
// share included), or -1 when neither form succeeds.
int grantReceiveBuffer(int fd, int bytes);

}  // namespace stationhub::link
