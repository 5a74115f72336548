#include "link/StreamClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "link/RelayProtocol.h"
#include "platform/ByteOrder.h"
#include "platform/MessageBox.h"
#include "platform/ThreadPriority.h"

namespace stationhub::link {
namespace {

using platform::readLe16;
using platform::readLe32;
using platform::writeLe16;
using platform::writeLe32;

// Fixed parts of the packets before their variable bytes.
constexpr int kHeaderPacketFixedSize = 8;  // head, media flag, reserved, size
constexpr int kPacingFixedSize = 6;        // head and the interval

constexpr int kOffsetType = 0;
constexpr int kOffsetLength = 2;
constexpr int kOffsetMediaFlag = 4;
constexpr int kOffsetHeaderSize = 6;
constexpr int kOffsetHeaderData = 8;
constexpr int kOffsetFrameNumber = 8;
constexpr int kOffsetFragmentIndex = 12;
constexpr int kOffsetFragmentCount = 13;
constexpr int kOffsetKeyFlag = 14;
constexpr int kOffsetPayloadLength = 16;
constexpr int kOffsetPayload = 20;
constexpr int kOffsetPacingInterval = 4;

constexpr long kReceiveWaitMicroseconds = 100000;
constexpr auto kKeepAlivePeriod = std::chrono::milliseconds(1000);
constexpr auto kThreadEndWait = std::chrono::milliseconds(5000);

}  // namespace

StreamClient::StreamClient(FrameConsumer& consumer, StreamClientOwner* owner,
                           std::unique_ptr<platform::RepeatingTimer> timer)
    : consumer_(consumer),
      owner_(owner),
      timer_(timer ? std::move(timer) : std::make_unique<platform::PeriodicTimer>()),
      slots_(new uint8_t[static_cast<size_t>(kSlotCount) * kSlotSize]) {
  for (auto& used : used_) used.store(false, std::memory_order_relaxed);
  queue_.fill(-1);
  if (!endpoint_.Create(0, UdpEndpoint::kDatagram, nullptr)) {
    platform::showMessageBox("Failed to Create Socket!!");
    std::exit(0);
  }
}

StreamClient::~StreamClient() {
  if (running_.load()) Stop();
  endLeftoverThread();
  stopPlayoutTimer();
  endpoint_.Close();
}

void StreamClient::setWindow(platform::Window* window) {
  if (!running_.load()) endLeftoverThread();
  window_ = window;
}

void StreamClient::endLeftoverThread() {
  // A receive thread that outlived Stop's wait ends within 100 ms of seeing
  // its stop flag (set by that Stop).
  stop_.store(true);
  if (receiveThread_.joinable()) receiveThread_.join();
}

void StreamClient::Start() {
  if (running_.load() || window_ == nullptr) return;
  // A leftover receive thread must be gone before the next one starts, and
  // the slot messages it posted after Stop removed the queued ones must go
  // too: they name slots that this run is about to fill again.
  endLeftoverThread();
  window_->removePosted(kSlotMessage);
  for (auto& used : used_) used.store(false, std::memory_order_relaxed);
  {
    std::lock_guard lock(queueMutex_);
    queue_.fill(-1);
    readIndex_ = 0;
    writeIndex_ = -1;
  }
  if (owner_) owner_->prepareConsumer();

  stop_.store(false);
  threadStarted_.store(false);
  expectedSource_.store(kNoSource);
  {
    std::lock_guard lock(endedMutex_);
    threadEnded_ = false;
  }
  {
    std::lock_guard lock(timerMutex_);
    playoutAllowed_ = true;
  }
  receiveThread_ = std::thread([this] { receiveLoop(); });
  // The login request is never sent before the receive thread runs.
  while (!threadStarted_.load()) std::this_thread::yield();

  running_.store(true);
  sendRequest(RelayCommand::kLogin, true);
  window_->setTimer(kKeepAliveTimerId, kKeepAlivePeriod);
}

void StreamClient::Stop() {
  if (!running_.load()) return;
  running_.store(false);
  window_->killTimer(kKeepAliveTimerId);
  stopPlayoutTimer();
  sendRequest(RelayCommand::kLogout);

  stop_.store(true);
  bool ended;
  {
    std::unique_lock lock(endedMutex_);
    ended = endedChanged_.wait_for(lock, kThreadEndWait, [this] { return threadEnded_; });
  }
  // A thread that did not end in time is joined at the next Start, at the next
  // setWindow or at destruction.
  if (ended && receiveThread_.joinable()) receiveThread_.join();

  window_->removePosted(kSlotMessage);
  if (owner_) owner_->closeConsumer();
}

void StreamClient::OnKeepAliveTick(int timerId) {
  if (timerId == kKeepAliveTimerId) sendRequest(RelayCommand::kKeepAlive);
}

bool StreamClient::onWindowMessage(uint32_t message, uintptr_t, intptr_t lParam) {
  if (message != kSlotMessage) return false;
  OnSlotMessage(static_cast<uintptr_t>(lParam));
  return true;
}

void StreamClient::OnSlotMessage(uintptr_t index) {
  if (index >= static_cast<uintptr_t>(kSlotCount)) return;
  const int s = static_cast<int>(index);
  if (!used_[s].load(std::memory_order_acquire)) return;
  if (running_.load()) {
    const uint8_t* p = slot(s);
    switch (readLe16(p + kOffsetType)) {
      case static_cast<uint16_t>(PacketType::kHeader):
        consumer_.PutHeader(p[kOffsetMediaFlag] != 0, p + kOffsetHeaderData,
                            readLe16(p + kOffsetHeaderSize));
        break;
      case static_cast<uint16_t>(PacketType::kData):
        consumer_.PutData(p[kOffsetMediaFlag] != 0, readLe32(p + kOffsetFrameNumber),
                          p[kOffsetKeyFlag], p + kOffsetPayload,
                          readLe16(p + kOffsetPayloadLength));
        break;
      default:
        break;
    }
  }
  used_[s].store(false, std::memory_order_release);
}

void StreamClient::OnPlayoutTick() {
  const int s = takePlayout();
  if (s != -1) window_->post(kSlotMessage, 0, s);
}

void StreamClient::playoutTick(void* user) {
  static_cast<StreamClient*>(user)->OnPlayoutTick();
}

int StreamClient::slotsInUse() const {
  int n = 0;
  for (const auto& used : used_) n += used.load() ? 1 : 0;
  return n;
}

void StreamClient::sendRequest(RelayCommand command, bool login) {
  // Bytes 4 to 7 carry nothing for these commands; they go out as zero.
  RelayRequest request;
  request.command = static_cast<uint16_t>(command);
  request.station = static_cast<uint8_t>(station_ & 0xFF);
  request.channel = static_cast<uint8_t>(channel_ & 0xFF);
  uint8_t bytes[kRelayRequestSize];
  const int size = BuildRelayRequest(request, bytes);
  // Resolved at every send; a name that cannot be resolved is reported by
  // Resolve() and the request goes nowhere.
  const uint32_t address = UdpEndpoint::Resolve(relayAddress_.c_str());
  if (address == UdpEndpoint::kResolveFailed) return;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(relayPort_);
  to.sin_addr.s_addr = address;
  // The stream comes from the relay the login reaches, from its request port;
  // datagrams from anyone else are dropped for the whole run. Published
  // before the login leaves, so that the first answer already passes.
  if (login) expectedSource_.store(packSource(address, to.sin_port));
  endpoint_.SendToAddress(bytes, size, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
}

void StreamClient::receiveLoop() {
  platform::requestTimeCriticalPriority();
  expectingFirst_ = true;
  waitingForKey_ = false;
  currentSlot_ = -1;
  nextIndex_ = 0;
  assembledLength_ = 0;
  threadStarted_.store(true);

  while (!stop_.load()) {
    if (endpoint_.Wait(UdpEndpoint::kWaitReadable, kReceiveWaitMicroseconds) == 1) {
      // MSG_TRUNC makes recv report a datagram's true size, so one larger
      // than the buffer is recognised and dropped rather than read cut short.
      sockaddr_in from{};
      socklen_t fromLength = sizeof(from);
      const ssize_t n = ::recvfrom(endpoint_.handle(), receiveBuffer_.data(), receiveBuffer_.size(),
                                   MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &fromLength);
      const bool fromRelay =
          fromLength >= sizeof(from) && from.sin_family == AF_INET && isRelaySource(from);
      if (n > 0 && n <= kReceiveBufferSize && fromRelay) {
        handleDatagram(receiveBuffer_.data(), static_cast<int>(n));
      }
      if (n >= 0) datagramsRead_.fetch_add(1);
    }
  }
  {
    std::lock_guard lock(endedMutex_);
    threadEnded_ = true;
  }
  endedChanged_.notify_all();
}

// The stream comes from the relay's request port, at the address the login
// went to. On loopback the address may differ: a relay bound to all addresses
// answers a client on its own host from the loopback address the system picks
// (127.0.0.1 for a login sent to 127.0.1.1, where many systems put the host's
// own name), so any loopback address passes for a relay reached on loopback.
bool StreamClient::isRelaySource(const sockaddr_in& from) const {
  const uint64_t expected = expectedSource_.load();
  if (expected == kNoSource) return false;
  const uint32_t address = static_cast<uint32_t>(expected >> 16);
  const uint16_t port = static_cast<uint16_t>(expected & 0xFFFF);
  if (from.sin_port != port) return false;
  if (from.sin_addr.s_addr == address) return true;
  auto loopback = [](uint32_t networkOrder) { return (ntohl(networkOrder) >> 24) == 127; };
  return loopback(address) && loopback(from.sin_addr.s_addr);
}

void StreamClient::handleDatagram(const uint8_t* packet, int size) {
  // Wrong length (not length + 4) or an unknown type: dropped without a trace.
  PacketHead head;
  if (!CheckRelayPacket(packet, size, head)) return;
  switch (static_cast<PacketType>(head.type)) {
    case PacketType::kPacing:
      if (size < kPacingFixedSize) return;
      restartPlayoutTimer(readLe16(packet + kOffsetPacingInterval));
      return;
    case PacketType::kHeader:
      // A header whose size field claims more than the datagram carries
      // would make the consumer read past the received bytes: dropped.
      if (size < kHeaderPacketFixedSize) return;
      if (readLe16(packet + kOffsetHeaderSize) > size - kHeaderPacketFixedSize) return;
      handOver(packet, size);
      return;
    case PacketType::kData:
      if (size > kOffsetMediaFlag && packet[kOffsetMediaFlag] != kMediaAudio) {
        reassemble(packet, size);
        return;
      }
      // Audio: the same rule for the payload length.
      if (size < kDataPacketHeadSize) return;
      if (readLe16(packet + kOffsetPayloadLength) > size - kDataPacketHeadSize) return;
      handOver(packet, size);
      return;
  }
}

int StreamClient::takeFreeSlot() const {
  for (int i = 0; i < kSlotCount; ++i) {
    if (!used_[i].load(std::memory_order_acquire)) return i;
  }
  return -1;
}

void StreamClient::handOver(const uint8_t* packet, int size) {
  const int s = takeFreeSlot();
  if (s < 0) return;
  std::memcpy(slot(s), packet, static_cast<size_t>(size));
  used_[s].store(true, std::memory_order_release);
  window_->post(kSlotMessage, 0, s);
}

// A video fragment that cannot be used: the partial frame goes, its slot is
// freed and video waits for the next key frame's first fragment.
void StreamClient::loseFrame() {
  if (!expectingFirst_ && currentSlot_ >= 0) {
    used_[currentSlot_].store(false, std::memory_order_release);
  }
  expectingFirst_ = true;
  waitingForKey_ = true;
}

void StreamClient::reassemble(const uint8_t* packet, int size) {
  // A fragment whose payload length claims more than the datagram carries is
  // malformed; treating it as a lost fragment keeps every copy inside the
  // datagram and the slot.
  if (size < kDataPacketHeadSize ||
      readLe16(packet + kOffsetPayloadLength) > size - kDataPacketHeadSize) {
    loseFrame();
    return;
  }
  const uint8_t keyFlag = packet[kOffsetKeyFlag];
  const uint8_t index = packet[kOffsetFragmentIndex];
  const uint8_t count = packet[kOffsetFragmentCount];
  const uint16_t payloadLength = readLe16(packet + kOffsetPayloadLength);

  if (waitingForKey_) {
    if (keyFlag == 0) return;
    waitingForKey_ = false;
  }
  if (expectingFirst_) {
    const int s = takeFreeSlot();
    if (s < 0) return;
    currentSlot_ = s;
    nextIndex_ = 0;
    assembledLength_ = 0;
  }
  used_[currentSlot_].store(true, std::memory_order_relaxed);
  expectingFirst_ = false;

  if (index != nextIndex_) {
    loseFrame();
    return;
  }
  // A frame longer than a slot holds (the relay sends up to 255 fragments of
  // 1004 bytes) is dropped like a lost one: nothing is written past the slot.
  if (assembledLength_ + payloadLength > static_cast<uint32_t>(kMaxFrameLength)) {
    loseFrame();
    return;
  }
  uint8_t* s = slot(currentSlot_);
  std::memcpy(s + kSlotHeadSize + assembledLength_, packet + kOffsetPayload, payloadLength);
  assembledLength_ += payloadLength;

  if (static_cast<int>(nextIndex_) == static_cast<int>(count) - 1) {
    writeLe16(s + kOffsetType, static_cast<uint16_t>(PacketType::kData));
    writeLe16(s + kOffsetLength, static_cast<uint16_t>(assembledLength_ + 16));
    s[kOffsetMediaFlag] = packet[kOffsetMediaFlag];
    writeLe32(s + kOffsetFrameNumber, readLe32(packet + kOffsetFrameNumber));
    s[kOffsetKeyFlag] = keyFlag;
    writeLe16(s + kOffsetPayloadLength, static_cast<uint16_t>(assembledLength_));
    expectingFirst_ = true;
    // The queue lock publishes the slot's bytes to the playout thread, and
    // the post from there publishes them to the window thread.
    pushPlayout(currentSlot_);
  } else {
    ++nextIndex_;
  }
}

void StreamClient::pushPlayout(int s) {
  std::lock_guard lock(queueMutex_);
  writeIndex_ = (writeIndex_ + 1) % kSlotCount;
  queue_[writeIndex_] = s;
}

int StreamClient::takePlayout() {
  std::lock_guard lock(queueMutex_);
  const int32_t v = queue_[readIndex_];
  if (v >= 0 && v < kSlotCount) {
    queue_[readIndex_] = -1;
    readIndex_ = (readIndex_ + 1) % kSlotCount;
    return v;
  }
  return -1;
}

// Every pacing packet restarts the timer, so the last one sets the pace. Our
// timer sleeps to absolute deadlines on the monotonic clock with the kernel's
// own resolution, so there is no resolution to request or withdraw. An
// interval the timer refuses (0 ms) leaves no playout timer running.
void StreamClient::restartPlayoutTimer(uint16_t intervalMs) {
  std::lock_guard lock(timerMutex_);
  if (!playoutAllowed_) return;
  timer_->start(std::chrono::milliseconds(intervalMs), &StreamClient::playoutTick, this);
}

void StreamClient::stopPlayoutTimer() {
  std::lock_guard lock(timerMutex_);
  playoutAllowed_ = false;
  timer_->stop();
}

}  // namespace stationhub::link
