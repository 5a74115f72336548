#include "link/StreamClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "link/RelayProtocol.h"
#include "platform/MessageBox.h"

namespace stationhub::link {
namespace {

constexpr auto kKeepAlivePeriod = std::chrono::milliseconds(1000);

}  // namespace

StreamClient::StreamClient(platform::EventLoop& loop, FrameConsumer& consumer,
                           StreamClientOwner* owner,
                           std::unique_ptr<platform::RepeatingTimer> timer)
    : consumer_(consumer),
      owner_(owner),
      timer_(timer ? std::move(timer) : std::make_unique<platform::PeriodicTimer>()),
      slots_(new uint8_t[static_cast<size_t>(kSlotCount) * kSlotSize]) {
  for (auto& used : used_) used.store(false, std::memory_order_relaxed);
  queue_.fill(-1);
  // The message is the client's; whether the process goes on is its host's
  // decision, which reads socketCreated().
  socketCreated_ = endpoint_.Create(0, UdpEndpoint::kDatagram, nullptr);
  if (!socketCreated_) platform::showMessageBox("Failed to Create Socket!!");
  window_ = loop.createWindow(*this);
}

StreamClient::~StreamClient() {
  if (running_.load()) Stop();
  endLeftoverThread();
  stopPlayoutTimer();
  endpoint_.Close();
}

void StreamClient::endLeftoverThread() {
  if (running_.load()) return;
  // A receive thread that outlived Stop's wait has its stop signal (from that
  // Stop) and ends as soon as the call that held it up returns.
  receiver_.stopAndJoin();
}

void StreamClient::Start() {
  if (running_.load() || !socketCreated_) return;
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

  resolver_.rearm();
  expectedSource_.store(kNoSource);
  expectingFirst_ = true;
  waitingForKey_ = false;
  currentSlot_ = -1;
  nextIndex_ = 0;
  assembledLength_ = 0;
  {
    std::lock_guard lock(timerMutex_);
    playoutAllowed_ = true;
  }
  DatagramReceiver::Options options;
  options.timeCritical = true;
  // start() returns once the thread runs: the login request is never sent
  // before the receive thread can read the answer.
  const bool started =
      receiveFromCaller_ || receiver_.start(
                                endpoint_.handle(),
                                [this](const uint8_t* packet, int size, const sockaddr_in& from) {
                                  onDatagram(packet, size, from);
                                },
                                std::move(options));
  if (!started) {
    // Without its stop event the thread cannot be made: the run does not
    // start, and the consumer prepared for it is closed again.
    stopPlayoutTimer();
    if (owner_) owner_->closeConsumer();
    return;
  }

  watch_.start(window_->tickCount(), packetsAccepted_.load());

  running_.store(true);
  sendRequest(RelayCommand::kLogin, true);
  window_->setTimer(kKeepAliveTimerId, kKeepAlivePeriod);
  window_->setTimer(kWatchTimerId, kWatchPeriod);
}

void StreamClient::Stop() {
  if (!running_.load()) return;
  running_.store(false);
  watch_.stop();
  window_->killTimer(kKeepAliveTimerId);
  window_->killTimer(kWatchTimerId);
  stopPlayoutTimer();
  sendRequest(RelayCommand::kLogout);

  receiver_.stop();
  // A thread that does not end in time is joined at the next Start, at
  // endLeftoverThread or at destruction; Stop goes on regardless.
  receiver_.joinFor(kThreadEndWait);

  window_->removePosted(kSlotMessage);
  if (owner_) owner_->closeConsumer();
}

void StreamClient::onWindowTimer(int timerId) {
  if (timerId == kKeepAliveTimerId) {
    sendRequest(RelayCommand::kKeepAlive);
  } else if (timerId == kWatchTimerId) {
    onWatchTick();
    if (owner_) owner_->watchTicked();
  }
}

void StreamClient::onWatchTick() {
  if (!running_.load()) return;
  if (watch_.tick(window_->tickCount(), packetsAccepted_.load())) relogin();
}

// The relay forgets a client when it restarts, and a keep-alive never logs a
// client in. The logout goes first: a relay that still holds this socket's
// slot frees it, and the login takes it again, so the stream never comes
// twice. A relay that does not know the socket ignores the logout.
void StreamClient::relogin() {
  sendRequest(RelayCommand::kLogout);
  sendRequest(RelayCommand::kLogin, true);
}

void StreamClient::onWindowMessage(uint32_t message, uintptr_t, intptr_t lParam) {
  if (message == kSlotMessage) OnSlotMessage(static_cast<uintptr_t>(lParam));
}

void StreamClient::OnSlotMessage(uintptr_t index) {
  if (index >= static_cast<uintptr_t>(kSlotCount)) return;
  const int s = static_cast<int>(index);
  if (!used_[s].load(std::memory_order_acquire)) return;
  if (running_.load()) {
    const SlotHead& head = heads_[s];
    const uint8_t* data = slot(s);
    const bool video = head.mediaFlag != 0;
    if (head.kind == SlotHead::Kind::kHeader) {
      const int result = consumer_.PutHeader(video, data, head.length);
      if (owner_) owner_->consumerResult(true, video, result);
    } else {
      const int result =
          consumer_.PutData(video, head.frameNumber, head.keyFlag, data, head.length);
      if (video) watch_.noteVideoFrame(window_->tickCount());
      if (owner_) owner_->consumerResult(false, video, result);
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
  const int size = buildRelayRequest(request, bytes);
  // Resolved at every send; an address that cannot be resolved is reported
  // once per Start and the request goes nowhere.
  char forWhom[48];
  std::snprintf(forWhom, sizeof(forWhom), "station %d, channel %d", station_, channel_);
  const uint32_t address = resolver_.resolve(relayAddress_, "relay address", forWhom);
  if (address == UdpEndpoint::kResolveFailed) return;
  const sockaddr_in to = ipv4Address(address, relayPort_);
  // The stream comes from the relay the login reaches, from its request port;
  // datagrams from anyone else are dropped for the whole run. Published
  // before the login leaves, so that the first answer already passes.
  if (login) expectedSource_.store(packSource(address, to.sin_port));
  endpoint_.SendToAddress(bytes, size, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
}

void StreamClient::onDatagram(const uint8_t* packet, int size, const sockaddr_in& from) {
  if (from.sin_family == AF_INET && isRelaySource(from)) handleDatagram(packet, size);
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
  if (!checkRelayPacket(packet, size, head)) return;
  packetsAccepted_.fetch_add(1, std::memory_order_relaxed);
  switch (static_cast<PacketType>(head.type)) {
    case PacketType::kPacing: {
      uint16_t interval = 0;
      if (parsePacingPacket(packet, size, interval)) restartPlayoutTimer(interval);
      return;
    }
    case PacketType::kHeader: {
      // A header whose size field claims more than the datagram carries would
      // make the consumer read past the received bytes: the parse drops it.
      HeaderPacketView view;
      if (!parseHeaderPacket(packet, size, view)) return;
      SlotHead slotHead;
      slotHead.kind = SlotHead::Kind::kHeader;
      slotHead.mediaFlag = view.mediaFlag;
      slotHead.length = view.size;
      handOver(slotHead, view.header);
      return;
    }
    case PacketType::kData: {
      DataPacketView view;
      if (!parseDataPacket(packet, size, view)) {
        // A video fragment that cannot be read (its payload length claims
        // more than the datagram carries) is a lost fragment: its frame goes.
        // Audio of that kind is dropped alone.
        uint8_t media = kMediaAudio;
        if (packetMediaFlag(packet, size, media) && media != kMediaAudio) loseFrame();
        return;
      }
      if (view.fields.mediaFlag != kMediaAudio) {
        reassemble(view);
        return;
      }
      SlotHead slotHead;
      slotHead.kind = SlotHead::Kind::kData;
      slotHead.mediaFlag = view.fields.mediaFlag;
      slotHead.frameNumber = view.fields.frameNumber;
      slotHead.keyFlag = view.fields.keyFlag;
      slotHead.length = view.payloadLength;
      handOver(slotHead, view.payload);
      return;
    }
  }
}

int StreamClient::takeFreeSlot() const {
  for (int i = 0; i < kSlotCount; ++i) {
    if (!used_[i].load(std::memory_order_acquire)) return i;
  }
  return -1;
}

void StreamClient::handOver(const SlotHead& head, const uint8_t* data) {
  const int s = takeFreeSlot();
  if (s < 0) return;
  heads_[s] = head;
  std::memcpy(slot(s), data, head.length);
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

void StreamClient::reassemble(const DataPacketView& fragment) {
  const DataPacketFields& fields = fragment.fields;
  if (waitingForKey_) {
    if (fields.keyFlag == 0) return;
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

  if (fields.fragmentIndex != nextIndex_) {
    loseFrame();
    return;
  }
  // A frame longer than a slot takes (the relay sends up to 255 fragments of
  // 1004 bytes) is dropped like a lost one: nothing is written past the slot.
  if (assembledLength_ + fragment.payloadLength > static_cast<uint32_t>(kMaxFrameLength)) {
    loseFrame();
    return;
  }
  std::memcpy(slot(currentSlot_) + assembledLength_, fragment.payload, fragment.payloadLength);
  assembledLength_ += fragment.payloadLength;

  if (static_cast<int>(nextIndex_) == static_cast<int>(fields.fragmentCount) - 1) {
    // The frame carries the media flag, frame number and key flag of its last fragment.
    SlotHead& head = heads_[currentSlot_];
    head.kind = SlotHead::Kind::kData;
    head.mediaFlag = fields.mediaFlag;
    head.frameNumber = fields.frameNumber;
    head.keyFlag = fields.keyFlag;
    head.length = assembledLength_;
    expectingFirst_ = true;
    // The queue lock publishes the slot's head and bytes to the playout
    // thread, and the post from there publishes them to the window thread.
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
