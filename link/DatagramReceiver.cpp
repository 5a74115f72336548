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
    : buffer_(new uint8_t[bufferSize * kBatch]), bufferSize_(bufferSize) {}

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
    if (rc > 0 && (fds[0].revents & (POLLIN | POLLERR))) readBurst(socketHandle);
    if (options_.afterWait) options_.afterWait();
  }
}

void DatagramReceiver::readBurst(int socketHandle) {
  while (!stop_.load()) {
    for (int i = 0; i < kBatch; ++i) {
      iov_[i] = {buffer_.get() + static_cast<size_t>(i) * bufferSize_, bufferSize_};
      msghdr& message = messages_[i].msg_hdr;
      message = msghdr{};
      message.msg_name = &from_[i];
      message.msg_namelen = sizeof(sockaddr_in);
      message.msg_iov = &iov_[i];
      message.msg_iovlen = 1;
      if (localHandler_) {
        message.msg_control = control_[i].bytes;
        message.msg_controllen = sizeof(control_[i].bytes);
      }
    }
    // MSG_TRUNC makes each length the datagram's true size, so that one too
    // long for its buffer is known and dropped whole.
    const int n = ::recvmmsg(socketHandle, messages_, kBatch, MSG_TRUNC | MSG_DONTWAIT, nullptr);
    // An error (a pending one the socket reports once, or nothing more to
    // read) ends the burst; a socket gone shows in the next wait.
    if (n < 0) return;
    for (int i = 0; i < n; ++i) {
      const size_t size = messages_[i].msg_len;
      if (size <= bufferSize_ && !stop_.load()) {
        const uint8_t* data = static_cast<const uint8_t*>(iov_[i].iov_base);
        if (localHandler_) {
          localHandler_(data, static_cast<int>(size), from_[i],
                        localAddressOf(messages_[i].msg_hdr));
        } else {
          handler_(data, static_cast<int>(size), from_[i]);
        }
      }
      // Counted after the handler, so an observer that sees the count knows
      // the datagram has been carried out.
      datagramsRead_.fetch_add(1);
    }
    if (n < kBatch) return;
  }
}

}  // namespace stationhub::link
