/*
 * Wraps one POSIX IPv4 socket behind UdpEndpoint and supplies the sockaddr_in helpers that the
 * link code builds addresses with. Create opens a close-on-exec descriptor and binds it when a
 * port or host is given. Bind and SendTo turn host text into an address through Resolve, which
 * converts dotted text directly and otherwise asks getaddrinfo, showing a message box when a
 * look-up fails. Wait maps its mode to one poll event and blocks in ppoll. AddressResolver wraps
 * ResolveQuietly so that a failure is reported once per rearm, and grantReceiveBuffer enlarges a
 * socket's receive buffer.
 */
#include "link/UdpEndpoint.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "platform/MessageBox.h"

namespace stationhub::link {
namespace {

bool isDottedDecimal(const char* host) {
  in_addr converted{};
  return ::inet_pton(AF_INET, host, &converted) == 1;
}

}  // namespace

sockaddr_in ipv4Address(uint32_t addressNetworkOrder, uint16_t port) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  sin.sin_addr.s_addr = addressNetworkOrder;
  return sin;
}

sockaddr_in ipv4Address(const char* dotted, uint16_t port) {
  in_addr converted{};
  if (dotted == nullptr || ::inet_pton(AF_INET, dotted, &converted) != 1)
    converted.s_addr = htonl(INADDR_NONE);
  return ipv4Address(converted.s_addr, port);
}

uint16_t portOf(const sockaddr_in& address) {
  return ntohs(address.sin_port);
}

std::string addressText(const sockaddr_in& address) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof(text));
  return text;
}

std::string addressText(uint32_t addressNetworkOrder) {
  return addressText(ipv4Address(addressNetworkOrder, 0));
}

// POSIX sockets need no library start-up, so the constructor's "socket library
// usable afterwards" contract always holds and "AfxSocketInit()" is never shown.
UdpEndpoint::UdpEndpoint() = default;

UdpEndpoint::~UdpEndpoint() {
  if (handle_ != -1) {
    ::close(handle_);
    handle_ = -1;
  }
}

bool UdpEndpoint::Create(int port, int type, const char* host) {
  if (handle_ != -1) Close();
  // Any type other than kDatagram, unknown values included, opens a stream socket, while type_
  // keeps the value passed.
  const int sockType = type == kDatagram ? SOCK_DGRAM : SOCK_STREAM;
  const int fd = ::socket(AF_INET, sockType | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  handle_ = fd;
  type_ = type;
  // A host with port 0 still binds, so the system picks the port at bind time.
  if (port == 0 && host == nullptr) return true;
  return Bind(port, host);
}

bool UdpEndpoint::CreateBound(int port, int type, const char* host) {
  return Create(0, type, nullptr) && Bind(port, host);
}

bool UdpEndpoint::Bind(int port, const char* host) {
  // With no host the socket binds to every local interface.
  uint32_t address = htonl(INADDR_ANY);
  if (host != nullptr) {
    address = Resolve(host);
    if (address == kResolveFailed) return false;
  }
  const sockaddr_in sin = ipv4Address(address, static_cast<uint16_t>(port));
  return BindAddress(reinterpret_cast<const sockaddr*>(&sin), sizeof(sin));
}

bool UdpEndpoint::BindAddress(const sockaddr* address, socklen_t length) {
  if (handle_ == -1) return false;
  return ::bind(handle_, address, length) == 0;
}

int UdpEndpoint::Wait(int mode, long timeoutMicroseconds) {
  short events = 0;
  switch (mode) {
    case kWaitReadable:
      events = POLLIN;
      break;
    case kWaitWritable:
      events = POLLOUT;
      break;
    case kWaitException:
      events = POLLPRI;
      break;
    // An unknown mode returns 0 before the handle is checked, so it reads as a timeout even on a
    // closed endpoint.
    default:
      return 0;
  }
  if (handle_ == -1) return -1;
  // ppoll instead of select: no FD_SETSIZE ceiling, and a timeout of a second or
  // more (which select refuses in tv_usec) is carried into whole seconds.
  if (timeoutMicroseconds < 0) timeoutMicroseconds = 0;
  timespec timeout{};
  // For example, 1500000 µs gives tv_sec 1 and tv_nsec 500000000.
  timeout.tv_sec = timeoutMicroseconds / 1000000;
  timeout.tv_nsec = (timeoutMicroseconds % 1000000) * 1000;
  pollfd pfd{handle_, events, 0};
  const int rc = ::ppoll(&pfd, 1, &timeout, nullptr);
  if (rc < 0) return -1;
  if (rc == 0) return 0;
  // POLLNVAL means the descriptor is not open. Any other revents, such as POLLERR or POLLHUP
  // without the requested event, still counts as ready.
  if (pfd.revents & POLLNVAL) return -1;
  return 1;
}

bool UdpEndpoint::Accept(UdpEndpoint& target, sockaddr* address, socklen_t* length) {
  if (handle_ == -1) return false;
  const int fd = ::accept4(handle_, address, length, SOCK_CLOEXEC);
  if (fd < 0) return false;
  // The target's earlier socket is closed only after a connection is accepted, so a failed accept
  // leaves the target as it was.
  target.Close();
  target.handle_ = fd;
  target.type_ = kStream;
  return true;
}

int UdpEndpoint::Send(const void* data, int length, int flags) {
  if (handle_ == -1) return -1;
  // MSG_NOSIGNAL makes a send on a broken stream fail with EPIPE instead of raising SIGPIPE.
  return static_cast<int>(::send(handle_, data, static_cast<size_t>(length), flags | MSG_NOSIGNAL));
}

int UdpEndpoint::SendTo(const void* data, int length, int port, const char* host, int flags) {
  if (host == nullptr) return -1;
  const uint32_t address = Resolve(host);
  if (address == kResolveFailed) return -1;
  const sockaddr_in sin = ipv4Address(address, static_cast<uint16_t>(port));
  return SendToAddress(data, length, reinterpret_cast<const sockaddr*>(&sin), sizeof(sin), flags);
}

int UdpEndpoint::SendToAddress(const void* data, int length, const sockaddr* address,
                               socklen_t addressLength, int flags) {
  if (handle_ == -1) return -1;
  return static_cast<int>(::sendto(handle_, data, static_cast<size_t>(length), flags | MSG_NOSIGNAL,
                                   address, addressLength));
}

int UdpEndpoint::Receive(void* buffer, int size, int flags) {
  if (handle_ == -1) return -1;
  return static_cast<int>(::recv(handle_, buffer, static_cast<size_t>(size), flags));
}

void UdpEndpoint::Close() {
  if (handle_ == -1) return;
  ::close(handle_);
  handle_ = -1;
}

uint32_t UdpEndpoint::Resolve(const char* host) {
  if (host == nullptr) return kResolveFailed;
  const uint32_t address = ResolveQuietly(host);
  // A dotted-decimal text that converts to the failure value (255.255.255.255)
  // is not looked up and shows nothing; only a failed look-up is reported.
  if (address == kResolveFailed && !isDottedDecimal(host)) ReportError(0, "gethostbyname()");
  return address;
}

uint32_t UdpEndpoint::ResolveQuietly(const char* host, std::string* reason) {
  if (host == nullptr) {
    if (reason) *reason = "no address";
    return kResolveFailed;
  }
  in_addr converted{};
  if (::inet_pton(AF_INET, host, &converted) == 1) {
    // The broadcast text converts, but its value equals kResolveFailed, so callers see a failure;
    // reason says why.
    if (converted.s_addr == kResolveFailed && reason) *reason = "the broadcast address";
    return converted.s_addr;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* result = nullptr;
  const int rc = ::getaddrinfo(host, nullptr, &hints, &result);
  if (rc != 0 || result == nullptr) {
    if (reason) *reason = rc != 0 ? ::gai_strerror(rc) : "no address";
    if (result) ::freeaddrinfo(result);
    return kResolveFailed;
  }
  // Only the first IPv4 result is used.
  const uint32_t address = reinterpret_cast<const sockaddr_in*>(result->ai_addr)->sin_addr.s_addr;
  ::freeaddrinfo(result);
  return address;
}

void UdpEndpoint::ReportError(int /*code*/, const char* text) {
  if (text == nullptr) return;
  // errno is captured first so that the box shows the error of the failed call, not one left by
  // formatting.
  const int err = errno;
  char message[512];
  std::snprintf(message, sizeof(message), "Error (%d): %s", err, text);
  platform::showMessageBox(message);
}

uint16_t UdpEndpoint::localPort() const {
  if (handle_ == -1) return 0;
  sockaddr_in sin{};
  socklen_t len = sizeof(sin);
  if (::getsockname(handle_, reinterpret_cast<sockaddr*>(&sin), &len) != 0) return 0;
  return portOf(sin);
}

uint32_t AddressResolver::resolve(const std::string& host, std::string_view what,
                                  std::string_view forWhom) {
  std::string reason;
  const uint32_t address = UdpEndpoint::ResolveQuietly(host.c_str(), &reason);
  // lastResolved_ follows every call, but only the first failure after rearm() is reported; later
  // ones return kResolveFailed silently.
  lastResolved_ = address != UdpEndpoint::kResolveFailed;
  if (lastResolved_ || reported_) return address;
  // Set before the message shows: a modal box runs the window's timers, and
  // the sends they make must not show a second one.
  reported_ = true;
  // errno is taken before the string building below can change it.
  const int err = errno;
  const std::string purpose = forWhom.empty() ? std::string() : " for " + std::string(forWhom);
  // An empty host reads as an unset address rather than a name that failed to resolve.
  if (host.empty())
    cause_ = "no " + std::string(what) + " is set" + purpose;
  else
    cause_ =
        "the " + std::string(what) + " \"" + host + "\"" + purpose + " does not resolve: " + reason;
  // The cause where a person reads what a program did (its standard error,
  // the service's log); the box keeps the endpoint's own text.
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, cause_.c_str());
  std::fflush(stderr);
  char message[64];
  std::snprintf(message, sizeof(message), "Error (%d): gethostbyname()", err);
  platform::showMessageBox(message);
  return address;
}

int grantReceiveBuffer(int fd, int bytes) {
  // The plain form succeeds even when the ceiling caps it, so the value read back, not success,
  // tells what was granted.
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof(bytes)) != 0 &&
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes)) != 0)
    return -1;
  int reported = 0;
  socklen_t length = sizeof(reported);
  if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &reported, &length) != 0) return -1;
  // For example, a request of 262144 bytes that is fully granted reads back as 524288, and 262144
  // is returned.
  return reported / 2;
}

}  // namespace stationhub::link
