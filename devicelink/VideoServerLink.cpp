#include "devicelink/VideoServerLink.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "platform/ThreadPriority.h"

namespace stationhub::devicelink {

namespace {

// Counts the linked keep-alive ticks of every engine in the process; the engine
// whose tick finds it at 20 recomputes its rate. Only window threads touch it;
// atomic because a process may run more than one window thread (tests do).
std::atomic<int> gRateTicks{0};

// The serial connect after an accepted link blocks the window thread; it gives
// up after this long instead of waiting for the system's own limit (which can
// be minutes when the server drops the connection request), and the link then
// stands without a serial channel.
constexpr int kSerialConnectTimeoutMs = 2500;

// Both receive threads look at the stop flag after every wait of this length.
constexpr long kThreadWaitMicroseconds = 500000;

// Waits up to the thread wait for `fd` to become readable, or until the stop
// event is signalled. 1 readable, 0 not (time out or stop), -1 error.
int waitReadableOrStop(int fd, int stopEvent) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {stopEvent, POLLIN, 0}};
  const int rc = ::poll(fds, 2, static_cast<int>(kThreadWaitMicroseconds / 1000));
  if (rc < 0) return errno == EINTR ? 0 : -1;
  if (fds[0].revents & POLLNVAL) return -1;
  return fds[0].revents != 0 ? 1 : 0;
}

sockaddr_in serverEndpoint(uint32_t address, uint16_t port) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  sin.sin_addr.s_addr = address;
  return sin;
}

// The local address the system uses to reach `server`: a datagram socket
// connected to the server (no packet is sent) reports the source address its
// route picks. This address is reachable from the server, which the first
// address of the host name need not be on a machine with several interfaces.
uint32_t localAddressToward(uint32_t server) {
  link::UdpEndpoint probe;
  if (!probe.Create(0, link::UdpEndpoint::kDatagram)) return 0;
  const sockaddr_in to = serverEndpoint(server, kLinkPort);
  if (::connect(probe.handle(), reinterpret_cast<const sockaddr*>(&to), sizeof(to)) != 0) return 0;
  sockaddr_in local{};
  socklen_t length = sizeof(local);
  if (::getsockname(probe.handle(), reinterpret_cast<sockaddr*>(&local), &length) != 0) return 0;
  return local.sin_addr.s_addr;
}

}  // namespace

VideoServerLink::VideoServerLink(platform::EventLoop& loop, VideoServerLinkOwner& owner)
    : owner_(owner), assembler_(owner) {
  // Wakes both receive threads at once when closing down, so that an unlink
  // does not wait out their half-second receive waits. Without it (creation
  // failed) the threads still see the stop flag after each wait.
  stopEvent_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  window_ = loop.createWindow(*this);
  window_->setTimer(kKeepAliveTimerId, std::chrono::milliseconds(kKeepAlivePeriodMs));
}

VideoServerLink::~VideoServerLink() {
  std::lock_guard lock(work_);
  closeDown();
  window_->killTimer(kKeepAliveTimerId);
  window_.reset();
  if (stopEvent_ != -1) ::close(stopEvent_);
}

void VideoServerLink::ResetSharedRateCounter() {
  gRateTicks.store(0);
}

// ---------------------------------------------------------------------------
// Window messages and timer.

void VideoServerLink::onWindowMessage(uint32_t message, uintptr_t, intptr_t) {
  if (message == kStreamMessage)
    drainStream();
  else if (message == kSerialMessage)
    deliverSerial();
}

void VideoServerLink::onWindowTimer(int timerId) {
  if (timerId == kKeepAliveTimerId) keepAliveTick();
}

// ---------------------------------------------------------------------------
// Sockets and threads.

bool VideoServerLink::openControlSockets() {
  using link::UdpEndpoint;
  if (serialSocket_.handle() == -1) {
    if (!serialSocket_.Create(0, UdpEndpoint::kStream) || !serialSocket_.Bind(0)) return false;
  }
  if (commandSocket_.handle() == -1) {
    if (!commandSocket_.Create(0, UdpEndpoint::kDatagram) || !commandSocket_.Bind(0)) return false;
  }
  if (localPort_ != 0 && replySocket_.handle() == -1) {
    if (!replySocket_.Create(localPort_, UdpEndpoint::kDatagram)) return false;
  }
  return true;
}

bool VideoServerLink::openStreamSide() {
  if (streamSocket_.handle() != -1 || streamPort_ == 0) return false;
  if (!streamSocket_.Create(0, link::UdpEndpoint::kDatagram)) return false;
  int size = static_cast<int>(kStreamReceiveBuffer);
  // The forced form passes the system's ceiling where the process may; the
  // plain form is capped by the ceiling but still succeeds.
  if (::setsockopt(streamSocket_.handle(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size)) != 0 &&
      ::setsockopt(streamSocket_.handle(), SOL_SOCKET, SO_RCVBUF, &size, sizeof(size)) != 0)
    return false;
  if (!streamSocket_.Bind(streamPort_)) return false;

  stop_.store(false);
  streamWakePending_.store(false);
  threadServerAddress_.store(serverAddress_);
  // A failure to start a thread goes unnoticed, as the link then simply
  // receives nothing; std::thread reports it by throwing, which is caught here.
  try {
    streamThread_ = std::thread([this] { streamThreadMain(); });
    serialThread_ = std::thread([this] { serialThreadMain(); });
  } catch (const std::system_error&) {
  }
  return true;
}

void VideoServerLink::closeDown() {
  {
    std::lock_guard lock(stopLock_);
    stop_.store(true);
  }
  stopWake_.notify_all();
  // Taking the queue lock once orders the stop flag before the notify, so a
  // serial thread about to wait for room cannot miss it.
  { std::lock_guard lock(serialLock_); }
  serialSpace_.notify_all();
  const bool running = streamThread_.joinable() || serialThread_.joinable();
  if (running && stopEvent_ != -1) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(stopEvent_, &one, sizeof(one));
  }
  if (streamThread_.joinable()) streamThread_.join();
  if (serialThread_.joinable()) serialThread_.join();
  if (running && stopEvent_ != -1) {
    uint64_t value = 0;
    [[maybe_unused]] const ssize_t n = ::read(stopEvent_, &value, sizeof(value));
  }
  // Sockets close only after both threads have ended.
  streamSocket_.Close();
  serialSocket_.Close();
  commandSocket_.Close();
  replySocket_.Close();
  serialConnected_.store(false);
}

void VideoServerLink::connectSerial() {
  const int fd = serialSocket_.handle();
  if (fd == -1) return;
  const sockaddr_in to = serverEndpoint(serverAddress_, kSerialPort);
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
    serialConnected_.store(true);
  }
  stopWake_.notify_all();
}

void VideoServerLink::streamThreadMain() {
  platform::requestTimeCriticalPriority();
  uint8_t datagram[kStreamDatagramMax];
  const int fd = streamSocket_.handle();
  for (;;) {
    if (waitReadableOrStop(fd, stopEvent_) == 1) {
      sockaddr_in from{};
      socklen_t fromLength = sizeof(from);
      // MSG_TRUNC gives the real length, so a datagram too long for the
      // buffer is recognised and lost whole rather than taken cut short.
      const ssize_t n = ::recvfrom(fd, datagram, sizeof(datagram), MSG_TRUNC,
                                   reinterpret_cast<sockaddr*>(&from), &fromLength);
      if (n >= 1 && static_cast<size_t>(n) <= kStreamDatagramMax &&
          from.sin_addr.s_addr == threadServerAddress_.load() &&
          pool_.put(datagram, static_cast<size_t>(n))) {
        // Any wake-up that keeps the datagrams in order serves: the drain takes
        // the ready list in order, so one queued message covers a whole burst.
        if (!streamWakePending_.exchange(true)) window_->post(kStreamMessage);
      }
    }
    if (stop_.load()) break;
  }
}

void VideoServerLink::serialThreadMain() {
  uint8_t bytes[kSerialReceiveMax];
  for (;;) {
    if (!serialConnected_.load()) {
      // Nothing to read before the channel is connected or after the server
      // closed it: wait for the stop flag instead of spinning on the socket.
      std::unique_lock lock(stopLock_);
      stopWake_.wait_for(lock, std::chrono::microseconds(kThreadWaitMicroseconds),
                         [this] { return stop_.load() || serialConnected_.load(); });
    } else {
      const int ready = waitReadableOrStop(serialSocket_.handle(), stopEvent_);
      if (ready == 1) {
        const ssize_t n = ::recv(serialSocket_.handle(), bytes, sizeof(bytes), 0);
        if (n > 0) {
          std::unique_lock lock(serialLock_);
          // A block not yet delivered is never overwritten: wait for room.
          while (serialCount_ == kSerialQueueBlocks && !stop_.load())
            serialSpace_.wait_for(lock, std::chrono::microseconds(kThreadWaitMicroseconds));
          if (serialCount_ < kSerialQueueBlocks) {
            SerialBlock& block = serialQueue_[(serialHead_ + serialCount_) % kSerialQueueBlocks];
            std::memcpy(block.bytes, bytes, static_cast<size_t>(n));
            block.length = static_cast<int>(n);
            ++serialCount_;
            lock.unlock();
            window_->post(kSerialMessage);
          }
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
          serialConnected_.store(false);
        }
      } else if (ready < 0) {
        serialConnected_.store(false);
      }
    }
    if (stop_.load()) break;
  }
}

// ---------------------------------------------------------------------------
// Exchanges.

bool VideoServerLink::fromServer(const sockaddr_in& source) const {
  return source.sin_addr.s_addr == serverAddress_;
}

bool VideoServerLink::sendToServer(const uint8_t* data, size_t size, uint16_t port) {
  // Send errors are not reported: trouble shows only as missing replies.
  const sockaddr_in to = serverEndpoint(serverAddress_, port);
  return commandSocket_.SendToAddress(data, static_cast<int>(size),
                                      reinterpret_cast<const sockaddr*>(&to),
                                      sizeof(to)) == static_cast<int>(size);
}

bool VideoServerLink::sendLinkRequest(uint16_t avLocalPort) {
  // The host address is found for the current server address on every request
  // (no name look-up is involved, so this is cheap), and kept for hostAddress().
  hostAddress_ = localAddressToward(serverAddress_);
  if (hostAddress_ == 0) return false;  // the exchange then ends as a timeout
  uint8_t request[kLinkRequestSize];
  const size_t n =
      buildLinkRequest(request, sizeof(request), hostAddress_, localPort_, avLocalPort, record_);
  return sendToServer(request, n, kLinkPort);
}

int VideoServerLink::awaitReply(int timeoutMs, uint8_t* reply) {
  if (replySocket_.handle() == -1) return -1;
  using Clock = std::chrono::steady_clock;
  // The time left is measured against one deadline rather than by subtracting
  // whole milliseconds per datagram: datagrams arriving less than a millisecond
  // apart (a stranger flooding the reply port) would otherwise never use up
  // any time, and the wait would hold the window thread for as long as they came.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  long leftUs = static_cast<long>(timeoutMs) * 1000;
  uint8_t buffer[kReplyReceiveSize];
  for (;;) {
    if (replySocket_.Wait(link::UdpEndpoint::kWaitReadable, leftUs) != 1) return -1;
    sockaddr_in from{};
    socklen_t fromLength = sizeof(from);
    const ssize_t n = ::recvfrom(replySocket_.handle(), buffer, sizeof(buffer), MSG_TRUNC,
                                 reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (n < 0) return -1;
    if (!fromServer(from) || isKeepAliveReply(buffer, static_cast<size_t>(n))) {
      // Another source is discarded unread; a keep-alive reply counts wherever
      // it arrives. Either way the wait goes on with the time that is left.
      if (fromServer(from)) missCount_ = 0;
      leftUs = static_cast<long>(
          std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count());
      if (leftUs < 0) return -1;
      continue;
    }
    // Too long for the receive: lost, and the wait ends as if timed out.
    if (static_cast<size_t>(n) > kReplyReceiveSize) return -1;
    std::memcpy(reply, buffer, static_cast<size_t>(n));
    return static_cast<int>(n);
  }
}

// ---------------------------------------------------------------------------
// Link control.

int32_t VideoServerLink::VS_Link() {
  std::lock_guard lock(work_);
  if (linked_.load()) return kLinkAlreadyLinked;
  if (serverAddress_ == 0 || localPort_ == 0 || streamPort_ == 0) return kLinkNotConfigured;
  closeDown();
  if (!openControlSockets()) return kLinkControlSocketsFailed;
  if (!openStreamSide()) return kLinkStreamSideFailed;
  assembler_.reset();
  sendLinkRequest(streamPort_);
  uint8_t reply[kReplyReceiveSize];
  const int n = awaitReply(kExchangeTimeoutMs, reply);
  if (n < 0) return kLinkNoReply;
  if (n != static_cast<int>(kStatusReplySize)) return kLinkWrongReply;
  if (reply[4] != 0) return reply[4];
  missCount_ = 0;
  linked_.store(true);
  connectSerial();
  return kLinkOk;
}

int32_t VideoServerLink::VS_unLink() {
  std::lock_guard lock(work_);
  if (linked_.load()) {
    uint8_t packet[1];
    sendToServer(packet, buildCommand(packet, sizeof(packet), Command::kUnlink), kCommandPort);
  }
  closeDown();
  linked_.store(false);
  return 0;
}

int32_t VideoServerLink::ResetServer() {
  std::lock_guard lock(work_);
  if (serverAddress_ != 0) {
    openControlSockets();
    uint8_t packet[1];
    sendToServer(packet, buildCommand(packet, sizeof(packet), Command::kReset), kCommandPort);
  }
  closeDown();
  linked_.store(false);
  return 0;
}

bool VideoServerLink::ServerReady(bool userMode) {
  std::lock_guard lock(work_);
  if (!userMode) return false;
  if (serverAddress_ == 0 || localPort_ == 0) return false;
  if (!openControlSockets()) return false;
  sendLinkRequest(0);
  uint8_t reply[kReplyReceiveSize];
  const int n = awaitReply(kProbeTimeoutMs, reply);
  return n == static_cast<int>(kStatusReplySize) && (reply[4] == 0 || reply[4] == 255);
}

int32_t VideoServerLink::ConfigurationChange() {
  std::lock_guard lock(work_);
  if (!linked_.load()) return kConfigNotLinked;
  uint8_t packet[1 + kConfigurationRecordSize];
  sendToServer(packet, buildConfigurationCommand(packet, sizeof(packet), record_), kCommandPort);
  uint8_t reply[kReplyReceiveSize];
  const int n = awaitReply(kExchangeTimeoutMs, reply);
  if (n < 0) return kConfigNoReply;
  if (n != static_cast<int>(kConfigurationReplySize) ||
      reply[4] != static_cast<uint8_t>(Command::kConfigure))
    return kConfigWrongReply;
  return static_cast<int8_t>(reply[5]);
}

void VideoServerLink::query() {
  if (!linked_.load()) return;
  uint8_t packet[1];
  sendToServer(packet, buildCommand(packet, sizeof(packet), Command::kQuery), kCommandPort);
  uint8_t reply[kReplyReceiveSize];
  const int n = awaitReply(kExchangeTimeoutMs, reply);
  if (n == static_cast<int>(kQueryReplySize) && reply[4] == static_cast<uint8_t>(Command::kQuery))
    record_ = ConfigurationRecord::read(reply + 5);
}

int32_t VideoServerLink::BitRate() const {
  std::lock_guard lock(work_);
  return static_cast<int32_t>(byteRate_ * 8u);
}

void VideoServerLink::keepAliveTick() {
  std::lock_guard lock(work_);
  if (!linked_.load()) return;
  uint8_t packet[1];
  sendToServer(packet, buildCommand(packet, sizeof(packet), Command::kKeepAlive), kCommandPort);

  // Collect what has arrived without waiting: keep-alive replies reset the
  // miss count; the first other datagram from the server ends the poll.
  uint8_t buffer[kReplyReceiveSize];
  while (replySocket_.Wait(link::UdpEndpoint::kWaitReadable, 0) == 1) {
    sockaddr_in from{};
    socklen_t fromLength = sizeof(from);
    const ssize_t n = ::recvfrom(replySocket_.handle(), buffer, sizeof(buffer), MSG_TRUNC,
                                 reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (n < 0) break;
    if (!fromServer(from)) continue;
    if (!isKeepAliveReply(buffer, static_cast<size_t>(n))) break;
    missCount_ = 0;
  }

  bool serverDown = false;
  if (missCount_ <= kServerDownMisses) ++missCount_;
  if (missCount_ > kServerDownMisses) {
    sendToServer(packet, buildCommand(packet, sizeof(packet), Command::kUnlink), kCommandPort);
    closeDown();
    linked_.store(false);
    serverDown = true;
  }

  if (gRateTicks.load() == 20) {
    byteRate_ = byteCount_;
    byteCount_ = 0;
    const uint32_t now = window_->tickCount();
    const uint32_t elapsedMs = now - lastRateTime_;
    lastRateTime_ = now;
    if (elapsedMs > 500) byteRate_ = static_cast<uint32_t>(byteRate_ / (elapsedMs * 0.001));
    gRateTicks.store(0);
  } else {
    gRateTicks.fetch_add(1);
  }

  if (serverDown) owner_.ServerDown();
}

// ---------------------------------------------------------------------------
// Stream and serial delivery on the window thread.

void VideoServerLink::drainStream() {
  std::lock_guard lock(work_);
  streamWakePending_.store(false);
  for (int buffer = pool_.takeReady(); buffer >= 0; buffer = pool_.takeReady()) {
    byteCount_ += static_cast<uint32_t>(
        assembler_.dispatch(pool_.data(buffer), pool_.length(buffer), record_.enables));
    pool_.release(buffer);
  }
}

void VideoServerLink::deliverSerial() {
  std::lock_guard lock(work_);
  for (;;) {
    {
      std::lock_guard queueLock(serialLock_);
      if (serialCount_ == 0) break;
      const SerialBlock& block = serialQueue_[serialHead_];
      std::memcpy(receivedBlock_, block.bytes, static_cast<size_t>(block.length));
      receivedBlock_[block.length] = 0;
      receivedLength_ = block.length;
      serialHead_ = (serialHead_ + 1) % kSerialQueueBlocks;
      --serialCount_;
    }
    serialSpace_.notify_one();

    if (receiveType_ != 0) {
      owner_.ReceiveRS232String(receivedBlock_, receivedLength_);
      continue;
    }
    constexpr int kRing = static_cast<int>(sizeof(receiveRing_) / sizeof(receiveRing_[0]));
    for (int i = 0; i < receivedLength_; ++i) {
      writeIndex_ = (writeIndex_ + 1) % kRing;
      // With the ring full of unread bytes the oldest unread byte gives way:
      // the ring always holds the newest 2048 bytes, read back in order.
      if (unread_ == kRing)
        readIndex_ = (readIndex_ + 1) % kRing;
      else
        ++unread_;
      receiveRing_[writeIndex_] = static_cast<uint8_t>(receivedBlock_[i]);
    }
    owner_.ReceiveRS232Binary(receivedLength_);
  }
}

// ---------------------------------------------------------------------------
// Settings.

ConfigurationRecord VideoServerLink::configuration() const {
  std::lock_guard lock(work_);
  return record_;
}

ConfigurationRecord VideoServerLink::QueryConfiguration() {
  std::lock_guard lock(work_);
  query();
  return record_;
}

bool VideoServerLink::GetVideoEnable(int channel) {
  if (channel < 0 || channel >= kChannels) return false;
  return QueryConfiguration().videoEnabled(channel);
}

void VideoServerLink::SetVideoEnable(int channel, bool enable) {
  std::lock_guard lock(work_);
  record_.setVideoEnable(channel, enable);
}

bool VideoServerLink::GetAudioEnable(int channel) {
  if (channel < 0 || channel >= kChannels) return false;
  return QueryConfiguration().audioEnabled(channel);
}

void VideoServerLink::SetAudioEnable(int channel, bool enable) {
  std::lock_guard lock(work_);
  record_.setAudioEnable(channel, enable);
}

int32_t VideoServerLink::GetVideoMode() {
  return QueryConfiguration().videoMode();
}
bool VideoServerLink::SetVideoMode(int32_t mode) {
  std::lock_guard lock(work_);
  return record_.setVideoMode(mode);
}

int32_t VideoServerLink::GetMDSense() {
  return QueryConfiguration().motionSensitivity();
}
bool VideoServerLink::SetMDSense(int32_t sensitivity) {
  std::lock_guard lock(work_);
  return record_.setMotionSensitivity(sensitivity);
}

int32_t VideoServerLink::GetVideoFrameRate() {
  return QueryConfiguration().frameRate;
}
bool VideoServerLink::SetVideoFrameRate(int32_t code) {
  std::lock_guard lock(work_);
  return record_.setFrameRate(code);
}

int32_t VideoServerLink::GetVideoQuantization() {
  return QueryConfiguration().quantization;
}
bool VideoServerLink::SetVideoQuantization(int32_t quantization) {
  std::lock_guard lock(work_);
  return record_.setQuantization(quantization);
}

int32_t VideoServerLink::GetVideoIPInterval() {
  return QueryConfiguration().ipInterval;
}
bool VideoServerLink::SetVideoIPInterval(int32_t code) {
  std::lock_guard lock(work_);
  return record_.setIPInterval(code);
}

std::string VideoServerLink::GetIP_Address() const {
  std::lock_guard lock(work_);
  const auto* b = reinterpret_cast<const uint8_t*>(&serverAddress_);
  char text[16];
  std::snprintf(text, sizeof(text), "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
  return text;
}

bool VideoServerLink::SetIP_Address(const char* address) {
  std::lock_guard lock(work_);
  if (linked_.load() || address == nullptr) return false;
  in_addr parsed{};
  if (::inet_pton(AF_INET, address, &parsed) != 1) return false;
  if (parsed.s_addr == 0xFFFFFFFFu) return false;
  serverAddress_ = parsed.s_addr;
  return true;
}

uint16_t VideoServerLink::GetLocalPort() const {
  std::lock_guard lock(work_);
  return localPort_;
}

bool VideoServerLink::SetLocalPort(uint16_t port) {
  std::lock_guard lock(work_);
  if (linked_.load()) return false;
  localPort_ = port;
  return true;
}

uint16_t VideoServerLink::GetAV_LocalPort() const {
  std::lock_guard lock(work_);
  return streamPort_;
}

bool VideoServerLink::SetAV_LocalPort(uint16_t port) {
  std::lock_guard lock(work_);
  if (linked_.load()) return false;
  streamPort_ = port;
  return true;
}

uint32_t VideoServerLink::hostAddress() const {
  std::lock_guard lock(work_);
  return hostAddress_;
}

uint16_t VideoServerLink::mp3Sequence() const {
  std::lock_guard lock(work_);
  return mp3Sequence_;
}

int VideoServerLink::missCount() const {
  std::lock_guard lock(work_);
  return missCount_;
}

// ---------------------------------------------------------------------------
// Serial passthrough and audio out.

int32_t VideoServerLink::GetRS232DataType() const {
  std::lock_guard lock(work_);
  return receiveType_;
}

void VideoServerLink::SetRS232DataType(int32_t type) {
  std::lock_guard lock(work_);
  receiveType_ = type;
}

void VideoServerLink::SetRS232SendBuffer(int16_t index, int16_t data) {
  std::lock_guard lock(work_);
  // An index outside the 2048-byte buffer is ignored: nothing is written.
  if (index < 0 || index >= static_cast<int16_t>(sizeof(sendBuffer_))) return;
  sendBuffer_[index] = static_cast<uint8_t>(data & 0xFF);
}

int32_t VideoServerLink::SendRS232(int32_t length) {
  std::lock_guard lock(work_);
  // Length 0, a negative length or one above 255 sends nothing; a channel that
  // is not connected makes the send fail silently. The result is always 0.
  // The send never blocks: a video server that stops reading its serial channel
  // would otherwise, once the socket's buffers are full, hold the window thread
  // (and with it the keep-alive) for good. What does not fit is dropped, like
  // any other failed send.
  if (length > 0 && length <= static_cast<int32_t>(kSerialSendMax) && serialConnected_.load())
    serialSocket_.Send(sendBuffer_, length, MSG_DONTWAIT);
  return 0;
}

int16_t VideoServerLink::ReadRS232Data() {
  std::lock_guard lock(work_);
  if (unread_ == 0) return -1;
  constexpr int kRing = static_cast<int>(sizeof(receiveRing_) / sizeof(receiveRing_[0]));
  readIndex_ = (readIndex_ + 1) % kRing;
  --unread_;
  return static_cast<int16_t>(receiveRing_[readIndex_]);
}

int32_t VideoServerLink::SendMP3Stream(const uint8_t* data, int32_t size) {
  std::lock_guard lock(work_);
  if (!linked_.load()) return kMp3NotLinked;
  if (size != static_cast<int32_t>(kMp3FrameSize) &&
      size != static_cast<int32_t>(kMp3FrameSize) + 1)
    return kMp3BadSize;
  // A null frame address is refused like a wrong size instead of being read.
  if (data == nullptr) return kMp3BadSize;
  const size_t n = buildMp3FramePacket(mp3Packet_, sizeof(mp3Packet_), mp3Sequence_, data,
                                       static_cast<size_t>(size));
  sendToServer(mp3Packet_, n, kAudioOutPort);
  ++mp3Sequence_;  // 65535 is followed by 0
  return kMp3Sent;
}

}  // namespace stationhub::devicelink
