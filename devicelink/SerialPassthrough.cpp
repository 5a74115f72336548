#include "devicelink/SerialPassthrough.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

namespace stationhub::devicelink {

namespace {

// The serial connect after an accepted link blocks the window thread; it gives
// up after this long instead of waiting for the system's own limit (which can
// be minutes when the server drops the connection request), and the link then
// stands without a serial channel.
constexpr int kSerialConnectTimeoutMs = 2500;

// The receive thread's waits when it has no stop event to be woken by: it then
// looks at the stop flag after every wait of this length. With the stop event
// (the normal case) the socket wait has no time limit, and the wait for the
// connection none either (close() sets the flag and notifies under the lock
// the wait holds), so an idle channel costs no wake-ups.
constexpr int kThreadWaitMilliseconds = 500;

// Waits for `fd` to become readable, or until the stop event is signalled
// (without one, up to the thread wait). 1 readable, 0 not (time out or stop),
// -1 error.
int waitReadableOrStop(int fd, int stopEvent) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {stopEvent, POLLIN, 0}};
  const int rc = ::poll(fds, 2, stopEvent != -1 ? -1 : kThreadWaitMilliseconds);
  if (rc < 0) return errno == EINTR ? 0 : -1;
  if (fds[0].revents & POLLNVAL) return -1;
  return fds[0].revents != 0 ? 1 : 0;
}

}  // namespace

SerialPassthrough::SerialPassthrough(std::function<void()> blockReady)
    : blockReady_(std::move(blockReady)) {
  // Wakes the receive thread at once when closing, so that an unlink does not
  // wait out its half-second receive wait.
  stopEvent_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

SerialPassthrough::~SerialPassthrough() {
  close();
  if (stopEvent_ != -1) ::close(stopEvent_);
}

bool SerialPassthrough::open() {
  std::lock_guard lock(lock_);
  if (socket_.handle() != -1) return true;
  return socket_.CreateBound(0, link::UdpEndpoint::kStream);
}

void SerialPassthrough::startReceiver() {
  if (thread_.joinable()) return;  // already running: close() comes first
  int handle;
  {
    std::lock_guard lock(lock_);
    handle = socket_.handle();
  }
  stop_.store(false);
  // A failure to start the thread goes unnoticed, as the channel then simply
  // receives nothing; std::thread reports it by throwing, which is caught here.
  try {
    thread_ = std::thread([this, handle] { receiveLoop(handle); });
  } catch (const std::system_error&) {
  }
}

void SerialPassthrough::connect(uint32_t serverAddress) {
  int fd;
  {
    std::lock_guard lock(lock_);
    fd = socket_.handle();
  }
  if (fd == -1) return;
  const sockaddr_in to = link::ipv4Address(serverAddress, kSerialPort);
  const int flags = ::fcntl(fd, F_GETFL, 0);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) == 0;
  if (!connected && errno == EINPROGRESS) {
    pollfd pfd{fd, POLLOUT, 0};
    if (::poll(&pfd, 1, kSerialConnectTimeoutMs) == 1) {
      int error = 0;
      socklen_t length = sizeof(error);
      connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }
  }
  ::fcntl(fd, F_SETFL, flags);
  if (!connected) return;
  {
    std::lock_guard lock(stopLock_);
    connected_.store(true);
  }
  stopWake_.notify_all();
}

void SerialPassthrough::close() {
  {
    std::lock_guard lock(stopLock_);
    stop_.store(true);
  }
  stopWake_.notify_all();
  // Taking the queue lock once orders the stop flag before the notify, so a
  // receive thread about to wait for room cannot miss it.
  { std::lock_guard lock(queueLock_); }
  queueSpace_.notify_all();
  const bool running = thread_.joinable();
  if (running && stopEvent_ != -1) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(stopEvent_, &one, sizeof(one));
  }
  if (running) thread_.join();
  if (running && stopEvent_ != -1) {
    uint64_t value = 0;
    [[maybe_unused]] const ssize_t n = ::read(stopEvent_, &value, sizeof(value));
  }
  // The socket closes only after the thread has ended.
  std::lock_guard lock(lock_);
  socket_.Close();
  connected_.store(false);
}

void SerialPassthrough::receiveLoop(int socketHandle) {
  uint8_t bytes[kSerialReceiveMax];
  for (;;) {
    if (!connected_.load()) {
      // Nothing to read before the channel is connected or after the server
      // closed it: wait for the stop flag instead of spinning on the socket.
      std::unique_lock lock(stopLock_);
      const auto woken = [this] { return stop_.load() || connected_.load(); };
      if (stopEvent_ != -1)
        stopWake_.wait(lock, woken);
      else
        stopWake_.wait_for(lock, std::chrono::milliseconds(kThreadWaitMilliseconds), woken);
    } else {
      const int ready = waitReadableOrStop(socketHandle, stopEvent_);
      if (ready == 1) {
        const ssize_t n = ::recv(socketHandle, bytes, sizeof(bytes), 0);
        if (n > 0) {
          std::unique_lock lock(queueLock_);
          // A block not yet delivered is never overwritten: wait for room.
          while (queueCount_ == kQueueBlocks && !stop_.load())
            queueSpace_.wait_for(lock, std::chrono::milliseconds(kThreadWaitMilliseconds));
          if (queueCount_ < kQueueBlocks) {
            Block& block = queue_[(queueHead_ + queueCount_) % kQueueBlocks];
            std::memcpy(block.bytes, bytes, static_cast<size_t>(n));
            block.length = static_cast<int>(n);
            ++queueCount_;
            lock.unlock();
            blockReady_();
          }
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
          connected_.store(false);
        }
      } else if (ready < 0) {
        connected_.store(false);
      }
    }
    if (stop_.load()) break;
  }
}

void SerialPassthrough::deliver(SerialEvents& events) {
  for (;;) {
    int length;
    {
      std::lock_guard queueLock(queueLock_);
      if (queueCount_ == 0) break;
      const Block& block = queue_[queueHead_];
      std::memcpy(delivered_, block.bytes, static_cast<size_t>(block.length));
      delivered_[block.length] = 0;
      length = block.length;
      queueHead_ = (queueHead_ + 1) % kQueueBlocks;
      --queueCount_;
    }
    queueSpace_.notify_one();

    bool text;
    {
      std::lock_guard lock(lock_);
      text = receiveType_ != 0;
      if (!text) putInRing(delivered_, length);
    }
    if (text)
      events.ReceiveRS232String(delivered_, length);
    else
      events.ReceiveRS232Binary(length);
  }
}

void SerialPassthrough::putInRing(const char* bytes, int length) {
  for (int i = 0; i < length; ++i) {
    writeIndex_ = (writeIndex_ + 1) % kRingSize;
    // With the ring full of unread bytes the oldest unread byte gives way:
    // the ring always holds the newest 2048 bytes, read back in order.
    if (unread_ == kRingSize)
      readIndex_ = (readIndex_ + 1) % kRingSize;
    else
      ++unread_;
    ring_[writeIndex_] = static_cast<uint8_t>(bytes[i]);
  }
}

int32_t SerialPassthrough::receiveType() const {
  std::lock_guard lock(lock_);
  return receiveType_;
}

void SerialPassthrough::setReceiveType(int32_t type) {
  std::lock_guard lock(lock_);
  receiveType_ = type;
}

void SerialPassthrough::setSendByte(int16_t index, int16_t data) {
  std::lock_guard lock(lock_);
  if (index < 0 || index >= kSendBufferSize) return;
  sendBuffer_[index] = static_cast<uint8_t>(data & 0xFF);
}

void SerialPassthrough::send(int32_t length) {
  std::lock_guard lock(lock_);
  // Length 0, a negative length or one above 255 sends nothing; a channel that
  // is not connected makes the send fail silently.
  // The send never blocks: a video server that stops reading its serial channel
  // would otherwise, once the socket's buffers are full, hold the caller (the
  // window thread, and with it the keep-alive) for good. What does not fit is
  // dropped, like any other failed send.
  if (length > 0 && length <= static_cast<int32_t>(kSerialSendMax) && connected_.load())
    socket_.Send(sendBuffer_, length, MSG_DONTWAIT);
}

int16_t SerialPassthrough::readByte() {
  std::lock_guard lock(lock_);
  if (unread_ == 0) return -1;
  readIndex_ = (readIndex_ + 1) % kRingSize;
  --unread_;
  return static_cast<int16_t>(ring_[readIndex_]);
}

}  // namespace stationhub::devicelink
