#include "link/StreamClient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "link/UdpEndpoint.h"
#include "platform/ByteOrder.h"
#include "platform/ManualEventLoop.h"
#include "platform/MessageBox.h"
#include "platform/PeriodicTimer.h"
#include "tests/support/DescriptorLimit.h"

namespace stationhub::link {
namespace {

using namespace std::chrono_literals;
using platform::readLe16;
using platform::writeLe16;
using platform::writeLe32;
using Bytes = std::vector<uint8_t>;

constexpr const char* kRelayHost = "127.5.0.1";

struct Call {
  bool header;
  bool video;
  uint32_t frameNumber;
  uint8_t keyFlag;
  Bytes data;
};

// What the owner heard of one consumer call.
struct Result {
  bool header;
  bool video;
  int result;
  bool operator==(const Result&) const = default;
};

struct RecordingConsumer : FrameConsumer, StreamClientOwner {
  std::vector<Call> calls;
  int prepared = 0;
  int closed = 0;
  // What the consumer returns for each call (by the call's index; 0 past the end).
  std::vector<int> returns;
  std::vector<Result> results;
  int answer() const { return calls.size() <= returns.size() ? returns[calls.size() - 1] : 0; }
  int PutHeader(bool video, const uint8_t* data, uint32_t size) override {
    calls.push_back({true, video, 0, 0, Bytes(data, data + size)});
    return answer();
  }
  int PutData(bool video, uint32_t frameNumber, uint8_t keyFlag, const uint8_t* data,
              uint32_t size) override {
    calls.push_back({false, video, frameNumber, keyFlag, Bytes(data, data + size)});
    return answer();
  }
  void prepareConsumer() override { ++prepared; }
  void closeConsumer() override { ++closed; }
  void consumerResult(bool header, bool video, int result) override {
    results.push_back({header, video, result});
  }
  std::vector<uint32_t> videoFrames() const {
    std::vector<uint32_t> v;
    for (const auto& c : calls)
      if (!c.header && c.video) v.push_back(c.frameNumber);
    return v;
  }
};

Bytes headerPacket(bool video, const Bytes& header) {
  Bytes p(8 + header.size());
  writeLe16(p.data(), 1);
  writeLe16(p.data() + 2, static_cast<uint16_t>(p.size() - 4));
  p[4] = video ? 1 : 0;
  writeLe16(p.data() + 6, static_cast<uint16_t>(header.size()));
  std::memcpy(p.data() + 8, header.data(), header.size());
  return p;
}

Bytes dataPacket(uint8_t media, uint32_t frame, uint8_t index, uint8_t count, uint8_t key,
                 const Bytes& payload) {
  Bytes p(20 + payload.size());
  writeLe16(p.data(), 2);
  writeLe16(p.data() + 2, static_cast<uint16_t>(p.size() - 4));
  p[4] = media;
  writeLe32(p.data() + 8, frame);
  p[12] = index;
  p[13] = count;
  p[14] = key;
  writeLe16(p.data() + 16, static_cast<uint16_t>(payload.size()));
  if (!payload.empty()) std::memcpy(p.data() + 20, payload.data(), payload.size());
  return p;
}

Bytes pacingPacket(uint16_t interval) {
  Bytes p(10, 0);
  writeLe16(p.data(), 3);
  writeLe16(p.data() + 2, 6);
  writeLe16(p.data() + 4, interval);
  return p;
}

Bytes filled(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

// A window whose post() can be held up: it stands for a receive thread that
// is stalled past Stop's wait, which goes on regardless.
class GateWindow : public platform::Window {
 public:
  explicit GateWindow(std::unique_ptr<platform::Window> inner) : owned_(std::move(inner)) {}
  void post(uint32_t message, uintptr_t wParam, intptr_t lParam) override {
    std::unique_lock lock(mutex_);
    if (closed_) {
      waiting_ = true;
      changed_.notify_all();
      changed_.wait(lock, [this] { return !closed_; });
      waiting_ = false;
    }
    lock.unlock();
    inner_.post(message, wParam, lParam);
  }
  void removePosted(uint32_t message) override { inner_.removePosted(message); }
  bool setTimer(int id, std::chrono::milliseconds period) override {
    return inner_.setTimer(id, period);
  }
  void killTimer(int id) override { inner_.killTimer(id); }
  uint32_t tickCount() const override { return inner_.tickCount(); }

  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  bool waitUntilHeld() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 3s, [this] { return waiting_; });
  }
  void open() {
    {
      std::lock_guard lock(mutex_);
      closed_ = false;
    }
    changed_.notify_all();
  }

 private:
  std::unique_ptr<platform::Window> owned_;
  platform::Window& inner_ = *owned_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool closed_ = false;
  bool waiting_ = false;
};

// The manual window thread, whose windows are gate windows (open unless a
// test closes the client's).
class GateLoop : public platform::EventLoop {
 public:
  explicit GateLoop(platform::ManualEventLoop& inner) : inner_(inner) {}
  std::unique_ptr<platform::Window> createWindow(platform::WindowHandler& handler) override {
    auto window = std::make_unique<GateWindow>(inner_.createWindow(handler));
    last_ = window.get();
    return window;
  }
  uint32_t tickCount() const override { return inner_.tickCount(); }
  // The window made last.
  GateWindow& window() { return *last_; }

 private:
  platform::ManualEventLoop& inner_;
  GateWindow* last_ = nullptr;
};

// The manual window thread, a fake relay on a loopback socket and a client
// whose playout timer ticks only when the test says. The client's window is
// the only one on the loop.
class StreamClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(relay_.Create(0, UdpEndpoint::kDatagram, nullptr));
    ASSERT_TRUE(relay_.Bind(0, kRelayHost));
    auto timer = std::make_unique<platform::ManualRepeatingTimer>();
    timer_ = timer.get();
    client_ = std::make_unique<StreamClient>(gateLoop_, consumer_, &consumer_, std::move(timer));
    client_->setRelayAddress(kRelayHost);
    client_->setRelayPort(relay_.localPort());
    client_->setStation(0x0102);
    client_->setChannel(3);
  }
  void TearDown() override { client_.reset(); }

  // Reads one request the relay got; empty when none came within the wait.
  Bytes relayReceive(std::chrono::milliseconds wait = 2000ms) {
    if (relay_.Wait(UdpEndpoint::kWaitReadable, static_cast<long>(wait.count()) * 1000) != 1)
      return {};
    Bytes b(2048);
    socklen_t len = sizeof(clientAddress_);
    const ssize_t n = ::recvfrom(relay_.handle(), b.data(), b.size(), 0,
                                 reinterpret_cast<sockaddr*>(&clientAddress_), &len);
    if (n < 0) return {};
    b.resize(static_cast<size_t>(n));
    return b;
  }

  // Starts the client and reads its login, which tells the relay where to send.
  void startAndLogin() {
    client_->Start();
    const Bytes login = relayReceive();
    ASSERT_EQ(login.size(), 8u);
    ASSERT_EQ(readLe16(login.data()), 1);
  }

  // Sends packets to the client and waits until its receive thread has read
  // them all; in batches small enough for the socket's receive buffer.
  void send(const std::vector<Bytes>& packets) {
    size_t inBatch = 0;
    for (const auto& p : packets) {
      ASSERT_EQ(relay_.SendToAddress(p.data(), static_cast<int>(p.size()),
                                     reinterpret_cast<const sockaddr*>(&clientAddress_),
                                     sizeof(clientAddress_)),
                static_cast<int>(p.size()));
      ++sent_;
      if (++inBatch == 32) {
        waitUntilRead();
        inBatch = 0;
      }
    }
    waitUntilRead();
  }
  void waitUntilRead() {
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (client_->datagramsRead() < sent_ && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    ASSERT_EQ(client_->datagramsRead(), sent_);
  }

  // One playout tick and the window thread's handling of what it posted.
  void tick() {
    ASSERT_TRUE(timer_->fire());
    loop_.pump();
  }

  std::vector<Bytes> frame(uint32_t number, uint8_t key, const std::vector<size_t>& sizes) {
    std::vector<Bytes> out;
    for (size_t i = 0; i < sizes.size(); ++i)
      out.push_back(dataPacket(1, number, static_cast<uint8_t>(i),
                               static_cast<uint8_t>(sizes.size()), key,
                               filled(sizes[i], static_cast<uint8_t>(number + i))));
    return out;
  }

  platform::ManualEventLoop loop_;
  GateLoop gateLoop_{loop_};
  RecordingConsumer consumer_;
  platform::ManualRepeatingTimer* timer_ = nullptr;
  std::unique_ptr<StreamClient> client_;
  UdpEndpoint relay_;
  sockaddr_in clientAddress_{};
  uint64_t sent_ = 0;
};

TEST_F(StreamClientTest, RequestsCarryCommandAndLowBytesOfStationAndChannel) {
  client_->Stop();  // without Start: nothing
  client_->Start();
  client_->Start();  // already running: no second login
  EXPECT_EQ(consumer_.prepared, 1);
  const Bytes login = relayReceive();
  EXPECT_EQ(login, (Bytes{1, 0, 0x02, 3, 0, 0, 0, 0}));
  ASSERT_TRUE(loop_.isTimerSet(StreamClient::kKeepAliveTimerId));
  EXPECT_EQ(loop_.timerPeriod(StreamClient::kKeepAliveTimerId), 1000ms);
  loop_.advance(1000ms);
  EXPECT_EQ(relayReceive(), (Bytes{2, 0, 0x02, 3, 0, 0, 0, 0}));
  // The address, station and channel are read at each send.
  client_->setStation(5);
  ASSERT_TRUE(loop_.fireTimer(StreamClient::kKeepAliveTimerId));
  EXPECT_EQ(relayReceive(), (Bytes{2, 0, 5, 3, 0, 0, 0, 0}));
  client_->Stop();
  EXPECT_EQ(relayReceive(), (Bytes{3, 0, 5, 3, 0, 0, 0, 0}));
  EXPECT_FALSE(loop_.isTimerSet(StreamClient::kKeepAliveTimerId));
  EXPECT_EQ(consumer_.closed, 1);
  client_->Stop();
  EXPECT_TRUE(relayReceive(200ms).empty());  // no second logout, no second login earlier
  EXPECT_EQ(consumer_.closed, 1);
}

TEST_F(StreamClientTest, DropsEveryDatagramThatFailsTheChecks) {
  startAndLogin();
  Bytes wrongLength = headerPacket(true, {0x60, 0x01, 0x20, 0x01, 0x01});
  writeLe16(wrongLength.data() + 2, 8);
  Bytes wrongType = headerPacket(true, {1, 2, 3, 4, 5});
  writeLe16(wrongType.data(), 4);
  Bytes headerTooBig = headerPacket(false, {1, 2, 3});
  writeLe16(headerTooBig.data() + 6, 4);  // claims one byte more than carried
  Bytes audioTooBig = dataPacket(0, 7, 0, 1, 0, filled(10, 1));
  writeLe16(audioTooBig.data() + 16, 11);
  Bytes oversized = dataPacket(0, 8, 0, 1, 0, filled(1005, 1));  // 1025 bytes
  const Bytes shortHead = {1, 0};
  send({wrongLength, wrongType, headerTooBig, audioTooBig, oversized, shortHead});
  // A well-formed packet from another sender than the relay is dropped too.
  UdpEndpoint stranger;
  ASSERT_TRUE(stranger.Create(0, UdpEndpoint::kDatagram, nullptr));
  ASSERT_TRUE(stranger.Bind(0, "127.5.0.9"));
  const Bytes audio = dataPacket(0, 1, 0, 1, 0, filled(8, 3));
  ASSERT_EQ(stranger.SendToAddress(audio.data(), static_cast<int>(audio.size()),
                                   reinterpret_cast<const sockaddr*>(&clientAddress_),
                                   sizeof(clientAddress_)),
            static_cast<int>(audio.size()));
  ++sent_;
  waitUntilRead();
  loop_.pump();
  EXPECT_TRUE(consumer_.calls.empty());
  EXPECT_EQ(client_->slotsInUse(), 0);

  // The 13-byte video header with its length field 9 is handed over at once.
  const Bytes good = headerPacket(true, {0x60, 0x01, 0x20, 0x01, 0x01});
  ASSERT_EQ(good.size(), 13u);
  // Size and payload-length fields that name fewer bytes than carried are
  // taken as they stand: the consumer gets the bytes they name.
  Bytes headerShortField = headerPacket(false, {1, 2, 3, 4, 5, 6, 7, 8, 9});
  writeLe16(headerShortField.data() + 6, 4);
  Bytes audioShortField = dataPacket(0, 10, 0, 1, 0, filled(10, 4));
  writeLe16(audioShortField.data() + 16, 6);
  send({good, dataPacket(0, 9, 0, 1, 0, filled(1004, 2)),  // the largest audio frame fits
        headerShortField, audioShortField});
  loop_.pump();
  ASSERT_EQ(consumer_.calls.size(), 4u);
  EXPECT_TRUE(consumer_.calls[0].header);
  EXPECT_TRUE(consumer_.calls[0].video);
  EXPECT_EQ(consumer_.calls[0].data, (Bytes{0x60, 0x01, 0x20, 0x01, 0x01}));
  EXPECT_FALSE(consumer_.calls[1].video);
  EXPECT_EQ(consumer_.calls[1].frameNumber, 9u);
  EXPECT_EQ(consumer_.calls[1].data, filled(1004, 2));
  EXPECT_TRUE(consumer_.calls[2].header);
  EXPECT_FALSE(consumer_.calls[2].video);
  EXPECT_EQ(consumer_.calls[2].data, (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(consumer_.calls[3].frameNumber, 10u);
  const Bytes audioBytes = filled(10, 4);
  EXPECT_EQ(consumer_.calls[3].data, Bytes(audioBytes.begin(), audioBytes.begin() + 6));
  EXPECT_EQ(client_->slotsInUse(), 0);
}

TEST_F(StreamClientTest, ThreeFragmentFrameIsDeliveredOnceAtTheNextTickWithAudioBetween) {
  startAndLogin();
  send({pacingPacket(40)});
  ASSERT_TRUE(timer_->running());
  EXPECT_EQ(timer_->period(), 40ms);
  auto fragments = frame(77, 0, {1004, 1004, 300});
  fragments[2][14] = 1;                    // only the last fragment's key flag counts
  writeLe32(fragments[2].data() + 8, 78);  // and its frame number
  send({fragments[0], dataPacket(0, 5, 0, 1, 0, filled(20, 9)), fragments[1], fragments[2]});
  loop_.pump();
  ASSERT_EQ(consumer_.calls.size(), 1u);  // the audio, at once
  EXPECT_FALSE(consumer_.calls[0].video);
  EXPECT_EQ(consumer_.calls[0].data, filled(20, 9));

  tick();
  ASSERT_EQ(consumer_.calls.size(), 2u);
  const Call& v = consumer_.calls[1];
  EXPECT_TRUE(v.video);
  EXPECT_FALSE(v.header);
  EXPECT_EQ(v.frameNumber, 78u);
  EXPECT_EQ(v.keyFlag, 1);
  Bytes expected = filled(1004, 77);
  const Bytes f1 = filled(1004, 78), f2 = filled(300, 79);
  expected.insert(expected.end(), f1.begin(), f1.end());
  expected.insert(expected.end(), f2.begin(), f2.end());
  EXPECT_EQ(v.data, expected);
  tick();
  EXPECT_EQ(consumer_.calls.size(), 2u);  // delivered once
  EXPECT_EQ(client_->slotsInUse(), 0);
}

// Sequences of video frames and what reaches the consumer. Each frame is
// (number, key flag, fragment indexes sent (none listed: all in order),
// fragment count, fragment size).
struct SentFrame {
  uint32_t number;
  uint8_t key;
  std::vector<uint8_t> indexes;
  uint8_t count;
  size_t fragmentSize;
};
struct ReassemblyCase {
  const char* name;
  std::vector<SentFrame> frames;
  std::vector<uint32_t> delivered;
};

class ReassemblyTest : public StreamClientTest,
                       public ::testing::WithParamInterface<ReassemblyCase> {};

TEST_P(ReassemblyTest, DeliversOnlyWholeFramesAndWaitsForAKeyAfterALoss) {
  startAndLogin();
  send({pacingPacket(40)});
  std::vector<Bytes> packets;
  for (const auto& f : GetParam().frames) {
    std::vector<uint8_t> indexes = f.indexes;
    if (indexes.empty())  // every fragment, in order
      for (int i = 0; i < f.count; ++i) indexes.push_back(static_cast<uint8_t>(i));
    for (uint8_t i : indexes)
      packets.push_back(dataPacket(1, f.number, i, f.count, f.key, filled(f.fragmentSize, i)));
  }
  send(packets);
  for (int i = 0; i < 8; ++i) tick();
  EXPECT_EQ(consumer_.videoFrames(), GetParam().delivered);
  EXPECT_EQ(client_->slotsInUse(), 0);  // a lost frame's slot is freed
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReassemblyTest,
    ::testing::Values(
        ReassemblyCase{"LostMiddleFragment",
                       {{1, 1, {0, 2}, 3, 100},
                        {2, 0, {0, 1, 2}, 3, 100},
                        {3, 1, {0, 1}, 2, 100},
                        {4, 0, {0}, 1, 100}},
                       {3, 4}},
        ReassemblyCase{
            "FirstPacketNotFragmentZero", {{1, 1, {1, 2}, 3, 100}, {2, 1, {0}, 1, 10}}, {2}},
        ReassemblyCase{"DuplicatedFragment",
                       {{1, 1, {0, 0, 1}, 2, 100}, {2, 0, {0}, 1, 10}, {3, 1, {0}, 1, 10}},
                       {3}},
        // 66 fragments of 1004 bytes are 66,264 bytes, more than a slot holds;
        // 65 of them (65,260 bytes) fit.
        ReassemblyCase{"FrameLongerThanASlot",
                       {{1, 1, {}, 66, 1004}, {2, 1, {}, 65, 1004}, {3, 0, {0}, 1, 10}},
                       {2, 3}}),
    [](const auto& info) { return std::string(info.param.name); });

// A fragment whose payload length claims more than its datagram carries is
// not copied: its frame is lost like one with a missing fragment.
TEST_F(StreamClientTest, VideoFragmentClaimingMoreThanItCarriesLosesItsFrame) {
  startAndLogin();
  send({pacingPacket(40)});
  auto bad = frame(1, 1, {1004, 10});
  writeLe16(bad[1].data() + 16, 11);
  send({bad[0], bad[1], frame(2, 0, {10})[0], frame(3, 1, {10})[0]});
  for (int i = 0; i < 4; ++i) tick();
  EXPECT_EQ(consumer_.videoFrames(), (std::vector<uint32_t>{3}));
  EXPECT_EQ(client_->slotsInUse(), 0);
}

TEST_F(StreamClientTest, FramesWaitForThePacingPacketThenLeaveOnePerTickOldestFirst) {
  startAndLogin();
  send({frame(1, 1, {500})[0], frame(2, 0, {500})[0], frame(3, 0, {500})[0]});
  loop_.pump();
  EXPECT_FALSE(timer_->running());
  EXPECT_FALSE(timer_->fire());
  EXPECT_TRUE(consumer_.calls.empty());
  EXPECT_EQ(client_->slotsInUse(), 3);  // held while queued

  send({headerPacket(true, {0x60, 0x01, 0x20, 0x01, 0x01}), pacingPacket(40)});
  loop_.pump();  // the header comes at once, without a tick
  ASSERT_EQ(consumer_.calls.size(), 1u);
  EXPECT_EQ(timer_->period(), 40ms);
  tick();
  EXPECT_EQ(consumer_.videoFrames(), (std::vector<uint32_t>{1}));

  // A second pacing packet replaces the period; the queue is kept.
  send({pacingPacket(80)});
  EXPECT_EQ(timer_->period(), 80ms);
  EXPECT_TRUE(timer_->running());
  tick();
  tick();
  tick();
  EXPECT_EQ(consumer_.videoFrames(), (std::vector<uint32_t>{1, 2, 3}));

  // A pacing interval the timer refuses leaves no playout timer.
  send({pacingPacket(0)});
  EXPECT_FALSE(timer_->running());
}

// What the consumer returns reaches the owner, call by call: a sink that
// cannot write its file returns 2, and the program must learn of it.
TEST_F(StreamClientTest, TheOwnerHearsWhatTheConsumerReturnedForEachCall) {
  consumer_.returns = {0, 2, 0, 3, 2};
  startAndLogin();
  send({headerPacket(true, {0x60, 0x01, 0x20, 0x01, 0x01}), frame(1, 1, {500})[0],
        dataPacket(0, 1, 0, 1, 0, filled(8, 1)), frame(2, 0, {500})[0], frame(3, 0, {500})[0],
        pacingPacket(40)});
  loop_.pump();
  for (int i = 0; i < 3; ++i) tick();
  ASSERT_EQ(consumer_.calls.size(), 5u);
  EXPECT_EQ(consumer_.results, (std::vector<Result>{{true, true, 0},
                                                    {false, false, 2},
                                                    {false, true, 0},
                                                    {false, true, 3},
                                                    {false, true, 2}}));
}

TEST_F(StreamClientTest, WithAllSlotsInUseHeadersAndAudioAreDroppedUntilSlotsAreFreed) {
  startAndLogin();
  // 256 complete video frames hold every slot while no pacing packet has come.
  std::vector<Bytes> frames;
  for (uint32_t n = 0; n < 256; ++n) frames.push_back(frame(n, 1, {16})[0]);
  send(frames);
  EXPECT_EQ(client_->slotsInUse(), 256);
  send({headerPacket(false, {1, 2, 3, 4, 5, 6, 7, 8, 9}), dataPacket(0, 1, 0, 1, 0, {1}),
        frame(999, 1, {16})[0]});
  loop_.pump();
  EXPECT_TRUE(consumer_.calls.empty());

  send({pacingPacket(40)});
  tick();
  ASSERT_EQ(consumer_.videoFrames(), (std::vector<uint32_t>{0}));
  EXPECT_EQ(client_->slotsInUse(), 255);
  send({dataPacket(0, 2, 0, 1, 0, {7})});
  loop_.pump();
  ASSERT_EQ(consumer_.calls.size(), 2u);
  EXPECT_FALSE(consumer_.calls[1].video);
  EXPECT_EQ(consumer_.calls[1].frameNumber, 2u);
}

TEST_F(StreamClientTest, StopRemovesQueuedSlotMessagesAndEndsThePlayoutTimer) {
  startAndLogin();
  send({pacingPacket(40), dataPacket(0, 1, 0, 1, 0, {1}), dataPacket(0, 2, 0, 1, 0, {2})});
  ASSERT_EQ(loop_.pendingMessages(), 2u);
  client_->Stop();
  EXPECT_FALSE(timer_->running());
  EXPECT_EQ(loop_.pendingMessages(), 0u);
  EXPECT_EQ(readLe16(relayReceive().data()), 3);  // logout
  loop_.pump();
  EXPECT_TRUE(consumer_.calls.empty());
  // Undelivered slots keep their flags after Stop; a slot message that comes
  // now only frees its slot.
  EXPECT_EQ(client_->slotsInUse(), 2);
  client_->OnSlotMessage(0);
  EXPECT_TRUE(consumer_.calls.empty());
  EXPECT_EQ(client_->slotsInUse(), 1);
  // The next Start clears every slot and the queue and logs in again.
  client_->Start();
  EXPECT_EQ(client_->slotsInUse(), 0);
  EXPECT_EQ(readLe16(relayReceive().data()), 1);
  EXPECT_EQ(consumer_.prepared, 2);
}

// A relay bound to all addresses answers a login sent to one loopback address
// (127.0.1.1, the host's own name on many systems) from another (127.0.0.1).
// Its stream must pass; a sender on another port must not.
TEST_F(StreamClientTest, ARelayReachedOnLoopbackMayAnswerFromAnotherLoopbackAddress) {
  UdpEndpoint loginSide;
  ASSERT_TRUE(loginSide.Create(0, UdpEndpoint::kDatagram, nullptr));
  ASSERT_TRUE(loginSide.Bind(0, "127.8.0.3"));
  client_->setRelayAddress("127.8.0.3");
  client_->setRelayPort(loginSide.localPort());
  client_->Start();
  ASSERT_EQ(loginSide.Wait(UdpEndpoint::kWaitReadable, 2000000), 1);
  uint8_t login[16];
  socklen_t len = sizeof(clientAddress_);
  ASSERT_EQ(::recvfrom(loginSide.handle(), login, sizeof(login), 0,
                       reinterpret_cast<sockaddr*>(&clientAddress_), &len),
            8);

  UdpEndpoint answerSide, otherPort;
  ASSERT_TRUE(answerSide.Create(0, UdpEndpoint::kDatagram, nullptr));
  ASSERT_TRUE(answerSide.Bind(loginSide.localPort(), "127.8.0.4"));
  ASSERT_TRUE(otherPort.Create(0, UdpEndpoint::kDatagram, nullptr));
  ASSERT_TRUE(otherPort.Bind(0, "127.8.0.4"));
  const Bytes first = dataPacket(0, 1, 0, 1, 0, filled(8, 1));
  const Bytes second = dataPacket(0, 2, 0, 1, 0, filled(8, 2));
  for (auto [from, packet] : {std::pair{&otherPort, &first}, std::pair{&answerSide, &second}}) {
    ASSERT_EQ(from->SendToAddress(packet->data(), static_cast<int>(packet->size()),
                                  reinterpret_cast<const sockaddr*>(&clientAddress_),
                                  sizeof(clientAddress_)),
              static_cast<int>(packet->size()));
    ++sent_;
  }
  waitUntilRead();
  loop_.pump();
  ASSERT_EQ(consumer_.calls.size(), 1u);
  EXPECT_EQ(consumer_.calls[0].frameNumber, 2u);
}

// A receive thread stalled past Stop's 5000 ms wait posts its slot message
// after Stop has removed the queued ones. The next Start must drop it: by then
// the slot is being filled again, and delivering it would hand the consumer a
// half-assembled frame under a stale head and free a slot still in use.
TEST_F(StreamClientTest, SlotMessageOfAThreadThatOutlivedStopIsNotDeliveredAfterRestart) {
  GateWindow& gate = gateLoop_.window();
  startAndLogin();
  gate.close();
  const Bytes audio = dataPacket(0, 1, 0, 1, 0, filled(30, 5));
  ASSERT_EQ(relay_.SendToAddress(audio.data(), static_cast<int>(audio.size()),
                                 reinterpret_cast<const sockaddr*>(&clientAddress_),
                                 sizeof(clientAddress_)),
            static_cast<int>(audio.size()));
  ASSERT_TRUE(gate.waitUntilHeld());
  client_->Stop();  // waits 5000 ms for the stalled thread, then goes on
  EXPECT_FALSE(client_->running());
  EXPECT_EQ(readLe16(relayReceive().data()), 3);
  EXPECT_EQ(consumer_.closed, 1);
  gate.open();  // the stalled post goes through now

  startAndLogin();
  ++sent_;  // counts the audio packet the first thread read
  // Fragment 0 of a two-fragment frame takes slot 0 again.
  send({dataPacket(1, 2, 0, 2, 1, filled(500, 1))});
  loop_.pump();
  EXPECT_TRUE(consumer_.calls.empty());
  EXPECT_EQ(client_->slotsInUse(), 1);  // still the frame's, being assembled
  send({pacingPacket(40), dataPacket(1, 2, 1, 2, 1, filled(500, 2))});
  tick();
  EXPECT_EQ(consumer_.videoFrames(), (std::vector<uint32_t>{2}));
  client_->Stop();
}

// Commands of the requests the relay got, reading until none comes for a while.
std::vector<int> commandsOf(const std::vector<Bytes>& requests) {
  std::vector<int> commands;
  for (const Bytes& r : requests) commands.push_back(r.size() == 8 ? readLe16(r.data()) : -1);
  return commands;
}

// An address that does not resolve shows one message per Start, naming it;
// the keep-alives and the watch go on without a message.
TEST_F(StreamClientTest, AnUnresolvableRelayAddressIsReportedOncePerStart) {
  platform::ScopedMessageCapture messages;
  client_->setRelayAddress("");
  client_->Start();
  ASSERT_TRUE(client_->running());
  ASSERT_EQ(messages.count(), 1u);
  // The box has the endpoint's text; the cause goes to standard error.
  EXPECT_EQ(messages.messages()[0].rfind("Error (", 0), 0u) << messages.messages()[0];
  EXPECT_TRUE(messages.messages()[0].ends_with("): gethostbyname()")) << messages.messages()[0];
  EXPECT_EQ(client_->relayAddressProblem(), "no relay address is set for station " +
                                                std::to_string(client_->station()) + ", channel " +
                                                std::to_string(client_->channel()));
  EXPECT_FALSE(client_->relayAddressResolved());
  loop_.advance(12000ms);  // keep-alives, and the re-login after 10 s, all unresolved
  EXPECT_EQ(messages.count(), 1u);
  EXPECT_EQ(client_->relogins(), 1);
  EXPECT_TRUE(relayReceive(100ms).empty());

  // Corrected while running: the next keep-alive goes out, without a message.
  client_->setRelayAddress(kRelayHost);
  loop_.advance(1000ms);
  EXPECT_EQ(commandsOf({relayReceive()}), (std::vector<int>{2}));
  EXPECT_TRUE(client_->relayAddressResolved());
  client_->setRelayAddress("");
  loop_.advance(3000ms);
  EXPECT_EQ(messages.count(), 1u);

  // The next run reports again, once.
  client_->Stop();
  EXPECT_EQ(messages.count(), 1u);
  client_->Start();
  loop_.advance(3000ms);
  EXPECT_EQ(messages.count(), 2u);
  client_->Stop();
}

// Nothing from the relay for 10 s: a logout, then a login, from the same
// socket; again 20 s later while nothing comes (the interval doubles), 10 s
// after the last packet once packets came, and not while they come.
TEST_F(StreamClientTest, LogsOutAndInAgainAfterTenSecondsWithoutAPacket) {
  startAndLogin();
  auto requests = [this] {
    std::vector<Bytes> got;
    for (Bytes b = relayReceive(100ms); !b.empty(); b = relayReceive(100ms)) got.push_back(b);
    return commandsOf(got);
  };
  loop_.advance(9500ms);
  EXPECT_EQ(requests(), std::vector<int>(9, 2));  // keep-alives only
  loop_.advance(500ms);  // 10 s: the keep-alive and the watch fall due together
  std::vector<int> at10 = requests();
  std::erase(at10, 2);
  EXPECT_EQ(at10, (std::vector<int>{3, 1}));
  EXPECT_EQ(client_->relogins(), 1);
  EXPECT_EQ(client_->signal(), StreamClient::Signal::kConnecting);

  // A packet now (10 s) is seen at the watch tick of 10.5 s: the next
  // re-login is due 10 s after that, not 10 s after the last one.
  send({dataPacket(0, 1, 0, 1, 0, filled(8, 1))});
  loop_.advance(10000ms);
  EXPECT_EQ(requests(), std::vector<int>(10, 2));
  loop_.advance(500ms);
  EXPECT_EQ(requests(), (std::vector<int>{3, 1}));
  loop_.advance(10000ms);  // 30.5 s: still silent, the next one waits 20 s
  EXPECT_EQ(requests(), std::vector<int>(10, 2));
  loop_.advance(10000ms);  // 40.5 s: and again
  std::vector<int> at40 = requests();
  std::erase(at40, 2);
  EXPECT_EQ(at40, (std::vector<int>{3, 1}));
  EXPECT_EQ(client_->relogins(), 3);

  // Packets every second keep it from happening.
  for (int i = 0; i < 15; ++i) {
    send({dataPacket(0, static_cast<uint32_t>(10 + i), 0, 1, 0, filled(8, 2))});
    loop_.advance(1000ms);
  }
  std::vector<int> during = requests();
  EXPECT_EQ(std::count(during.begin(), during.end(), 1), 0);
  EXPECT_EQ(client_->relogins(), 3);
  client_->Stop();
  EXPECT_EQ(requests(), (std::vector<int>{3}));
  EXPECT_FALSE(loop_.isTimerSet(StreamClient::kWatchTimerId));
}

// The stream's signal: connecting until the first video frame, live while
// frames come, no signal 2 s after the last one, live again with the next.
TEST_F(StreamClientTest, SignalGoesStaleTwoSecondsAfterTheLastFrameAndLiveWithTheNext) {
  EXPECT_EQ(client_->signal(), StreamClient::Signal::kStopped);
  startAndLogin();
  EXPECT_EQ(client_->signal(), StreamClient::Signal::kConnecting);
  send({pacingPacket(100), dataPacket(0, 1, 0, 1, 0, filled(8, 1))});  // audio is no picture
  loop_.advance(3000ms);
  EXPECT_EQ(client_->signal(), StreamClient::Signal::kConnecting);

  // Ten frames a second for three seconds.
  const auto before = std::chrono::system_clock::now();
  for (uint32_t n = 0; n < 30; ++n) {
    send(frame(n, n == 0, {100}));
    tick();
    loop_.advance(100ms);
  }
  EXPECT_EQ(client_->signal(), StreamClient::Signal::kLive);
  EXPECT_EQ(client_->videoFramesDelivered(), 30u);
  EXPECT_NEAR(client_->frameRate(), 10.0, 1.0);
  EXPECT_GE(client_->lastFrameTime(), before);

  loop_.advance(1500ms);  // 1.6 s after the last frame
  EXPECT_EQ(client_->signal(), StreamClient::Signal::kLive);
  loop_.advance(500ms);
  EXPECT_EQ(client_->signal(), StreamClient::Signal::kNoSignal);
  EXPECT_EQ(client_->frameRate(), 0.0);

  send(frame(30, 0, {100}));
  tick();
  EXPECT_EQ(client_->signal(), StreamClient::Signal::kLive);
  client_->Stop();
  EXPECT_EQ(client_->signal(), StreamClient::Signal::kStopped);
}

using stationhub::testing::DescriptorLimit;

// A socket that cannot be created ends nothing: the client shows the message,
// says so through socketCreated(), and its Start and Stop do nothing.
TEST(StreamClientSocketTest, ASocketThatCannotBeCreatedIsReportedAndStartDoesNothing) {
  platform::ManualEventLoop loop;
  RecordingConsumer consumer;
  platform::ScopedMessageCapture messages;
  std::unique_ptr<StreamClient> client;
  {
    DescriptorLimit limit;
    client = std::make_unique<StreamClient>(loop, consumer, &consumer,
                                            std::make_unique<platform::ManualRepeatingTimer>());
  }
  EXPECT_FALSE(client->socketCreated());
  EXPECT_EQ(messages.messages(), (std::vector<std::string>{"Failed to Create Socket!!"}));

  client->setRelayAddress(kRelayHost);
  client->Start();
  EXPECT_FALSE(client->running());
  EXPECT_EQ(consumer.prepared, 0);
  EXPECT_FALSE(loop.isTimerSet(StreamClient::kKeepAliveTimerId));
  client->Stop();
  EXPECT_EQ(consumer.closed, 0);
  client.reset();

  // With descriptors to spare the socket is there.
  StreamClient working(loop, consumer, &consumer,
                       std::make_unique<platform::ManualRepeatingTimer>());
  EXPECT_TRUE(working.socketCreated());
  EXPECT_EQ(messages.count(), 1u);
}

}  // namespace
}  // namespace stationhub::link
