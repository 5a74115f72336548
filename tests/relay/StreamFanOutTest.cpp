/*
 * Tests StreamFanOut, which splits video frames into fragments, queues them in a 256-entry ring
 * for each station and channel, and sends them on drainTick at a rate that follows the backlog.
 * Audio goes at once to every logged-in client, and stored headers go out at login or when they
 * first arrive. The fixture wires one EventLog, ClientTable, RecordingSender and SettingsTable
 * into a StreamFanOut. ReferenceFanOut restates the queue-and-drain rule one packet at a time, and
 * the batch tests require each client's packet sequence to match it exactly, first through a
 * capturing PacketSender and then over loopback through EndpointSender. The EndpointSender tests
 * check datagram contents, order and source address on real sockets.
 */
#include "relay/StreamFanOut.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <utility>

#include "tests/relay/RelayTestSupport.h"

namespace stationhub::relay::testing {
namespace {

class StreamFanOutTest : public ::testing::Test {
 protected:
  StreamFanOutTest()
      : log_(dir_.file("Stationhub.log")), fanOut_(table_, sender_, settings_, log_) {}

  // Logs a client in directly (the listener's path without the socket).
  int login(int station, int channel, uint16_t port) {
    // Passes no local address, so the slot's packets leave from INADDR_ANY, as the source-address
    // test expects for port 5011. Returns whatever ClientTable::login returns, which other tests
    // compare with kNoSlot.
    return table_.login(station, channel, address("127.1.0.9", port), fanOut_);
  }
  std::vector<uint8_t> frame(int size) {
    std::vector<uint8_t> f(static_cast<size_t>(size));
    // The byte pattern i*7 wraps every 256 bytes, while a fragment holds 1004 bytes (1004 mod 256
    // = 236). A payload taken from the wrong offset therefore differs from the expected slice.
    for (int i = 0; i < size; ++i) f[i] = static_cast<uint8_t>(i * 7);
    return f;
  }
  // Ports are recorded in network byte order, so each is converted with ntohs before it is
  // compared with the plain port the test used at login.
  std::vector<RecordingSender::Sent> sentTo(uint16_t port) {
    std::vector<RecordingSender::Sent> out;
    for (auto& s : sender_.sent())
      if (ntohs(s.to.sin_port) == port) out.push_back(s);
    return out;
  }

  // Members are built in declaration order, so dir_ must come before log_, which opens a file
  // inside it. fanOut_ must come last, because it holds the four objects above it.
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
  // The ring starts with w = 255 and r = 0, so three fragments leave w = 2 and r = 0. That gives
  // (2 - 0) / 10 + 1 = 1 packet a tick, so it takes three ticks to send all three.
  EXPECT_EQ(sender_.count(), 1u);
  fanOut_.drainTick();
  fanOut_.drainTick();
  const auto sent = sentTo(5000);
  ASSERT_EQ(sent.size(), 3u);
  // 1004 + 1004 + 992 = 3000; every fragment but the last carries the full 1004-byte payload.
  const int payloads[3] = {1004, 1004, 992};
  size_t offset = 0;
  for (int i = 0; i < 3; ++i) {
    link::DataPacketView view;
    ASSERT_TRUE(
        link::parseDataPacket(sent[i].bytes.data(), static_cast<int>(sent[i].bytes.size()), view));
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

// A login keeps the local address it arrived at, and every packet to its slot
// (the headers at login and later, audio, video) leaves from there; a slot
// without one leaves the source to the system.
TEST_F(StreamFanOutTest, EveryPacketToASlotLeavesFromTheAddressItsLoginArrivedAt) {
  const uint8_t video[link::kVideoHeaderSize] = {1, 2, 3, 4, 5};
  const uint8_t audio[link::kAudioHeaderSize] = {9, 8, 7, 6, 5, 4, 3, 2, 1};
  fanOut_.onHeadStreamReady(0, 1, true, video, sizeof(video));
  const in_addr local = address("127.1.0.2", 0).sin_addr;
  table_.login(0, 1, address("127.1.0.9", 5010), fanOut_, local);
  login(0, 1, 5011);
  fanOut_.onHeadStreamReady(0, 1, false, audio, sizeof(audio));
  const auto f = frame(3000);
  fanOut_.onDataStreamReady(0, 1, false, 1, false, f.data(), 100);
  fanOut_.onDataStreamReady(0, 1, true, 1, true, f.data(), 3000);
  for (int i = 0; i < 3; ++i) fanOut_.drainTick();
  for (const auto& [port, from] : {std::pair<uint16_t, uint32_t>{5010, local.s_addr},
                                   std::pair<uint16_t, uint32_t>{5011, htonl(INADDR_ANY)}}) {
    const auto sent = sentTo(port);
    // Slot 5010 gets the video header at login because it was stored before. The audio header
    // arrives later and reaches both logged-in slots. The 100-byte audio frame goes at once, and
    // the three ticks drain the three video fragments.
    EXPECT_EQ(sent.size(), 7u) << "video header, pacing, audio header, audio, three fragments";
    for (const auto& s : sent) EXPECT_EQ(s.from.s_addr, from) << "to port " << port;
  }
}

TEST_F(StreamFanOutTest, EmptyVideoStoresNothingAndEmptyAudioSendsTwentyBytes) {
  login(2, 0, 5001);
  login(2, 0, 5002);
  // A zero-length video frame yields no fragments, so it returns kEmpty and the ring stays empty.
  EXPECT_EQ(fanOut_.onDataStreamReady(2, 0, true, 1, false, nullptr, 0), FrameResult::kEmpty);
  EXPECT_EQ(fanOut_.ring(2, 0).readyCount(), 0);
  // A zero-length audio frame still leaves as one packet, the 20-byte header with no payload, to
  // each of the two slots.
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
  // All 256 entries are full: w has come back to 255 after 256 writes. The 257th write finds the
  // next entry, 0, still ready, so the oldest packet is sent first. Then r moves to 1 and the new
  // fragment takes entry 0.
  fanOut_.onDataStreamReady(1, 3, true, 256, false, f.data(), 10);
  ASSERT_EQ(sender_.count(), 1u) << "nothing is dropped";
  link::DataPacketView view;
  const auto sent = sender_.sent();
  ASSERT_TRUE(
      link::parseDataPacket(sent[0].bytes.data(), static_cast<int>(sent[0].bytes.size()), view));
  EXPECT_EQ(view.fields.frameNumber, 0u) << "the oldest leaves first";
  EXPECT_EQ(fanOut_.ring(1, 3).readyCount(), 256);
  EXPECT_EQ(fanOut_.ring(1, 3).readIndex, 1);
  EXPECT_EQ(fanOut_.ring(1, 3).writeIndex, 0);
}

TEST_F(StreamFanOutTest, DrainTickFollowsTheBacklog) {
  login(0, 0, 5004);
  // A fresh ring has w one step behind r, so the first write lands at entry 0.
  EXPECT_EQ(fanOut_.ring(0, 0).writeIndex, 255);
  EXPECT_EQ(fanOut_.ring(0, 0).readIndex, 0);
  // For an empty ring, w >= r gives n = 255 / 10 + 1 = 26 attempts. Each attempt stops at the
  // first entry not marked ready, so nothing is sent.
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
  // 99 + 166 = 265, and 265 mod 256 = 9. The backlog is 81 + 166 = 247, which is under 256, so no
  // write forces an early send and r stays at 19.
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
  // 5000 bytes need ceil(5000 / 1004) = 5 fragments: four of 1004 and one of 984.
  EXPECT_EQ(fanOut_.ring(3, 2).readyCount(), 5);
  fanOut_.setUpRings(3);
  fanOut_.drainTick();
  EXPECT_EQ(sender_.count(), 0u);
}

TEST_F(StreamFanOutTest, OversizedFramesAreDroppedWhole) {
  login(0, 0, 5006);
  // 256021 is one byte more than 255 * 1004 = 256020, so it would need a 256th fragment. The whole
  // frame is refused and nothing is queued.
  const auto big = frame(256021);
  EXPECT_EQ(fanOut_.onDataStreamReady(0, 0, true, 1, true, big.data(), 256021),
            FrameResult::kTooLarge);
  EXPECT_EQ(fanOut_.ring(0, 0).readyCount(), 0);
  // Audio must fit one fragment payload of 1004 bytes, so 1005 bytes is refused and nothing is
  // sent.
  EXPECT_EQ(fanOut_.onDataStreamReady(0, 0, false, 1, true, big.data(), 1005),
            FrameResult::kTooLarge);
  EXPECT_EQ(sender_.count(), 0u);
  // The largest frames that fit still go.
  EXPECT_EQ(fanOut_.onDataStreamReady(0, 0, true, 2, true, big.data(), 256020),
            FrameResult::kQueued);
  EXPECT_EQ(fanOut_.ring(0, 0).readyCount(), 255);
  EXPECT_EQ(fanOut_.onDataStreamReady(0, 0, false, 2, true, big.data(), 1004), FrameResult::kSent);
  ASSERT_EQ(sender_.count(), 1u);
  // 1004 payload bytes plus the 20-byte header fill the 1024-byte packet.
  EXPECT_EQ(sender_.sent()[0].bytes.size(), 1024u);
}

TEST_F(StreamFanOutTest, LateHeadersReachLoggedInClientsOnce) {
  StationSettings pal;
  pal.videoMode = 1;
  settings_.set(1, pal);
  login(1, 0, 5007);
  // Logging in sends nothing while no header is stored for the station and channel.
  EXPECT_EQ(sender_.count(), 0u) << "no header known at login";
  const uint8_t video[5] = {0x2C, 0x01, 0x20, 0x01, 0x01};
  fanOut_.onHeadStreamReady(1, 0, true, video, 5);
  auto sent = sentTo(5007);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].bytes,
            (std::vector<uint8_t>{1, 0, 9, 0, 1, 0, 5, 0, 0x2C, 0x01, 0x20, 0x01, 0x01}));
  // The header packet is 8 bytes longer than the 5 header bytes. It is followed by a pacing packet
  // whose value depends on the station's videoMode.
  EXPECT_EQ(sent[1].bytes, (std::vector<uint8_t>{3, 0, 6, 0, 40, 0, 0, 0, 0, 0}))
      << "PAL at frame-rate 0 paces at 40 ms";

  // A changed header does not reach a client that had one; a new login gets it.
  const uint8_t video2[5] = {0x60, 0x01, 0x20, 0x01, 0x01};
  fanOut_.onHeadStreamReady(1, 0, true, video2, 5);
  // A second video header replaces the stored one but is not sent to a slot that already got a
  // header; only the next login receives it.
  EXPECT_EQ(sentTo(5007).size(), 2u);
  login(1, 0, 5008);
  sent = sentTo(5008);
  ASSERT_EQ(sent.size(), 2u);
  // Byte 8 is where the header bytes begin, as in the first expected packet, which carries 0x2C
  // there.
  EXPECT_EQ(sent[0].bytes[8], 0x60);

  const uint8_t audio[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  fanOut_.onHeadStreamReady(1, 0, false, audio, 9);
  EXPECT_EQ(sentTo(5007).size(), 3u);
  EXPECT_EQ(sentTo(5008).size(), 3u);
  // The audio header packet is 9 header bytes plus the same 8-byte prefix as the video header
  // packet.
  EXPECT_EQ(sentTo(5007)[2].bytes.size(), 17u);
  fanOut_.onHeadStreamReady(1, 0, false, audio, 9);
  // Repeating the audio header sends it to no one who already has it.
  EXPECT_EQ(sentTo(5007).size(), 3u);
}

TEST_F(StreamFanOutTest, HeadersOfAnotherSizeAreIgnored) {
  login(0, 2, 5009);
  const uint8_t bytes[9] = {};
  // A video header must be kVideoHeaderSize bytes and an audio header kAudioHeaderSize bytes. Here
  // the two sizes are swapped, so neither is stored, and both send calls below return false.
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
  // The check starts at character 20, so it ignores a fixed-width prefix of 20 characters on each
  // log line.
  EXPECT_EQ(lines[0].substr(20), "+--------------------Station:2 CH:3 Frame Drop !!");
}

// Every client's packets, in the order it was sent them.
using PerClient = std::map<std::pair<uint32_t, uint16_t>, std::vector<std::vector<uint8_t>>>;

// Address and port are both kept in network byte order; the values are used only as a map key.
std::pair<uint32_t, uint16_t> clientKey(const sockaddr_in& a) {
  return {a.sin_addr.s_addr, a.sin_port};
}

// The fan-out's rule written as plainly as it reads: the oldest packet n times
// a tick, each time to one client after the other in slot order, audio at
// once. Whatever the relay batches, each client must get from it exactly
// what it gets from this.
class ReferenceFanOut {
 public:
  // Every ring starts in the same state a fresh StreamFanOut has, with w = 255 and r = 0.
  explicit ReferenceFanOut(ClientTable& table) : table_(table) {
    for (int s = 0; s < kStations; ++s) setUpRings(s);
  }
  void setUpRings(int station) {
    for (Ring& ring : rings_[station]) {
      std::fill(std::begin(ring.ready), std::end(ring.ready), false);
      ring.w = 255;
      ring.r = 0;
    }
  }
  void video(int s, int c, uint32_t number, bool key, const std::vector<uint8_t>& frame) {
    const int size = static_cast<int>(frame.size());
    // The fragment count rounds up. 0 bytes gives 0 fragments, 1004 gives one, and 1005 gives two,
    // with the last one carrying 1 byte.
    const int count = size / 1004 + (size % 1004 != 0 ? 1 : 0);
    for (int i = 0; i < count; ++i) {
      Ring& ring = rings_[s][c];
      const int next = (ring.w + 1) % 256;
      // A full ring sends its oldest packet before the write overwrites it, so no packet is ever
      // dropped.
      if (ring.ready[next]) sendOldest(s, c);
      ring.w = next;
      link::DataPacketFields f;
      f.mediaFlag = 1;
      f.frameNumber = number;
      f.keyFlag = key ? 1 : 0;
      f.fragmentIndex = static_cast<uint8_t>(i);
      f.fragmentCount = static_cast<uint8_t>(count);
      std::vector<uint8_t>& entry = ring.entries[next];
      // The entry gets a full 1024-byte buffer to build into, then shrinks to the length
      // buildDataPacket returns. For a short final fragment that is its payload plus the header.
      entry.assign(1024, 0);
      entry.resize(static_cast<size_t>(link::buildDataPacket(
          entry.data(), 1024, f, frame.data() + i * 1004, std::min(1004, size - i * 1004))));
      ring.ready[next] = true;
    }
  }
  void audio(int s, int c, uint32_t number, bool key, const std::vector<uint8_t>& frame) {
    link::DataPacketFields f;
    f.mediaFlag = 0;
    f.frameNumber = number;
    f.keyFlag = key ? 1 : 0;
    f.fragmentIndex = 0;
    f.fragmentCount = 1;
    std::vector<uint8_t> packet(1024);
    packet.resize(static_cast<size_t>(link::buildDataPacket(packet.data(), 1024, f, frame.data(),
                                                            static_cast<int>(frame.size()))));
    deliver(s, c, packet);
  }
  void drainTick() {
    for (int s = 0; s < kStations; ++s) {
      for (int c = 0; c < kChannels; ++c) {
        const int w = rings_[s][c].w;
        const int r = rings_[s][c].r;
        // n is only an upper bound. sendOldest stops at the first entry that is not ready and
        // leaves r where it is, so the later calls in the same tick send nothing.
        const int n = w >= r ? (w - r) / 10 + 1 : (w - r + 256) / 20 + 1;
        for (int i = 0; i < n; ++i) sendOldest(s, c);
      }
    }
  }
  PerClient received;

 private:
  struct Ring {
    std::vector<uint8_t> entries[256];
    bool ready[256];
    // w is the index last written and r the index of the next packet to send. The two are equal
    // only when exactly one packet is waiting.
    int w, r;
  };
  void sendOldest(int s, int c) {
    Ring& ring = rings_[s][c];
    if (!ring.ready[ring.r]) return;
    deliver(s, c, ring.entries[ring.r]);
    ring.ready[ring.r] = false;
    ring.r = (ring.r + 1) % 256;
  }
  void deliver(int s, int c, const std::vector<uint8_t>& packet) {
    // forEachInUse is called with the table's lock held, as in the code under test. Clients are
    // visited in slot order, and that order sets which client gets each packet first.
    std::lock_guard lock(table_.lock());
    table_.forEachInUse(
        s, c, [&](ClientSlot& slot) { received[clientKey(slot.address)].push_back(packet); });
  }
  ClientTable& table_;
  Ring rings_[kStations][kChannels];
};

// Takes the batched calls as they come and checks what a run promises: all
// its packets but the last exactly one stride long, back to back.
class BatchCapture : public PacketSender {
 public:
  void sendTo(const uint8_t* data, int size, const ClientRoute& to) override {
    received[clientKey(to.peer)].emplace_back(data, data + size);
  }
  // A batch must name at least one client and no more than one channel's slots. The return value
  // counts every route as delivered.
  int sendToMany(const uint8_t* data, int size, const ClientRoute* to, int count) override {
    EXPECT_GT(count, 0);
    EXPECT_LE(count, kSlotsPerChannel);
    for (int i = 0; i < count; ++i) sendTo(data, size, to[i]);
    return count;
  }
  void sendRunToMany(const uint8_t* data, int stride, int packets, int lastSize,
                     const ClientRoute* to, int count) override {
    // A run is a block of packets laid end to end at kMaxDatagram spacing. Every packet but the
    // last must parse when given exactly one stride, so any short packet before the last fails the
    // check.
    EXPECT_EQ(stride, link::kMaxDatagram);
    EXPECT_GT(lastSize, 0);
    EXPECT_LE(lastSize, stride);
    for (int p = 0; p + 1 < packets; ++p) {
      link::DataPacketView view;
      EXPECT_TRUE(link::parseDataPacket(data + p * stride, stride, view)) << "not full size";
    }
    if (packets > 1) ++multiPacketRuns;
    for (int i = 0; i < count; ++i) {
      // The run is expanded client by client, so each client's sequence keeps the packet order of
      // the run.
      for (int p = 0; p < packets; ++p) {
        const uint8_t* packet = data + p * stride;
        received[clientKey(to[i].peer)].emplace_back(
            packet, packet + (p + 1 == packets ? lastSize : stride));
      }
    }
  }
  PerClient received;
  int multiPacketRuns = 0;
};

TEST(StreamFanOutBatchTest, EveryClientGetsThePacketsOfThePlainRuleInItsOrder) {
  TempDir dir;
  EventLog log(dir.file("Stationhub.log"));
  ClientTable table;
  SettingsTable settings;
  BatchCapture capture;
  StreamFanOut fanOut(table, capture, settings, log);
  ReferenceFanOut reference(table);

  const std::pair<int, int> lanes[] = {{0, 0}, {0, 1}, {3, 2}, {15, 3}};
  // The fixed seed makes the 4000-step workload, and any failure it finds, repeat exactly.
  std::mt19937 random(1234);
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  // Sizes at the fragment boundaries (a frame of whole fragments lets a run
  // go on into the next frame), a key frame, and the largest frame.
  const int sizes[] = {0, 1, 1003, 1004, 1005, 2008, 3000, 12000, 48000, 255 * 1004};
  uint16_t nextPort = 6000;
  uint32_t number = 0;
  std::vector<sockaddr_in> loggedIn;
  for (int step = 0; step < 4000; ++step) {
    const auto [s, c] = lanes[pick(4)];
    const int action = pick(100);
    // The steps are mixed as 35% video, 15% audio, 38% drain ticks, 6% logins, 5% logouts and 1%
    // ring resets, spread over the four lanes.
    if (action < 35) {
      std::vector<uint8_t> frame(static_cast<size_t>(pick(4) == 0 ? sizes[pick(10)] : pick(20000)));
      for (auto& b : frame) b = static_cast<uint8_t>(random());
      const bool key = pick(8) == 0;
      fanOut.onDataStreamReady(s, c, true, number, key, frame.data(),
                               static_cast<int>(frame.size()));
      reference.video(s, c, number, key, frame);
      ++number;
    } else if (action < 50) {
      // pick(1005) gives at most 1004 bytes, so every audio frame fits one fragment and is sent
      // rather than refused as too large.
      std::vector<uint8_t> frame(static_cast<size_t>(pick(1005)));
      for (auto& b : frame) b = static_cast<uint8_t>(random());
      fanOut.onDataStreamReady(s, c, false, number, true, frame.data(),
                               static_cast<int>(frame.size()));
      reference.audio(s, c, number, true, frame);
      ++number;
    } else if (action < 88) {
      fanOut.drainTick();
      reference.drainTick();
    } else if (action < 94) {
      const sockaddr_in a = address("127.1.0.9", nextPort++);
      // A login can return kNoSlot when the channel has no free slot. Only addresses that got a
      // slot are remembered for logout.
      if (table.login(s, c, a, fanOut) != kNoSlot) loggedIn.push_back(a);
    } else if (action < 99) {
      if (!loggedIn.empty()) {
        const size_t k = static_cast<size_t>(pick(static_cast<int>(loggedIn.size())));
        // Only the address is kept, not its lane, so the logout is tried on every lane.
        for (const auto& [ls, lc] : lanes) table.logout(ls, lc, loggedIn[k]);
        loggedIn.erase(loggedIn.begin() + static_cast<long>(k));
      }
    } else {
      fanOut.setUpRings(s);
      reference.setUpRings(s);
    }
  }
  // Each tick sends at least one packet from a ring that is not empty, and a ring holds at most
  // 256. So 300 ticks empty every ring.
  for (int t = 0; t < 300; ++t) {
    fanOut.drainTick();
    reference.drainTick();
  }
  EXPECT_FALSE(fanOut.hasQueued());
  EXPECT_GT(capture.multiPacketRuns, 100) << "the workload should drain runs of packets";
  // Equal map sizes mean both fan-outs reached the same set of clients. No header is stored in
  // this test, so logins add no header packets that the reference does not model.
  ASSERT_EQ(capture.received.size(), reference.received.size());
  size_t packets = 0;
  for (const auto& [client, expected] : reference.received) {
    const auto& got = capture.received[client];
    ASSERT_EQ(got.size(), expected.size()) << "client port " << ntohs(client.second);
    for (size_t i = 0; i < expected.size(); ++i)
      ASSERT_EQ(got[i], expected[i]) << "client port " << ntohs(client.second) << " packet " << i;
    packets += expected.size();
  }
  EXPECT_GT(packets, 20000u);
}

// The same comparison through the relay-port sender to clients on loopback:
// what arrives, datagram by datagram, is what the plain rule sends.
TEST(StreamFanOutBatchTest, ClientsOnLoopbackReceiveThePlainRulesDatagrams) {
  TempDir dir;
  EventLog log(dir.file("Stationhub.log"));
  ClientTable table;
  SettingsTable settings;
  link::UdpEndpoint relayEndpoint;
  ASSERT_TRUE(relayEndpoint.Create(0, link::UdpEndpoint::kDatagram, "127.1.0.1"));
  EndpointSender sender(relayEndpoint);
  StreamFanOut fanOut(table, sender, settings, log);
  ReferenceFanOut reference(table);

  const std::pair<int, int> lanes[] = {{2, 0}, {7, 3}};
  std::vector<std::unique_ptr<TestClient>> clients;
  // Six clients at distinct loopback addresses are split three and three between the two lanes.
  for (int i = 0; i < 6; ++i) {
    clients.push_back(std::make_unique<TestClient>(("127.1.0." + std::to_string(50 + i)).c_str()));
    const auto [s, c] = lanes[i % 2];
    ASSERT_NE(table.login(s, c, clients.back()->addressOf(), fanOut), kNoSlot);
  }
  PerClient received;
  size_t count = 0;
  auto readAll = [&] {
    for (auto& client : clients) {
      for (auto packet = client->receive(0); !packet.empty(); packet = client->receive(0)) {
        received[clientKey(client->addressOf())].push_back(std::move(packet));
        ++count;
      }
    }
  };

  std::mt19937 random(77);
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  const int sizes[] = {1004, 2008, 3000, 12000, 48000};
  for (uint32_t number = 0; number < 400; ++number) {
    const auto [s, c] = lanes[pick(2)];
    std::vector<uint8_t> frame(static_cast<size_t>(pick(3) == 0 ? sizes[pick(5)] : pick(9000)));
    for (auto& b : frame) b = static_cast<uint8_t>(random());
    // Only frames of at most 1004 bytes are sent as audio. The reference would deliver a larger
    // one that the fan-out refuses as too large.
    if (pick(5) == 0 && frame.size() <= 1004) {
      fanOut.onDataStreamReady(s, c, false, number, true, frame.data(),
                               static_cast<int>(frame.size()));
      reference.audio(s, c, number, true, frame);
    } else {
      fanOut.onDataStreamReady(s, c, true, number, number % 8 == 0, frame.data(),
                               static_cast<int>(frame.size()));
      reference.video(s, c, number, number % 8 == 0, frame);
    }
    for (int t = pick(3); t >= 0; --t) {
      fanOut.drainTick();
      reference.drainTick();
      readAll();
    }
  }
  // Draining stops once the fan-out reports nothing queued; the reference has the same rings and
  // empties them in step.
  while (fanOut.hasQueued()) {
    fanOut.drainTick();
    reference.drainTick();
    readAll();
  }
  size_t expectedCount = 0;
  for (const auto& [client, expected] : reference.received) expectedCount += expected.size();
  // Datagrams on loopback can still be in flight after the last tick. The loop keeps reading until
  // the expected count is reached, and the exact check below then catches any extra datagrams.
  ASSERT_TRUE(waitFor([&] {
    readAll();
    return count >= expectedCount;
  }));
  EXPECT_EQ(count, expectedCount);
  for (const auto& [client, expected] : reference.received) {
    const auto& got = received[client];
    ASSERT_EQ(got.size(), expected.size()) << "client port " << ntohs(client.second);
    for (size_t i = 0; i < expected.size(); ++i)
      ASSERT_EQ(got[i], expected[i]) << "client port " << ntohs(client.second) << " packet " << i;
  }
}

TEST(StreamFanOutBatchTest, HasQueuedFollowsTheRings) {
  TempDir dir;
  EventLog log(dir.file("Stationhub.log"));
  ClientTable table;
  SettingsTable settings;
  RecordingSender sender;
  StreamFanOut fanOut(table, sender, settings, log);
  EXPECT_FALSE(fanOut.hasQueued());
  const std::vector<uint8_t> audio(100, 1);
  fanOut.onDataStreamReady(5, 2, false, 1, true, audio.data(), 100);
  EXPECT_FALSE(fanOut.hasQueued()) << "audio never waits";
  const std::vector<uint8_t> frame(2500, 2);
  // 2500 bytes make three fragments. With w = 2 and r = 0 the ring drains one packet a tick, so
  // the first two ticks leave one queued and the third empties it.
  fanOut.onDataStreamReady(5, 2, true, 1, true, frame.data(), 2500);
  EXPECT_TRUE(fanOut.hasQueued());
  fanOut.drainTick();
  fanOut.drainTick();
  EXPECT_TRUE(fanOut.hasQueued());
  fanOut.drainTick();
  EXPECT_FALSE(fanOut.hasQueued());
  fanOut.onDataStreamReady(5, 2, true, 2, true, frame.data(), 2500);
  // Resetting the station's rings discards the frame just queued, so nothing counts as queued
  // afterwards.
  fanOut.setUpRings(5);
  EXPECT_FALSE(fanOut.hasQueued());
}

// The relay-port sender on loopback: runs and batches reach every client as
// the very datagrams one sendto each would give, in order, also past a client
// the kernel refuses (port 0) and past one sendmmsg's worth of addresses.
TEST(EndpointSenderTest, RunsAndBatchesReachEveryClientAsTheSameDatagramsInOrder) {
  link::UdpEndpoint relay;
  ASSERT_TRUE(relay.Create(0, link::UdpEndpoint::kDatagram, "127.1.0.1"));
  EndpointSender sender(relay);
  constexpr int kClientCount = 12;
  std::vector<std::unique_ptr<TestClient>> clients;
  std::vector<ClientRoute> to;
  for (int i = 0; i < kClientCount; ++i) {
    clients.push_back(std::make_unique<TestClient>(("127.1.0." + std::to_string(20 + i)).c_str()));
    to.push_back({clients.back()->addressOf(), {}});
    // A route to port 0 sits after the fifth client, so sends to the remaining clients must go on
    // past a destination the kernel refuses. The extra route also makes the list longer than one
    // kBatch.
    if (i == 4) to.push_back({address("127.1.0.40", 0), {}});  // refused by the kernel
  }
  ASSERT_GT(static_cast<int>(to.size()), EndpointSender::kBatch);

  constexpr int kStride = link::kMaxDatagram;
  constexpr int kPackets = 70;  // beyond one segmented send
  std::vector<uint8_t> run(static_cast<size_t>(kPackets) * kStride);
  std::mt19937 random(99);
  for (auto& b : run) b = static_cast<uint8_t>(random());

  struct Case {
    const char* what;
    int packets;
    int lastSize;
  };
  const Case cases[] = {
      {"one packet", 1, 20},
      {"five and a short one", 6, 500},
      {"two full", 2, kStride},
      {"seventy", kPackets, 777},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sender.sendRunToMany(run.data(), kStride, c.packets, c.lastSize, to.data(),
                         static_cast<int>(to.size()));
    for (int i = 0; i < kClientCount; ++i) {
      for (int p = 0; p < c.packets; ++p) {
        const auto got = clients[static_cast<size_t>(i)]->receive(2000000);
        const int size = p + 1 == c.packets ? c.lastSize : kStride;
        ASSERT_EQ(got,
                  std::vector<uint8_t>(run.begin() + p * kStride, run.begin() + p * kStride + size))
            << "client " << i << " packet " << p;
      }
      // After each case a client must hold exactly the run's packets and nothing more.
      EXPECT_TRUE(clients[static_cast<size_t>(i)]->receive(0).empty()) << "client " << i;
    }
  }
  // Only the 12 reachable clients are counted; the refused route is not.
  EXPECT_EQ(sender.sendToMany(run.data(), 300, to.data(), static_cast<int>(to.size())),
            kClientCount);
  for (auto& client : clients)
    EXPECT_EQ(client->receive(2000000), std::vector<uint8_t>(run.begin(), run.begin() + 300));
}

// Each client's packets leave from the local address of its route, whichever
// way they go: one by one, to a batch of clients, or as a segmented run; a
// route without one leaves the source to the system (here the bound address).
TEST(EndpointSenderTest, EachClientGetsItsPacketsFromTheLocalAddressOfItsRoute) {
  link::UdpEndpoint relay;
  ASSERT_TRUE(relay.Create(0, link::UdpEndpoint::kDatagram, "127.1.0.1"));
  EndpointSender sender(relay);
  const char* locals[] = {"127.1.0.2", "127.1.0.3", nullptr};
  std::vector<std::unique_ptr<TestClient>> clients;
  std::vector<ClientRoute> to;
  for (const char* local : locals) {
    // All three clients share one address, so only the source address in each route tells their
    // packets apart.
    clients.push_back(std::make_unique<TestClient>("127.1.0.30"));
    ClientRoute route{clients.back()->addressOf(), {}};
    if (local != nullptr) route.local = address(local, 0).sin_addr;
    to.push_back(route);
  }
  constexpr int kStride = link::kMaxDatagram;
  std::vector<uint8_t> run(5 * kStride, 0x5A);
  const auto expectFrom = [&](int packets, const char* what) {
    SCOPED_TRACE(what);
    for (size_t i = 0; i < clients.size(); ++i) {
      for (int p = 0; p < packets; ++p) {
        sockaddr_in from{};
        ASSERT_FALSE(clients[i]->receive(2000000, &from).empty()) << "client " << i;
        // A route with a local address sends from that address. The route without one sends from
        // the endpoint's bound address, and all three use the endpoint's port.
        EXPECT_EQ(link::addressText(from), locals[i] != nullptr ? locals[i] : "127.1.0.1")
            << "client " << i;
        EXPECT_EQ(link::portOf(from), relay.localPort());
      }
    }
  };
  for (const ClientRoute& route : to) sender.sendTo(run.data(), 40, route);
  expectFrom(1, "one by one");
  EXPECT_EQ(sender.sendToMany(run.data(), 40, to.data(), static_cast<int>(to.size())), 3);
  expectFrom(1, "a batch");
  // Five packets at full stride, the last cut to 300 bytes, so each client must receive five
  // datagrams.
  sender.sendRunToMany(run.data(), kStride, 5, 300, to.data(), static_cast<int>(to.size()));
  expectFrom(5, "a segmented run");
}

}  // namespace
}  // namespace stationhub::relay::testing
