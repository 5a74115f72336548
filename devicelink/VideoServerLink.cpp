#include "devicelink/VideoServerLink.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <cstring>

namespace stationhub::devicelink {

namespace {

// Counts the linked keep-alive ticks of every engine in the process; the engine
// whose tick finds it at 20 recomputes its rate. Only window threads touch it;
// atomic because a process may run more than one window thread (tests do).
std::atomic<int> gRateTicks{0};

// The local address the system uses to reach `server`: a datagram socket
// connected to the server (no packet is sent) reports the source address its
// route picks. This address is reachable from the server, which the first
// address of the host name need not be on a machine with several interfaces.
uint32_t localAddressToward(uint32_t server) {
  link::UdpEndpoint probe;
  if (!probe.Create(0, link::UdpEndpoint::kDatagram)) return 0;
  const sockaddr_in to = link::ipv4Address(server, kLinkPort);
  if (::connect(probe.handle(), reinterpret_cast<const sockaddr*>(&to), sizeof(to)) != 0) return 0;
  sockaddr_in local{};
  socklen_t length = sizeof(local);
  if (::getsockname(probe.handle(), reinterpret_cast<sockaddr*>(&local), &length) != 0) return 0;
  return local.sin_addr.s_addr;
}

}  // namespace

VideoServerLink::VideoServerLink(platform::EventLoop& loop, VideoServerLinkOwner& owner)
    : owner_(owner),
      assembler_(owner),
      stream_([this] { window_->post(kStreamMessage); }),
      serial_([this] { window_->post(kSerialMessage); }) {
  window_ = loop.createWindow(*this);
  window_->setTimer(kKeepAliveTimerId, std::chrono::milliseconds(kKeepAlivePeriodMs));
}

VideoServerLink::~VideoServerLink() {
  std::lock_guard lock(work_);
  closeDown();
  window_->killTimer(kKeepAliveTimerId);
  window_.reset();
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
    serial_.deliver(owner_);
}

void VideoServerLink::onWindowTimer(int timerId) {
  if (timerId == kKeepAliveTimerId) keepAliveTick();
}

// ---------------------------------------------------------------------------
// Sockets and threads.

bool VideoServerLink::openControlSockets() {
  using link::UdpEndpoint;
  if (!serial_.open()) return false;
  if (commandSocket_.handle() == -1) {
    if (!commandSocket_.Create(0, UdpEndpoint::kDatagram) || !commandSocket_.Bind(0)) return false;
  }
  if (localPort_ != 0 && replySocket_.handle() == -1) {
    if (!replySocket_.Create(localPort_, UdpEndpoint::kDatagram)) return false;
  }
  return true;
}

bool VideoServerLink::openStreamSide() {
  if (!stream_.open(streamPort_, serverAddress_)) return false;
  // The serial receive thread starts with the stream side; it sleeps until
  // the channel is connected once the link has been accepted.
  serial_.startReceiver();
  return true;
}

void VideoServerLink::closeDown() {
  stream_.close();
  serial_.close();
  commandSocket_.Close();
  replySocket_.Close();
}

// ---------------------------------------------------------------------------
// Exchanges.

bool VideoServerLink::fromServer(const sockaddr_in& source) const {
  return source.sin_addr.s_addr == serverAddress_;
}

bool VideoServerLink::sendToServer(const uint8_t* data, size_t size, uint16_t port) {
  // Send errors are not reported: trouble shows only as missing replies.
  const sockaddr_in to = link::ipv4Address(serverAddress_, port);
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
  serial_.connect(serverAddress_);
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
  // The window thread never waits for an exchange another thread has with the
  // server (a link request or a configuration command waits up to 2.5 s for
  // its answer, a probe 0.5 s): that would hold up every other station's
  // stream and timers on the same thread. A station that is not linked has
  // nothing to keep alive; a tick that finds the work lock taken is skipped
  // and counts no miss (the exchange under way reads the keep-alive replies
  // it meets).
  if (!linked_.load()) return;
  std::unique_lock lock(work_, std::try_to_lock);
  if (!lock.owns_lock() || !linked_.load()) return;
  uint8_t packet[1];
  sendToServer(packet, buildCommand(packet, sizeof(packet), Command::kKeepAlive), kCommandPort);

  // Collect what has arrived without waiting: keep-alive replies reset the
  // miss count; the first other datagram from the server ends the poll. A
  // non-blocking read is the poll with a wait of 0 s in one call: it ends the
  // loop (EAGAIN) where the zero wait would have found nothing.
  uint8_t buffer[kReplyReceiveSize];
  for (;;) {
    sockaddr_in from{};
    socklen_t fromLength = sizeof(from);
    const ssize_t n =
        ::recvfrom(replySocket_.handle(), buffer, sizeof(buffer), MSG_TRUNC | MSG_DONTWAIT,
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
// Stream delivery on the window thread.

void VideoServerLink::drainStream() {
  std::lock_guard lock(work_);
  byteCount_ += static_cast<uint32_t>(stream_.drain([this](const uint8_t* data, size_t size) {
    return assembler_.dispatch(data, size, record_.enables);
  }));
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
  return serial_.receiveType();
}

void VideoServerLink::SetRS232DataType(int32_t type) {
  serial_.setReceiveType(type);
}

void VideoServerLink::SetRS232SendBuffer(int16_t index, int16_t data) {
  // An index outside the 2048-byte buffer is ignored: nothing is written.
  serial_.setSendByte(index, data);
}

int32_t VideoServerLink::SendRS232(int32_t length) {
  // Nothing is reported: the result is always 0.
  serial_.send(length);
  return 0;
}

int16_t VideoServerLink::ReadRS232Data() {
  return serial_.readByte();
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
