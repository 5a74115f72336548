#include "link/DatagramReceiver.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/ThreadPriority.h"

namespace stationhub::link {
namespace {

// The wait of a receiver with an afterWait hook: the hook runs at least this
// often. A receiver without one waits until a datagram or its stop event comes:
// stop() signals the eventfd after setting the flag, and the eventfd stays
// readable until the next start() drains it, so no stop can be missed, and an
// idle receive thread costs no wake-ups at all.
constexpr int kHookWaitMilliseconds = 500;

// The local address a datagram arrived at: the one an answer leaves from. For
// a datagram sent to a broadcast address the system names the address of the
// receiving interface (ipi_spec_dst), which a unicast answer can leave from;
// for any other it is the datagram's destination.
in_addr localAddressOf(msghdr& message) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO) continue;
    in_pktinfo info;
    std::memcpy(&info, CMSG_DATA(c), sizeof(info));
    return info.ipi_spec_dst;
  }
  return in_addr{htonl(INADDR_ANY)};
}

}  // namespace

DatagramReceiver::DatagramReceiver(size_t bufferSize)
    : buffer_(new uint8_t[bufferSize]), bufferSize_(bufferSize) {}

DatagramReceiver::~DatagramReceiver() {
  stopAndJoin();
  if (stopEvent_ >= 0) ::close(stopEvent_);
}

bool DatagramReceiver::start(int socketHandle, Handler handler, Options options) {
  stopAndJoin();
  handler_ = std::move(handler);
  localHandler_ = nullptr;
  return startThread(socketHandle, std::move(options));
}

bool DatagramReceiver::startWithLocalAddress(int socketHandle, LocalHandler handler,
                                             Options options) {
  stopAndJoin();
  const int on = 1;
  if (::setsockopt(socketHandle, IPPROTO_IP, IP_PKTINFO, &on, sizeof(on)) != 0) return false;
  handler_ = nullptr;
  localHandler_ = std::move(handler);
  return startThread(socketHandle, std::move(options));
}

bool DatagramReceiver::startThread(int socketHandle, Options options) {
  if (stopEvent_ < 0) {
    stopEvent_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stopEvent_ < 0) return false;
  }
  // Drain a stop signal left from the last run.
  uint64_t count;
  while (::read(stopEvent_, &count, sizeof(count)) > 0) {
  }
  options_ = std::move(options);
  stop_.store(false);
  started_.store(false);
  thread_.start([this, socketHandle] { run(socketHandle); });
  while (!started_.load()) std::this_thread::yield();
  return true;
}

void DatagramReceiver::stop() {
  stop_.store(true);
  if (stopEvent_ >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(stopEvent_, &one, sizeof(one));
  }
}

bool DatagramReceiver::joinFor(std::chrono::milliseconds timeout) {
  return thread_.joinFor(timeout);
}

void DatagramReceiver::stopAndJoin() {
  stop();
  thread_.join();
}

void DatagramReceiver::run(int socketHandle) {
  if (options_.timeCritical) platform::requestTimeCriticalPriority();
  const int waitMilliseconds = options_.afterWait ? kHookWaitMilliseconds : -1;
  started_.store(true);
  while (!stop_.load()) {
    pollfd fds[2] = {{socketHandle, POLLIN, 0}, {stopEvent_, POLLIN, 0}};
    const int rc = ::poll(fds, 2, waitMilliseconds);
    if (rc < 0 && errno != EINTR) break;
    if (rc > 0 && (fds[0].revents & POLLNVAL)) break;
    if (rc > 0 && (fds[0].revents & (POLLIN | POLLERR))) {
      sockaddr_in from{};
      iovec iov{buffer_.get(), bufferSize_};
      msghdr message{};
      message.msg_name = &from;
      message.msg_namelen = sizeof(from);
      message.msg_iov = &iov;
      message.msg_iovlen = 1;
      if (localHandler_) {
        message.msg_control = control_;
        message.msg_controllen = sizeof(control_);
      }
      const ssize_t n = ::recvmsg(socketHandle, &message, MSG_TRUNC | MSG_DONTWAIT);
      if (n >= 0) {
        if (static_cast<size_t>(n) <= bufferSize_ && !stop_.load()) {
          if (localHandler_) {
            localHandler_(buffer_.get(), static_cast<int>(n), from, localAddressOf(message));
          } else {
            handler_(buffer_.get(), static_cast<int>(n), from);
          }
        }
        // Counted after the handler, so an observer that sees the count knows
        // the datagram has been carried out.
        datagramsRead_.fetch_add(1);
      }
    }
    if (options_.afterWait) options_.afterWait();
  }
}

}  // namespace stationhub::link
