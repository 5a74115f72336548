#include "relay/StreamFanOut.h"

#include <gtest/gtest.h>

#include "tests/relay/RelayTestSupport.h"

namespace stationhub::relay::testing {
namespace {

class StreamFanOutTest : public ::testing::Test {
 protected:
  StreamFanOutTest()
      : log_(dir_.file("Stationhub.log")), fanOut_(table_, sender_, settings_, log_) {}

  // Logs a client in directly (the listener's path without the socket).
  int login(int station, int channel, uint16_t port) {
    return table_.login(station, channel, address("127.1.0.9", port), fanOut_);
  }
  std::vector<uint8_t> frame(int size) {
    std::vector<uint8_t> f(static_cast<size_t>(size));
    for (int i = 0; i < size; ++i) f[i] = static_cast<uint8_t>(i * 7);
    return f;
  }
  std::vector<RecordingSender::Sent> sentTo(uint16_t port) {
    std::vector<RecordingSender::Sent> out;
    for (auto& s : sender_.sent())
      if (ntohs(s.to.sin_port) == port) out.push_back(s);
    return out;
  }

  TempDir dir_;
  EventLog log_;
  ClientTable table_;
  RecordingSender sender_;
  SettingsTable settings_;
  StreamFanOut fanOut_;
};

TEST_F(StreamFanOutTest, VideoFrameOf3000BytesLeavesAsThreeFragmentsAtTheDrainTick) {
  login(0, 1, 5000);
  const auto f = frame(3000);
  EXPECT_EQ(fanOut_.onDataStreamReady(0, 1, true, 0x01020304, true, f.data(), 3000),
            FrameResult::kQueued);
  EXPECT_EQ(sender_.count(), 0u) << "video waits for the drain tick";
  // A small backlog leaves one packet a tick.
  fanOut_.drainTick();
  EXPECT_EQ(sender_.count(), 1u);
  fanOut_.drainTick();
  fanOut_.drainTick();
  const auto sent = sentTo(5000);
  ASSERT_EQ(sent.size(), 3u);
  const int payloads[3] = {1004, 1004, 992};
  size_t offset = 0;
  for (int i = 0; i < 3; ++i) {
    link::DataPacketView view;
    ASSERT_TRUE(
        link::ParseDataPacket(sent[i].bytes.data(), static_cast<int>(sent[i].bytes.size()), view));
    EXPECT_EQ(view.fields.mediaFlag, 1);
    EXPECT_EQ(view.fields.frameNumber, 0x01020304u);
    EXPECT_EQ(view.fields.keyFlag, 1);
    EXPECT_EQ(view.fields.fragmentIndex, i);
    EXPECT_EQ(view.fields.fragmentCount, 3);
    ASSERT_EQ(view.payloadLength, payloads[i]);
    EXPECT_EQ(std::vector<uint8_t>(view.payload, view.payload + view.payloadLength),
              std::vector<uint8_t>(f.begin() + offset, f.begin() + offset + payloads[i]));
    offset += payloads[i];
  }
}

TEST_F(StreamFanOutTest, EmptyVideoStoresNothingAndEmptyAudioSendsTwentyBytes) {
  login(2, 0, 5001);
  login(2, 0, 5002);
  EXPECT_EQ(fanOut_.onDataStreamReady(2, 0, true, 1, false, nullptr, 0), FrameResult::kEmpty);
  EXPECT_EQ(fanOut_.ring(2, 0).readyCount(), 0);
  EXPECT_EQ(fanOut_.onDataStreamReady(2, 0, false, 77, true, nullptr, 0), FrameResult::kSent);
  ASSERT_EQ(sender_.count(), 2u) << "audio goes at once to every client";
  for (const auto& s : sender_.sent()) {
    EXPECT_EQ(s.bytes,
              (std::vector<uint8_t>{2, 0, 16, 0, 0, 0, 0, 0, 77, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0}));
  }
}

TEST_F(StreamFanOutTest, FullRingSendsItsOldestPacketAtOnce) {
  login(1, 3, 5003);
  const auto f = frame(10);
  for (uint32_t n = 0; n < 256; ++n) fanOut_.onDataStreamReady(1, 3, true, n, false, f.data(), 10);
  EXPECT_EQ(fanOut_.ring(1, 3).readyCount(), 256);
  EXPECT_EQ(sender_.count(), 0u);
  fanOut_.onDataStreamReady(1, 3, true, 256, false, f.data(), 10);
  ASSERT_EQ(sender_.count(), 1u) << "nothing is dropped";
  link::DataPacketView view;
  const auto sent = sender_.sent();
  ASSERT_TRUE(
      link::ParseDataPacket(sent[0].bytes.data(), static_cast<int>(sent[0].bytes.size()), view));
  EXPECT_EQ(view.fields.frameNumber, 0u) << "the oldest leaves first";
  EXPECT_EQ(fanOut_.ring(1, 3).readyCount(), 256);
  EXPECT_EQ(fanOut_.ring(1, 3).readIndex, 1);
  EXPECT_EQ(fanOut_.ring(1, 3).writeIndex, 0);
}

TEST_F(StreamFanOutTest, DrainTickFollowsTheBacklog) {
  login(0, 0, 5004);
  EXPECT_EQ(fanOut_.ring(0, 0).writeIndex, 255);
  EXPECT_EQ(fanOut_.ring(0, 0).readIndex, 0);
  fanOut_.drainTick();
  EXPECT_EQ(sender_.count(), 0u) << "an empty ring sends nothing";
  EXPECT_EQ(fanOut_.ring(0, 0).readIndex, 0);

  const auto f = frame(10);
  for (uint32_t n = 0; n < 100; ++n) fanOut_.onDataStreamReady(0, 0, true, n, false, f.data(), 10);
  // w = 99, r = 0: 99 / 10 + 1 = 10 packets.
  fanOut_.drainTick();
  EXPECT_EQ(sender_.count(), 10u);
  // w = 99, r = 10: 89 / 10 + 1 = 9.
  fanOut_.drainTick();
  EXPECT_EQ(sender_.count(), 19u);

  // Wrapped: the write index passes the end of the ring and stops below the read index.
  for (uint32_t n = 100; n < 266; ++n)
    fanOut_.onDataStreamReady(0, 0, true, n, false, f.data(), 10);
  ASSERT_EQ(fanOut_.ring(0, 0).writeIndex, 9);
  ASSERT_EQ(fanOut_.ring(0, 0).readIndex, 19);
  sender_.clear();
  // (9 - 19 + 256) / 20 + 1 = 13.
  fanOut_.drainTick();
  EXPECT_EQ(sender_.count(), 13u);
}

TEST_F(StreamFanOutTest, RingsOfAStationSetUpAgainDiscardQueuedPackets) {
  login(3, 2, 5005);
  const auto f = frame(5000);
  fanOut_.onDataStreamReady(3, 2, true, 1, true, f.data(), 5000);
  EXPECT_EQ(fanOut_.ring(3, 2).readyCount(), 5);
  fanOut_.setUpRings(3);
  fanOut_.drainTick();
  EXPECT_EQ(sender_.count(), 0u);
}

TEST_F(StreamFanOutTest, OversizedFramesAreDroppedWhole) {
  login(0, 0, 5006);
  const auto big = frame(256021);
  EXPECT_EQ(fanOut_.onDataStreamReady(0, 0, true, 1, true, big.data(), 256021),
            FrameResult::kTooLarge);
  EXPECT_EQ(fanOut_.ring(0, 0).readyCount(), 0);
  EXPECT_EQ(fanOut_.onDataStreamReady(0, 0, false, 1, true, big.data(), 1005),
            FrameResult::kTooLarge);
  EXPECT_EQ(sender_.count(), 0u);
  // The largest frames that fit still go.
  EXPECT_EQ(fanOut_.onDataStreamReady(0, 0, true, 2, true, big.data(), 256020),
            FrameResult::kQueued);
  EXPECT_EQ(fanOut_.ring(0, 0).readyCount(), 255);
  EXPECT_EQ(fanOut_.onDataStreamReady(0, 0, false, 2, true, big.data(), 1004), FrameResult::kSent);
  ASSERT_EQ(sender_.count(), 1u);
  EXPECT_EQ(sender_.sent()[0].bytes.size(), 1024u);
}

TEST_F(StreamFanOutTest, LateHeadersReachLoggedInClientsOnce) {
  StationSettings pal;
  pal.videoMode = 1;
  settings_.set(1, pal);
  login(1, 0, 5007);
  EXPECT_EQ(sender_.count(), 0u) << "no header known at login";
  const uint8_t video[5] = {0x2C, 0x01, 0x20, 0x01, 0x01};
  fanOut_.onHeadStreamReady(1, 0, true, video, 5);
  auto sent = sentTo(5007);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].bytes,
            (std::vector<uint8_t>{1, 0, 9, 0, 1, 0, 5, 0, 0x2C, 0x01, 0x20, 0x01, 0x01}));
  EXPECT_EQ(sent[1].bytes, (std::vector<uint8_t>{3, 0, 6, 0, 40, 0, 0, 0, 0, 0}))
      << "PAL at frame-rate 0 paces at 40 ms";

  // A changed header does not reach a client that had one; a new login gets it.
  const uint8_t video2[5] = {0x60, 0x01, 0x20, 0x01, 0x01};
  fanOut_.onHeadStreamReady(1, 0, true, video2, 5);
  EXPECT_EQ(sentTo(5007).size(), 2u);
  login(1, 0, 5008);
  sent = sentTo(5008);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].bytes[8], 0x60);

  const uint8_t audio[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  fanOut_.onHeadStreamReady(1, 0, false, audio, 9);
  EXPECT_EQ(sentTo(5007).size(), 3u);
  EXPECT_EQ(sentTo(5008).size(), 3u);
  EXPECT_EQ(sentTo(5007)[2].bytes.size(), 17u);
  fanOut_.onHeadStreamReady(1, 0, false, audio, 9);
  EXPECT_EQ(sentTo(5007).size(), 3u);
}

TEST_F(StreamFanOutTest, HeadersOfAnotherSizeAreIgnored) {
  login(0, 2, 5009);
  const uint8_t bytes[9] = {};
  fanOut_.onHeadStreamReady(0, 2, true, bytes, 9);
  fanOut_.onHeadStreamReady(0, 2, false, bytes, 5);
  EXPECT_EQ(sender_.count(), 0u);
  ClientSlot probe;
  probe.address = address("127.1.0.9", 5010);
  EXPECT_FALSE(fanOut_.sendVideoHeaderToSlot(0, 2, probe));
  EXPECT_FALSE(fanOut_.sendAudioHeaderToSlot(0, 2, probe));
}

TEST_F(StreamFanOutTest, FrameDropWritesTheStationsLine) {
  fanOut_.onFrameDrop(2, 3);
  const auto lines = readLines(dir_.file("Stationhub.log"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(20), "+--------------------Station:2 CH:3 Frame Drop !!");
}

}  // namespace
}  // namespace stationhub::relay::testing
