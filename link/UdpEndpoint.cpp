#include "link/UdpEndpoint.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "platform/MessageBox.h"

namespace stationhub::link {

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
  const int sockType = type == kDatagram ? SOCK_DGRAM : SOCK_STREAM;
  const int fd = ::socket(AF_INET, sockType | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  handle_ = fd;
  type_ = type;
  if (port == 0 && host == nullptr) return true;
  return Bind(port, host);
}

bool UdpEndpoint::CreateBound(int port, int type, const char* host) {
  return Create(0, type, nullptr) && Bind(port, host);
}

bool UdpEndpoint::Bind(int port, const char* host) {
  uint32_t address = htonl(INADDR_ANY);
  if (host != nullptr) {
    address = Resolve(host);
    if (address == kResolveFailed) return false;
  }
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(static_cast<uint16_t>(port));
  sin.sin_addr.s_addr = address;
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
    default:
      return 0;
  }
  if (handle_ == -1) return -1;
  // ppoll instead of select: no FD_SETSIZE ceiling, and a timeout of a second or
  // more (which select refuses in tv_usec) is carried into whole seconds.
  if (timeoutMicroseconds < 0) timeoutMicroseconds = 0;
  timespec timeout{};
  timeout.tv_sec = timeoutMicroseconds / 1000000;
  timeout.tv_nsec = (timeoutMicroseconds % 1000000) * 1000;
  pollfd pfd{handle_, events, 0};
  const int rc = ::ppoll(&pfd, 1, &timeout, nullptr);
  if (rc < 0) return -1;
  if (rc == 0) return 0;
  if (pfd.revents & POLLNVAL) return -1;
  return 1;
}

bool UdpEndpoint::Accept(UdpEndpoint& target, sockaddr* address, socklen_t* length) {
  if (handle_ == -1) return false;
  const int fd = ::accept4(handle_, address, length, SOCK_CLOEXEC);
  if (fd < 0) return false;
  target.Close();
  target.handle_ = fd;
  target.type_ = kStream;
  return true;
}

int UdpEndpoint::Send(const void* data, int length, int flags) {
  if (handle_ == -1) return -1;
  return static_cast<int>(::send(handle_, data, static_cast<size_t>(length), flags | MSG_NOSIGNAL));
}

int UdpEndpoint::SendTo(const void* data, int length, int port, const char* host, int flags) {
  if (host == nullptr) return -1;
  const uint32_t address = Resolve(host);
  if (address == kResolveFailed) return -1;
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(static_cast<uint16_t>(port));
  sin.sin_addr.s_addr = address;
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
  in_addr converted{};
  if (::inet_pton(AF_INET, host, &converted) == 1 && converted.s_addr != kResolveFailed)
    return converted.s_addr;
  if (converted.s_addr == kResolveFailed) return kResolveFailed;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* result = nullptr;
  if (::getaddrinfo(host, nullptr, &hints, &result) != 0 || result == nullptr) {
    ReportError(0, "gethostbyname()");
    return kResolveFailed;
  }
  const uint32_t address = reinterpret_cast<const sockaddr_in*>(result->ai_addr)->sin_addr.s_addr;
  ::freeaddrinfo(result);
  return address;
}

void UdpEndpoint::ReportError(int /*code*/, const char* text) {
  if (text == nullptr) return;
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
  return ntohs(sin.sin_port);
}

}  // namespace stationhub::link
