#include "link/DatagramReceiver.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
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

}  // namespace

DatagramReceiver::DatagramReceiver(size_t bufferSize)
    : buffer_(new uint8_t[bufferSize]), bufferSize_(bufferSize) {}

DatagramReceiver::~DatagramReceiver() {
  stopAndJoin();
  if (stopEvent_ >= 0) ::close(stopEvent_);
}

bool DatagramReceiver::start(int socketHandle, Handler handler, Options options) {
  stopAndJoin();
  if (stopEvent_ < 0) {
    stopEvent_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stopEvent_ < 0) return false;
  }
  // Drain a stop signal left from the last run.
  uint64_t count;
  while (::read(stopEvent_, &count, sizeof(count)) > 0) {
  }
  handler_ = std::move(handler);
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
      socklen_t fromLength = sizeof(from);
      const ssize_t n =
          ::recvfrom(socketHandle, buffer_.get(), bufferSize_, MSG_TRUNC | MSG_DONTWAIT,
                     reinterpret_cast<sockaddr*>(&from), &fromLength);
      if (n >= 0) {
        if (static_cast<size_t>(n) <= bufferSize_ && !stop_.load()) {
          handler_(buffer_.get(), static_cast<int>(n), from);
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
