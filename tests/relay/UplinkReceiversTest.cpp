/*
 * Tests the relay's uplink receivers. A client's audio-out request registers its address and a
 * four-byte token for a station. After that, datagrams sent to the station's uplink port are
 * checked, and those that pass reach the station's control as SendMP3Stream with the token
 * removed. Each test waits with listenerRead until the relay has read the request, and waits on
 * datagramsRead after each send, so every check comes after the relay has handled that datagram.
 * UplinkRateBound is tested alone with chosen nanosecond times, then through the relay with a
 * flood that must be cut, counted and logged once.
 */
#include <gtest/gtest.h>

#include "tests/relay/RelayFixture.h"

namespace stationhub::relay::testing {
namespace {

using UplinkReceiversTest = RelayFixture;

TEST_F(UplinkReceiversTest, DatagramsPassOnlyWithTokenAndAddressOfTheRegisteredPeer) {
  startRelay();
  const uint8_t token[4] = {0xA1, 0xB2, 0xC3, 0xD4};
  auto voxcast = client("127.1.0.2");
  // The request names station 1, so the datagrams below go to station 1's uplink port and any
  // forwarded stream lands on controls_[1].
  voxcast->request(4, 1, 0, token);
  ASSERT_TRUE(listenerRead(1));

  auto sameHostOtherPort = client("127.1.0.2");
  auto otherHost = client("127.1.0.3");
  const int port = relay_->uplinkPort(1);
  std::vector<uint8_t> good = {0xA1, 0xB2, 0xC3, 0xD4};
  // The good datagram is the token followed by 417 payload bytes, 421 in all. wrongToken differs
  // from it only in the lowest bit of the last token byte.
  for (int i = 0; i < 417; ++i) good.push_back(static_cast<uint8_t>(i));
  std::vector<uint8_t> wrongToken = good;
  wrongToken[3] ^= 1;
  const uint8_t twoBytes[2] = {0xA1, 0xB2};
  // 1025 bytes that begin with the right token: one byte over the 1024 the case names.
  std::vector<uint8_t> tooLarge(1025, 0);
  std::copy(token, token + 4, tooLarge.begin());

  struct Case {
    const char* name;
    TestClient* from;
    const void* data;
    int size;
    bool forwarded;
  };
  const Case cases[] = {
      {"registered sender", voxcast.get(), good.data(), static_cast<int>(good.size()), true},
      {"registered address, another port", sameHostOtherPort.get(), good.data(),
       static_cast<int>(good.size()), true},
      {"wrong token", voxcast.get(), wrongToken.data(), static_cast<int>(wrongToken.size()), false},
      {"2-byte datagram", voxcast.get(), twoBytes, 2, false},
      {"another host", otherHost.get(), good.data(), static_cast<int>(good.size()), false},
      {"larger than 1024 bytes", voxcast.get(), tooLarge.data(), 1025, false},
      {"token only", voxcast.get(), token, 4, true},
  };
  uint64_t read = 0;
  size_t forwarded = 0;
  for (const Case& c : cases) {
    c.from->sendTo(c.data, c.size, port, kRelayIp);
    ++read;
    // Every datagram is read whether or not it is forwarded. Waiting until the read count reaches
    // this case's number makes the forward count below include it; without the wait, a dropped
    // case could be checked before the relay saw it.
    ASSERT_TRUE(waitFor([&] { return relay_->uplinks().datagramsRead() >= read; })) << c.name;
    forwarded += c.forwarded ? 1 : 0;
    EXPECT_EQ(controls_[1].countOf("SendMP3Stream"), forwarded) << c.name;
  }
  const auto mp3 = controls_[1].mp3();
  // Three cases forward: the first two carry the payload after the token, and the token-only case,
  // third, carries nothing.
  ASSERT_EQ(mp3.size(), 3u);
  EXPECT_EQ(mp3[0], std::vector<uint8_t>(good.begin() + 4, good.end()));
  EXPECT_TRUE(mp3[2].empty());
}

TEST_F(UplinkReceiversTest, StationFourIsReadAndDroppedEvenWithTheRightToken) {
  startRelay();
  const uint8_t token[4] = {1, 1, 1, 1};
  auto voxcast = client("127.1.0.2");
  voxcast->request(4, 4, 0, token);
  ASSERT_TRUE(listenerRead(1));
  const uint8_t datagram[8] = {1, 1, 1, 1, 9, 9, 9, 9};
  voxcast->sendTo(datagram, 8, relay_->uplinkPort(4), kRelayIp);
  ASSERT_TRUE(waitFor([&] { return relay_->uplinks().datagramsRead() >= 1; }));
  // The datagram is read, but nothing is forwarded and no station's control gets a stream.
  EXPECT_EQ(relay_->uplinks().datagramsForwarded(), 0u);
  for (auto& c : controls_) EXPECT_EQ(c.countOf("SendMP3Stream"), 0u);
}

TEST_F(UplinkReceiversTest, NothingPassesBeforeAnAudioOutRequest) {
  startRelay();
  auto c = client("127.1.0.2");
  const uint8_t zeros[8] = {};
  // With no audio-out request, no token is registered for station 0, so this datagram is read and
  // dropped.
  c->sendTo(zeros, 8, relay_->uplinkPort(0), kRelayIp);
  ASSERT_TRUE(waitFor([&] { return relay_->uplinks().datagramsRead() >= 1; }));
  EXPECT_EQ(controls_[0].countOf("SendMP3Stream"), 0u);
}

TEST_F(UplinkReceiversTest, AnotherClientsAudioOutTakesTheUplinkOver) {
  startRelay();
  auto first = client("127.1.0.2");
  auto second = client("127.1.0.3");
  const uint8_t tokenA[4] = {1, 2, 3, 4};
  const uint8_t tokenB[4] = {4, 3, 2, 1};
  first->request(4, 2, 0, tokenA);
  ASSERT_TRUE(listenerRead(1));
  // The second request, from another host with another token, replaces the first registration for
  // station 2.
  second->request(4, 2, 0, tokenB);
  ASSERT_TRUE(listenerRead(2));
  const uint8_t fromFirst[6] = {1, 2, 3, 4, 0xFF, 0xFB};
  const uint8_t fromSecond[6] = {4, 3, 2, 1, 0xFF, 0xFB};
  first->sendTo(fromFirst, 6, relay_->uplinkPort(2), kRelayIp);
  ASSERT_TRUE(waitFor([&] { return relay_->uplinks().datagramsRead() >= 1; }));
  // The first client's datagram, although it carries its own token, is now dropped.
  EXPECT_EQ(controls_[2].countOf("SendMP3Stream"), 0u);
  second->sendTo(fromSecond, 6, relay_->uplinkPort(2), kRelayIp);
  ASSERT_TRUE(waitFor([&] { return relay_->uplinks().datagramsRead() >= 2; }));
  EXPECT_EQ(controls_[2].countOf("SendMP3Stream"), 1u);
}

// The bound at the paces that matter: a real microphone's 38 packets a
// second and exactly the bound pass whole, a second of audio at once passes,
// a flood is cut to the bound.
TEST(UplinkRateBoundTest, PassesRealPacesWholeAndCutsAFloodToTheBound) {
  constexpr int64_t kSecond = 1'000'000'000;
  struct Case {
    const char* name;
    int64_t interval;  // ns between packets; 0: all at once
    int packets;
    int passed;
  };
  // 1520 packets at kInterval span ten seconds, which is 152 a second.
  const Case cases[] = {
      {"a microphone for a minute", kSecond / 38, 38 * 60, 38 * 60},
      {"the bound for ten seconds", UplinkRateBound::kInterval, 1520, 1520},
      {"a second of audio at once", 0, UplinkRateBound::kBurst, UplinkRateBound::kBurst},
      {"a burst larger than a second's", 0, 500, UplinkRateBound::kBurst},
      // 10,000 a second for five seconds: the burst, then 152 a second.
      {"a flood", kSecond / 10000, 50000, UplinkRateBound::kBurst + 5 * 152},
  };
  for (const Case& c : cases) {
    UplinkRateBound bound;
    int passed = 0;
    // Packet i is offered at 5 s plus i intervals. Each admitted packet adds one to the count.
    for (int i = 0; i < c.packets; ++i) passed += bound.admit(5 * kSecond + i * c.interval);
    EXPECT_NEAR(passed, c.passed, 1) << c.name;
  }
}

// A flood from the registered sender reaches the station only up to the
// bound; the rest is counted and said in the log once, however many.
TEST_F(UplinkReceiversTest, FloodFromTheRegisteredSenderIsCutToTheBoundCountedAndLoggedOnce) {
  startRelay();
  const uint8_t token[4] = {7, 7, 7, 7};
  auto voxcast = client("127.1.0.2");
  voxcast->request(4, 3, 0, token);
  ASSERT_TRUE(listenerRead(1));
  std::vector<uint8_t> datagram(421, 0x55);
  std::copy(token, token + 4, datagram.begin());
  constexpr int kFlood = 2000;
  // The elapsed time lets the upper limit below grow by 152 for each second the flood took.
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kFlood; ++i) {
    voxcast->sendTo(datagram.data(), static_cast<int>(datagram.size()), relay_->uplinkPort(3),
                    kRelayIp);
    // Now and then a pause, so that the socket's buffer never overflows.
    if (i % 50 == 49) {
      // Every 50 sends, wait until the relay has read all the datagrams sent so far.
      ASSERT_TRUE(waitFor([&] { return relay_->uplinks().datagramsRead() >= uint64_t(i + 1); }));
    }
  }
  ASSERT_TRUE(waitFor([&] { return relay_->uplinks().datagramsRead() >= kFlood; }));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const uint64_t forwarded = controls_[3].countOf("SendMP3Stream");
  EXPECT_GE(forwarded, static_cast<uint64_t>(UplinkRateBound::kBurst));
  // At most the burst, plus 152 for each elapsed second, plus one. For example, a 2.5 s flood
  // allows at most kBurst + 381.
  EXPECT_LE(forwarded, UplinkRateBound::kBurst + static_cast<uint64_t>(seconds * 152) + 1)
      << "in " << seconds << " s";
  const RelayStats::Station& st = relay_->stats().station(3);
  // Every datagram carries the right token from the registered host, so each is either accepted or
  // limited, and the two counters together make kFlood.
  EXPECT_EQ(st.uplinkLimited.get(), kFlood - forwarded);
  EXPECT_EQ(st.uplinkAccepted.get(), forwarded);
  int lines = 0;
  for (const std::string& line : logLines()) {
    if (line.find("uplink from IP:127.1.0.2 over 152 packets a second") == std::string::npos)
      continue;
    ++lines;
    EXPECT_NE(line.find("+----------Station 3: "), std::string::npos) << line;
    // The single line reports one drop. Later drops raise the counter without adding another line.
    EXPECT_NE(line.find(", 1 dropped so far"), std::string::npos) << line;
  }
  EXPECT_EQ(lines, 1);
}

}  // namespace
}  // namespace stationhub::relay::testing
