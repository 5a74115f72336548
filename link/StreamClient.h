#pragma once

#include <netinet/in.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "link/DatagramReceiver.h"
#include "link/FrameConsumer.h"
#include "link/RelayProtocol.h"
#include "link/StreamWatch.h"
#include "link/UdpEndpoint.h"
#include "platform/EventLoop.h"
#include "platform/PeriodicTimer.h"

namespace stationhub::link {

// What the client's owner does around a run: prepare its frame consumer at
// Start (before the receive thread exists) and close it at the end of Stop;
// hear each watch tick (twice a second, see StreamWatch) after the client
// has handled it; and hear what the consumer returned for each header and
// frame just handed to it (0 success, other codes the consumer's own: a sink
// that cannot write its file says so there). All on the window thread.
class StreamClientOwner {
 public:
  virtual ~StreamClientOwner() = default;
  virtual void prepareConsumer() {}
  virtual void closeConsumer() {}
  virtual void watchTicked() {}
  virtual void consumerResult(bool /*header*/, bool /*video*/, int /*result*/) {}
};

// The receiving side of the relay protocol for one relay, station and channel:
// login, keep-alive every second and logout from the window thread; a receive
// thread that checks packets, hands headers and audio over at once and
// reassembles video frames into 256 slots allocated once; a playout queue
// released one frame per tick of a periodic timer whose period the relay's
// pacing packet sets; every slot reaches the window thread by the slot message.
//
// The client makes its own window on the event loop it is given and handles
// its messages and timers there; the owner routes nothing.
//
// Beside the relay protocol's own behaviour a StreamWatch follows the stream
// on a second timer of that window (signal, frame rate, and when to log in
// again):
// - after kReloginAfter without any packet from the relay it sends a logout
//   and then a new login from the same socket, and again at doubling
//   intervals (at most a minute) until packets come. The logout first frees the slot the relay may
//   still hold for this socket, so the client is never served twice; a relay that restarted (or
//   started after the client) learns the login and sends the headers, which rebuild the display;
// - a relay address that cannot be resolved is reported once per Start,
//   naming the address; the keep-alives go on silently.
class StreamClient : private platform::WindowHandler {
 public:
  // The client's own window: the slot message and its two timers.
  static constexpr uint32_t kSlotMessage = 1123;
  static constexpr int kKeepAliveTimerId = 1;
  static constexpr int kWatchTimerId = 11;
  static constexpr std::chrono::milliseconds kWatchPeriod = StreamWatch::kPeriod;
  static constexpr std::chrono::milliseconds kStaleAfter = StreamWatch::kStaleAfter;
  static constexpr std::chrono::milliseconds kReloginAfter = StreamWatch::kReloginAfter;

  using Signal = StreamWatch::Signal;

  static constexpr int kSlotCount = 256;
  static constexpr int kSlotSize = 65535;
  // The largest reassembled frame a slot takes: a data packet's 20-byte head
  // short of the slot, the limit every client of the relay keeps (the relay
  // sends frames of up to 255 fragments; a longer one is lost like a frame
  // with a missing fragment).
  static constexpr int kMaxFrameLength = kSlotSize - kDataPacketHeadSize;
  static constexpr int kReceiveBufferSize = kMaxDatagram;
  // How long Stop waits for the receive thread to end before it goes on.
  static constexpr std::chrono::milliseconds kThreadEndWait{5000};

  // Creates the endpoint's socket. When that fails the client shows "Failed to
  // Create Socket!!", socketCreated() is false and Start does nothing; what
  // becomes of the process is its host's decision (the client programs end
  // with exit code 0). The client's window is made on `loop`, whose thread
  // is the window thread of every call below. `timer` is the playout timer
  // (a PeriodicTimer unless a test passes its own).
  StreamClient(platform::EventLoop& loop, FrameConsumer& consumer,
               StreamClientOwner* owner = nullptr,
               std::unique_ptr<platform::RepeatingTimer> timer = nullptr);
  // Stops a running stream (the logout goes out) and ends a receive thread
  // that outlived Stop's wait before the window goes, so that nothing posts
  // to a window that is gone.
  ~StreamClient() override;
  StreamClient(const StreamClient&) = delete;
  StreamClient& operator=(const StreamClient&) = delete;

  // The client's window (tests fire its timers by it).
  const platform::Window& window() const { return *window_; }

  // Read at every send, on the window thread.
  void setRelayAddress(std::string address) { relayAddress_ = std::move(address); }
  const std::string& relayAddress() const { return relayAddress_; }
  void setRelayPort(uint16_t port) { relayPort_ = port; }
  uint16_t relayPort() const { return relayPort_; }
  void setStation(int16_t station) { station_ = station; }
  int16_t station() const { return station_; }
  void setChannel(int16_t channel) { channel_ = channel; }
  int16_t channel() const { return channel_; }

  // False when the socket could not be created at construction.
  bool socketCreated() const { return socketCreated_; }

  // Start does nothing while running or without a socket.
  void Start();
  void Stop();
  // Ends a receive thread that outlived Stop's wait, now; nothing while
  // running. An owner that goes away calls it after Stop.
  void endLeftoverThread();
  bool running() const { return running_.load(); }

  // The slot message's work, on the window thread (fuzzing and tests may
  // call it directly).
  void OnSlotMessage(uintptr_t slot);

  // The stream as the window thread sees it (window thread only).
  Signal signal() const { return watch_.signal(); }
  // Wall-clock time of the last video frame delivered in this run.
  std::chrono::system_clock::time_point lastFrameTime() const { return watch_.lastFrameTime(); }
  // Video frames per second delivered over the last two seconds or so.
  double frameRate() const { return watch_.frameRate(); }
  uint64_t videoFramesDelivered() const { return watch_.videoFrames(); }
  // Logins sent again in this run because nothing came from the relay.
  int relogins() const { return watch_.relogins(); }
  // False while the relay address does not resolve (after the last send).
  bool relayAddressResolved() const { return resolver_.lastResolved(); }
  // The cause written on standard error when the relay's address last failed.
  const std::string& relayAddressProblem() const { return resolver_.lastCause(); }

  // Playout timer thread.
  void OnPlayoutTick();

  // For feeding the client without its socket (fuzzing): from now on Start
  // starts no receive thread, and the caller hands each datagram to
  // receiveDatagram() itself, on one thread at a time, with the address it
  // came from. Call while stopped.
  void receiveFromCaller() { receiveFromCaller_ = true; }
  void receiveDatagram(const uint8_t* packet, int size, const sockaddr_in& from) {
    onDatagram(packet, size, from);
  }

  // The port the relay sends the stream to (0 before the first send).
  uint16_t localPort() const { return endpoint_.localPort(); }
  bool playoutTimerRunning() const { return timer_->running(); }
  int slotsInUse() const;
  // Datagrams the receive thread has read and handled so far (whatever became
  // of them); lets an observer know when the thread has caught up.
  uint64_t datagramsRead() const { return receiver_.datagramsRead(); }

 private:
  // What a slot holds, kept beside it: a stream header, or the payload of an
  // audio packet or of a whole reassembled video frame. The bytes start at
  // offset 0 of the slot; `length` of them count.
  struct SlotHead {
    enum class Kind : uint8_t { kHeader, kData };
    Kind kind = Kind::kData;
    uint8_t mediaFlag = 0;
    uint8_t keyFlag = 0;
    uint32_t frameNumber = 0;
    uint32_t length = 0;
  };

  void onWindowMessage(uint32_t message, uintptr_t wParam, intptr_t lParam) override;
  void onWindowTimer(int timerId) override;
  void onWatchTick();

  // Sends one request to the relay at the address and port configured now; a
  // login also records them as the only accepted source of the stream.
  void sendRequest(RelayCommand command, bool login = false);
  // A logout and a new login, from the watch.
  void relogin();
  static constexpr uint64_t kNoSource = ~uint64_t{0};
  static uint64_t packSource(uint32_t address, uint16_t port) {
    return (static_cast<uint64_t>(address) << 16) | port;
  }
  // Receive thread.
  void onDatagram(const uint8_t* packet, int size, const sockaddr_in& from);
  bool isRelaySource(const sockaddr_in& from) const;
  void handleDatagram(const uint8_t* packet, int size);
  void handOver(const SlotHead& head, const uint8_t* data);
  void reassemble(const DataPacketView& fragment);
  void loseFrame();
  int takeFreeSlot() const;
  void restartPlayoutTimer(uint16_t intervalMs);
  void stopPlayoutTimer();
  void pushPlayout(int slot);
  int takePlayout();
  uint8_t* slot(int index) { return slots_.get() + static_cast<size_t>(index) * kSlotSize; }
  static void playoutTick(void* user);

  FrameConsumer& consumer_;
  StreamClientOwner* owner_;
  std::unique_ptr<platform::RepeatingTimer> timer_;
  UdpEndpoint endpoint_;
  bool socketCreated_ = false;

  // Window thread only.
  std::string relayAddress_;
  uint16_t relayPort_ = kDefaultRelayPort;
  int16_t station_ = 0;
  int16_t channel_ = 0;

  // Set and cleared on the window thread; read by the others.
  std::atomic<bool> running_{false};
  bool receiveFromCaller_ = false;

  // Window thread only.
  AddressResolver resolver_;
  StreamWatch watch_;
  // Relay packets that passed the checks, counted by the receive thread.
  std::atomic<uint64_t> packetsAccepted_{0};

  // 256 slots of 65,535 bytes in one block, allocated with the client, and
  // what each holds. A slot's head and bytes are written by the receive
  // thread before the slot is posted or queued, and read by the window thread
  // when its message comes.
  std::unique_ptr<uint8_t[]> slots_;
  std::array<SlotHead, kSlotCount> heads_{};
  // Set by the receive thread when it takes a slot, cleared by the window
  // thread when it has handled the slot (or by the receive thread for the
  // frame it is assembling). Release/acquire pairs make the slot's bytes
  // visible along with the flag.
  std::array<std::atomic<bool>, kSlotCount> used_{};

  // Guarded by queueMutex_.
  std::mutex queueMutex_;
  std::array<int32_t, kSlotCount> queue_{};
  int32_t readIndex_ = 0;
  int32_t writeIndex_ = -1;

  // Guarded by timerMutex_: the receive thread restarts the playout timer,
  // the window thread stops it. Clearing playoutAllowed_ in Stop keeps a
  // pacing packet read after Stop from starting a timer nobody would end.
  std::mutex timerMutex_;
  bool playoutAllowed_ = false;

  // Reassembly state: receive thread only, reset by Start before the thread starts.
  bool expectingFirst_ = true;
  bool waitingForKey_ = false;
  int currentSlot_ = -1;
  uint8_t nextIndex_ = 0;
  uint32_t assembledLength_ = 0;

  // The relay's address and request port (network order) as the login went
  // out: written by Start before the login, read by the receive thread.
  std::atomic<uint64_t> expectedSource_{kNoSource};

  // The receive thread at time-critical priority, with its 1024-byte buffer
  // allocated once; datagrams larger than that are dropped whole. Last, so
  // that it ends before anything its handler touches goes.
  DatagramReceiver receiver_{kReceiveBufferSize};

  // The client's window, made in the constructor; the destructor ends the
  // receive thread and the playout timer before it goes.
  std::unique_ptr<platform::Window> window_;
};

}  // namespace stationhub::link
