#include <gtest/gtest.h>

#include "tests/relay/RelayFixture.h"

namespace stationhub::relay::testing {
namespace {

using RequestListenerTest = RelayFixture;

constexpr int kLogin = 1, kKeepAlive = 2, kLogout = 3, kAudioOut = 4;

// The log message after "YYYY/MM/DD HH/MM/SS ".
std::string message(const std::string& line) {
  return line.size() > 20 ? line.substr(20) : "";
}

int slotsInUse(RelayServer& relay, int station, int channel) {
  int n = 0;
  for (int i = 0; i < kSlotsPerChannel; ++i) n += relay.table().snapshot(station, channel, i).inUse;
  return n;
}

TEST_F(RequestListenerTest, MalformedRequestsChangeNothing) {
  startRelay();
  auto c = client();
  const std::vector<std::vector<uint8_t>> wires = {
      {1, 0, 0, 0, 0, 0, 0},        // 7 bytes
      {1, 0, 0, 0, 0, 0, 0, 0, 0},  // 9 bytes
      {1, 0, 16, 0, 0, 0, 0, 0},    // station 16
      {1, 0, 0, 4, 0, 0, 0, 0},     // channel 4
      {0, 0, 0, 0, 0, 0, 0, 0},     // command 0
      {5, 0, 0, 0, 0, 0, 0, 0},     // command 5
      {4, 0, 16, 0, 1, 2, 3, 4},    // audio-out for station 16
  };
  for (const auto& w : wires) c->sendRaw(w.data(), static_cast<int>(w.size()));
  ASSERT_TRUE(listenerRead(wires.size()));
  for (int s = 0; s < kStations; ++s)
    for (int ch = 0; ch < kChannels; ++ch) EXPECT_EQ(slotsInUse(*relay_, s, ch), 0);
  EXPECT_EQ(relay_->uplinkPeers().get(0).address.sin_family, 0);
  for (const auto& line : logLines()) EXPECT_EQ(line.find("Req:"), std::string::npos) << line;
  // Only the start line is in the log.
  EXPECT_EQ(logLines().size(), 1u);
}

TEST_F(RequestListenerTest, EleventhLoginGetsNoSlotAndLogsIndexTen) {
  startRelay();
  std::vector<std::unique_ptr<TestClient>> clients;
  for (int i = 0; i < 11; ++i) {
    clients.push_back(client());
    clients.back()->request(kLogin, 1, 2);
    ASSERT_TRUE(listenerRead(i + 1));
  }
  for (int i = 0; i < kSlotsPerChannel; ++i) {
    const ClientSlot slot = relay_->table().snapshot(1, 2, i);
    EXPECT_EQ(slot.inUse, 1);
    EXPECT_EQ(slot.countdown, 5);
    EXPECT_EQ(ntohs(slot.address.sin_port), clients[i]->port());
    // The address the login arrived at, which the slot's packets leave from.
    EXPECT_EQ(link::addressText(slot.localAddress.s_addr), kRelayIp);
  }
  const auto lines = logLines();
  ASSERT_EQ(lines.size(), 12u);
  for (int i = 0; i < 11; ++i) {
    char expected[160];
    std::snprintf(expected, sizeof(expected),
                  "+---------------LOGIN : Station_ID:1 Channel_ID:2 Index:%d from IP:127.1.0.1, "
                  "port:%d",
                  i, clients[i]->port());
    EXPECT_EQ(message(lines[i + 1]), expected);
  }
  // The eleventh client is told nothing and receives nothing.
  relay_->onHeadStreamReady(1, 2, true, reinterpret_cast<const uint8_t*>("\1\2\3\4\5"), 5);
  EXPECT_TRUE(clients[10]->receive(100000).empty());
  EXPECT_EQ(clients[0]->receive().size(), 13u);
}

TEST_F(RequestListenerTest, KeepAliveFromAnotherPortDoesNotRefreshAndSlotExpiresAfterFifthTick) {
  startRelay();
  auto owner = client();
  auto sameHost = client();  // same address, another source port
  owner->request(kLogin, 0, 0);
  sameHost->request(kKeepAlive, 0, 0);  // a keep-alive never logs a client in
  ASSERT_TRUE(listenerRead(2));
  EXPECT_EQ(slotsInUse(*relay_, 0, 0), 1);
  expiryTicks(2);
  sameHost->request(kKeepAlive, 0, 0);
  ASSERT_TRUE(listenerRead(3));
  expiryTicks(2);
  EXPECT_EQ(relay_->table().snapshot(0, 0, 0).inUse, 1) << "freed before the fifth tick";
  expiryTicks(1);
  EXPECT_EQ(relay_->table().snapshot(0, 0, 0).inUse, 0) << "the fifth tick frees the slot";
}

TEST_F(RequestListenerTest, TwoClientsOnOneHostAreEachRefreshedByTheirOwnKeepAlives) {
  startRelay();
  auto a = client();
  auto b = client();
  a->request(kLogin, 0, 1);
  b->request(kLogin, 0, 1);
  ASSERT_TRUE(listenerRead(2));
  for (int round = 0; round < 3; ++round) {
    expiryTicks(4);
    b->request(kKeepAlive, 0, 1);
    ASSERT_TRUE(listenerRead(3 + round));
  }
  // a last refreshed 12 ticks ago, b just now.
  const ClientSlot first = relay_->table().snapshot(0, 1, 0);
  const ClientSlot second = relay_->table().snapshot(0, 1, 1);
  EXPECT_EQ(first.inUse, 0);
  EXPECT_EQ(second.inUse, 1);
  EXPECT_EQ(ntohs(second.address.sin_port), b->port());
  EXPECT_EQ(second.countdown, 5);
}

TEST_F(RequestListenerTest, DoubleLoginThenLogoutFreesFirstSlotAndSecondExpires) {
  startRelay();
  auto c = client();
  c->request(kLogin, 3, 0);
  c->request(kLogin, 3, 0);
  ASSERT_TRUE(listenerRead(2));
  EXPECT_EQ(slotsInUse(*relay_, 3, 0), 2);
  // Every packet goes to both slots.
  relay_->onDataStreamReady(3, 0, false, 7, false, reinterpret_cast<const uint8_t*>("ab"), 2);
  EXPECT_EQ(c->receive().size(), 22u);
  EXPECT_EQ(c->receive().size(), 22u);

  c->request(kLogout, 3, 0);
  ASSERT_TRUE(listenerRead(3));
  EXPECT_EQ(relay_->table().snapshot(3, 0, 0).inUse, 0);
  EXPECT_EQ(relay_->table().snapshot(3, 0, 1).inUse, 1);
  // Keep-alives go to the first match, the freed slot; the second runs down.
  for (int i = 0; i < 5; ++i) {
    c->request(kKeepAlive, 3, 0);
    ASSERT_TRUE(listenerRead(4 + i));
    expiryTicks(1);
  }
  EXPECT_EQ(slotsInUse(*relay_, 3, 0), 0);
  const auto lines = logLines();
  ASSERT_GE(lines.size(), 4u);
  char expected[160];
  std::snprintf(expected, sizeof(expected),
                "+---------------LOGOUT Req: Station_ID:3 Channel_ID:0 Index:0 from IP:127.1.0.1, "
                "port:%d",
                c->port());
  EXPECT_EQ(message(lines[3]), expected);
}

TEST_F(RequestListenerTest, LogoutWithoutSlotLogsIndexTen) {
  startRelay();
  auto c = client();
  c->request(kLogout, 5, 3);
  ASSERT_TRUE(listenerRead(1));
  const auto lines = logLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("LOGOUT Req: Station_ID:5 Channel_ID:3 Index:10 from IP:127.1.0.1"),
            std::string::npos)
      << lines[1];
}

TEST_F(RequestListenerTest, LoginForStationTwelveTakesASlotAndReceivesNothing) {
  startRelay();
  auto c = client();
  c->request(kLogin, 12, 0);
  ASSERT_TRUE(listenerRead(1));
  EXPECT_EQ(relay_->table().snapshot(12, 0, 0).inUse, 1);
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(loop_.fireTimer(kDrainTimer));
  EXPECT_TRUE(c->receive(100000).empty());
}

TEST_F(RequestListenerTest, DrainTimerRunsOnlyWhilePacketsWait) {
  startRelay();
  ASSERT_TRUE(loop_.isTimerSet(kDrainTimer));
  auto c = client();
  c->request(kLogin, 0, 1);
  ASSERT_TRUE(listenerRead(1));
  // A second of ticks that find every ring empty stops the timer.
  for (int i = 0; i < kDrainIdleTicks - 1; ++i) ASSERT_TRUE(loop_.fireTimer(kDrainTimer));
  EXPECT_TRUE(loop_.isTimerSet(kDrainTimer));
  ASSERT_TRUE(loop_.fireTimer(kDrainTimer));
  EXPECT_FALSE(loop_.isTimerSet(kDrainTimer));

  // Audio leaves at once and needs no tick.
  const std::vector<uint8_t> audio(50, 3);
  relay_->onDataStreamReady(0, 1, false, 7, true, audio.data(), 50);
  EXPECT_EQ(c->receive().size(), 70u);
  EXPECT_FALSE(loop_.isTimerSet(kDrainTimer));

  // A video frame starts it again; its fragments leave by the drain rule.
  const std::vector<uint8_t> frame(3000, 4);
  relay_->onDataStreamReady(0, 1, true, 8, true, frame.data(), 3000);
  ASSERT_TRUE(loop_.isTimerSet(kDrainTimer));
  EXPECT_EQ(loop_.timerPeriod(kDrainTimer), std::chrono::milliseconds(10));
  for (size_t size : {1024u, 1024u, 1012u}) {
    ASSERT_TRUE(loop_.fireTimer(kDrainTimer));
    EXPECT_EQ(c->receive().size(), size);
  }
  EXPECT_TRUE(c->receive(0).empty());
  // A frame within the second of grace finds the timer still running.
  for (int i = 0; i < kDrainIdleTicks / 2; ++i) ASSERT_TRUE(loop_.fireTimer(kDrainTimer));
  relay_->onDataStreamReady(0, 1, true, 9, true, frame.data(), 1000);
  for (int i = 0; i < kDrainIdleTicks - 1; ++i) ASSERT_TRUE(loop_.fireTimer(kDrainTimer));
  EXPECT_EQ(c->receive().size(), 1020u);
  EXPECT_TRUE(loop_.isTimerSet(kDrainTimer));
  ASSERT_TRUE(loop_.fireTimer(kDrainTimer));
  EXPECT_FALSE(loop_.isTimerSet(kDrainTimer));
}

TEST_F(RequestListenerTest, AudioOutFromAnotherHostReplacesTheUplinkPeerAtOnce) {
  startRelay();
  auto first = client("127.1.0.2");
  auto second = client("127.1.0.3");
  const uint8_t tokenA[4] = {1, 2, 3, 4};
  const uint8_t tokenB[4] = {5, 6, 7, 8};
  first->request(kAudioOut, 2, 0, tokenA);
  ASSERT_TRUE(listenerRead(1));
  UplinkPeer peer = relay_->uplinkPeers().get(2);
  EXPECT_EQ(peer.address.sin_addr.s_addr, first->addressOf().sin_addr.s_addr);
  EXPECT_EQ(std::vector<uint8_t>(peer.token, peer.token + 4),
            std::vector<uint8_t>(tokenA, tokenA + 4));

  second->request(kAudioOut, 2, 0, tokenB);
  ASSERT_TRUE(listenerRead(2));
  peer = relay_->uplinkPeers().get(2);
  EXPECT_EQ(peer.address.sin_addr.s_addr, second->addressOf().sin_addr.s_addr);
  EXPECT_EQ(ntohs(peer.address.sin_port), second->port());
  EXPECT_EQ(std::vector<uint8_t>(peer.token, peer.token + 4),
            std::vector<uint8_t>(tokenB, tokenB + 4));

  const auto lines = logLines();
  ASSERT_EQ(lines.size(), 3u);
  char expected[128];
  std::snprintf(expected, sizeof(expected),
                "+---------------AudioOut Req: Station_ID:2 from IP:127.1.0.3, port:%d",
                second->port());
  EXPECT_EQ(message(lines[2]), expected);
  // The client table is not touched.
  EXPECT_EQ(slotsInUse(*relay_, 2, 0), 0);
}

TEST_F(RequestListenerTest, LoginReusesExpiredSlotWithFreshHeaderFlags) {
  startRelay();
  auto old = client();
  old->request(kLogin, 1, 1);
  ASSERT_TRUE(listenerRead(1));
  const uint8_t video[5] = {1, 2, 3, 4, 5};
  relay_->onHeadStreamReady(1, 1, true, video, 5);
  EXPECT_EQ(relay_->table().snapshot(1, 1, 0).videoHeaderSent, 1);
  EXPECT_EQ(relay_->table().snapshot(1, 1, 0).audioHeaderSent, 0);
  expiryTicks(5);
  ASSERT_EQ(relay_->table().snapshot(1, 1, 0).inUse, 0);

  auto fresh = client();
  fresh->request(kLogin, 1, 1);
  ASSERT_TRUE(listenerRead(2));
  ClientSlot slot = relay_->table().snapshot(1, 1, 0);
  EXPECT_EQ(slot.inUse, 1);
  EXPECT_EQ(ntohs(slot.address.sin_port), fresh->port());
  EXPECT_EQ(slot.videoHeaderSent, 1);  // sent at this login
  EXPECT_EQ(slot.audioHeaderSent, 0);
  // The new client got the video header and the pacing packet at its login...
  EXPECT_EQ(fresh->receive().size(), 13u);
  EXPECT_EQ(fresh->receive().size(), 10u);
  // ...and gets the audio header when it arrives.
  const uint8_t audio[9] = {9, 9, 9, 9, 9, 9, 9, 9, 9};
  relay_->onHeadStreamReady(1, 1, false, audio, 9);
  EXPECT_EQ(fresh->receive().size(), 17u);
  EXPECT_EQ(relay_->table().snapshot(1, 1, 0).audioHeaderSent, 1);
}

// A login is carried out a whole login pause after it was read, on the login
// timer, which runs only while logins wait; the client gets its headers
// then, no sooner. A logout behind its own waiting login keeps its place.
TEST_F(RequestListenerTest, LoginsWaitOneWholePauseOnTheLoginTimerAndLogoutsKeepTheirOrder) {
  startRelay();
  EXPECT_FALSE(loop_.isTimerSet(kLoginTimer));
  const uint8_t video[5] = {1, 2, 3, 4, 5};
  relay_->onHeadStreamReady(0, 2, true, video, 5);
  auto c = client();
  c->request(kLogin, 0, 2);
  ASSERT_TRUE(waitFor([&] { return relay_->listener().datagramsRead() >= 1; }));
  loop_.pump();
  ASSERT_TRUE(loop_.isTimerSet(kLoginTimer));
  EXPECT_EQ(loop_.timerPeriod(kLoginTimer), std::chrono::milliseconds(10));
  EXPECT_EQ(slotsInUse(*relay_, 0, 2), 0);
  EXPECT_TRUE(c->receive(20000).empty()) << "headers before the pause";

  // A second login read after the timer started waits for the next tick.
  auto late = client();
  late->request(kLogin, 0, 2);
  ASSERT_TRUE(waitFor([&] { return relay_->listener().datagramsRead() >= 2; }));
  ASSERT_TRUE(loop_.fireTimer(kLoginTimer));
  EXPECT_EQ(relay_->table().snapshot(0, 2, 0).inUse, 1);
  EXPECT_EQ(c->receive().size(), 13u);
  EXPECT_EQ(c->receive().size(), 10u);
  EXPECT_EQ(slotsInUse(*relay_, 0, 2), 1);
  EXPECT_TRUE(late->receive(20000).empty());
  ASSERT_TRUE(loop_.fireTimer(kLoginTimer));
  EXPECT_EQ(slotsInUse(*relay_, 0, 2), 2);
  EXPECT_EQ(late->receive().size(), 13u);
  // Nothing waits any more: the timer stops until the next login.
  EXPECT_FALSE(loop_.isTimerSet(kLoginTimer));

  // Login and logout read within one pause: the login first, then the logout.
  auto brief = client();
  brief->request(kLogin, 3, 3);
  brief->request(kLogout, 3, 3);
  ASSERT_TRUE(waitFor([&] { return relay_->listener().datagramsRead() >= 4; }));
  EXPECT_EQ(relay_->listener().loginsWaiting(), 2);
  carryOutLogins();
  EXPECT_EQ(slotsInUse(*relay_, 3, 3), 0);
  const auto lines = logLines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_NE(lines[3].find("LOGIN : Station_ID:3 Channel_ID:3 Index:0"), std::string::npos);
  EXPECT_NE(lines[4].find("LOGOUT Req: Station_ID:3 Channel_ID:3 Index:0"), std::string::npos);
}

// A flood of logins from one address: beyond its bound the logins are
// ignored and counted, while a client already in keeps being refreshed.
TEST_F(RequestListenerTest, LoginsBeyondTheSourceBoundAreIgnoredAndCounted) {
  startRelay();
  auto viewer = client();
  viewer->request(kLogin, 0, 0);
  ASSERT_TRUE(listenerRead(1));
  const int floodLogins = 3 * LoginRateBound::kLoginsPerSecond;
  auto flooder = client("127.1.0.9");
  for (int i = 0; i < floodLogins; ++i) flooder->request(kLogin, 0, 0);
  viewer->request(kKeepAlive, 0, 0);
  ASSERT_TRUE(listenerRead(2 + static_cast<uint64_t>(floodLogins)));
  // One second or, when the flood straddled the turn of one, two seconds' worth got in.
  const uint64_t ignored = relay_->listener().loginsIgnored();
  EXPECT_GE(ignored, static_cast<uint64_t>(floodLogins - 2 * LoginRateBound::kLoginsPerSecond));
  EXPECT_LE(ignored, static_cast<uint64_t>(floodLogins - LoginRateBound::kLoginsPerSecond));
  EXPECT_EQ(relay_->stats().clients(0, 0).loginsIgnored.get(), ignored);
  // Nine slots are left; the flood's other logins found the table full.
  EXPECT_EQ(slotsInUse(*relay_, 0, 0), kSlotsPerChannel);
  EXPECT_EQ(relay_->table().snapshot(0, 0, 0).countdown, kCountdownStart);
  EXPECT_EQ(relay_->listener().loginsWaiting(), 0);
}

TEST(LoginRateBoundTest, EachAddressHasItsBoundPerSecondAndFurtherAddressesShareOne) {
  LoginRateBound bound;
  const int perSecond = LoginRateBound::kLoginsPerSecond;
  auto admitted = [&](uint32_t address, int64_t second, int tries) {
    int n = 0;
    for (int i = 0; i < tries; ++i) n += bound.admit(address, second) ? 1 : 0;
    return n;
  };
  EXPECT_EQ(admitted(9, 100, perSecond + 30), perSecond);
  EXPECT_EQ(admitted(1, 100, 5), 5) << "another address is not held back by the flood";
  EXPECT_EQ(admitted(9, 101, perSecond + 30), perSecond) << "a new second, a new bound";
  // Addresses beyond the table share one bound.
  for (uint32_t a = 1000; a < 1000 + LoginRateBound::kTrackedSources; ++a)
    ASSERT_TRUE(bound.admit(a, 102));
  EXPECT_EQ(admitted(5000, 102, perSecond / 2) + admitted(5001, 102, perSecond), perSecond);
}

TEST(LoginQueueTest, EntriesAreDueOneWholeTickAfterTheyWereQueuedAndRoomIsFixed) {
  LoginQueue queue;
  std::array<LoginQueue::Entry, LoginQueue::kCapacity> out{};
  bool idle = false;
  LoginQueue::Entry e;
  e.command = kLogin;
  EXPECT_EQ(queue.push(e), LoginQueue::Push::kQueuedFirst);
  EXPECT_EQ(queue.push(e), LoginQueue::Push::kQueued);
  queue.mark();  // the timer starts
  EXPECT_EQ(queue.push(e), LoginQueue::Push::kQueued);
  EXPECT_EQ(queue.takeDue(out, idle), 2);
  EXPECT_FALSE(idle);
  EXPECT_EQ(queue.takeDue(out, idle), 1);
  EXPECT_TRUE(idle);
  EXPECT_EQ(queue.push(e), LoginQueue::Push::kQueuedFirst) << "idle again: the timer must start";
  for (int i = 1; i < LoginQueue::kCapacity; ++i)
    ASSERT_EQ(queue.push(e), LoginQueue::Push::kQueued);
  EXPECT_EQ(queue.push(e), LoginQueue::Push::kFull);
  queue.mark();
  EXPECT_EQ(queue.takeDue(out, idle), LoginQueue::kCapacity);
  EXPECT_TRUE(idle);
}

TEST_F(RequestListenerTest, ListenerEndsSoonAfterQuit) {
  startRelay();
  const auto start = std::chrono::steady_clock::now();
  relay_->exit();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  const auto lines = logLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(message(lines.back()), "+Program Exit!!");
}

}  // namespace
}  // namespace stationhub::relay::testing
