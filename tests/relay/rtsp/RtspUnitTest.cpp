// The RTSP side's own parts: the window thread's queue to the feed thread,
// the sound's G.711 coding and the --rtsp address.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "relay/rtsp/FrameQueue.h"
#include "relay/rtsp/Mulaw.h"
#include "relay/rtsp/RtspServer.h"

namespace stationhub::relay::rtsp {
namespace {

std::vector<uint8_t> bytes(size_t size, uint8_t fill) {
  return std::vector<uint8_t>(size, fill);
}

struct Taken {
  FeedKind kind;
  bool key;
  bool lostBefore;
  size_t size;
  uint8_t first;
};

std::vector<Taken> takeAll(FrameQueue& q) {
  std::vector<Taken> out;
  FeedEntry e;
  while (q.peek(e)) {
    out.push_back({e.kind, e.key, e.lostBefore, e.size, e.size > 0 ? e.data[0] : uint8_t{0}});
    q.pop();
  }
  return out;
}

TEST(FrameQueueTest, EntriesComeOutInOrderWithTheirBytesAcrossTheWrap) {
  FrameQueue q;
  q.setUp();
  // Frames of 300 KiB wrap the 1 MiB buffer every few; the reader keeps up.
  for (int round = 0; round < 20; ++round) {
    const auto frame = bytes(300 * 1024, static_cast<uint8_t>(round));
    ASSERT_TRUE(q.push(FeedKind::kVideo, round % 4 == 0, frame.data(), frame.size()));
    const auto sound = bytes(508, static_cast<uint8_t>(100 + round));
    ASSERT_TRUE(q.push(FeedKind::kAudio, true, sound.data(), sound.size()));
    FeedEntry e;
    ASSERT_TRUE(q.peek(e));
    EXPECT_EQ(e.kind, FeedKind::kVideo);
    EXPECT_EQ(e.size, frame.size());
    EXPECT_EQ(std::memcmp(e.data, frame.data(), frame.size()), 0);
    q.pop();
    ASSERT_TRUE(q.peek(e));
    EXPECT_EQ(e.kind, FeedKind::kAudio);
    EXPECT_EQ(e.data[507], 100 + round);
    q.pop();
  }
  FeedEntry none;
  EXPECT_FALSE(q.peek(none));
  EXPECT_EQ(q.dropped(), 0u);
}

// A reader that stalls never holds up the writer: what finds no room is
// dropped, and the video then waits for its next key frame, marked as
// following a loss.
TEST(FrameQueueTest, AFullQueueDropsAndTheVideoGoesOnAtTheNextKeyFrame) {
  FrameQueue q;
  q.setUp();
  const auto frame = bytes(200 * 1024, 1);
  int accepted = 0;
  for (int i = 0; i < 8; ++i)
    accepted += q.push(FeedKind::kVideo, i == 0, frame.data(), frame.size());
  EXPECT_EQ(accepted, 5) << "five frames of 200 KiB fit in 1 MiB";
  EXPECT_EQ(q.dropped(), 3u);
  takeAll(q);
  // Room again, but a frame that is not a key frame is still dropped.
  EXPECT_FALSE(q.push(FeedKind::kVideo, false, frame.data(), frame.size()));
  const auto sound = bytes(508, 9);
  EXPECT_TRUE(q.push(FeedKind::kAudio, true, sound.data(), sound.size()));
  const auto key = bytes(1000, 7);
  EXPECT_TRUE(q.push(FeedKind::kVideo, true, key.data(), key.size()));
  const auto taken = takeAll(q);
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_TRUE(taken[0].lostBefore) << "the first entry after the loss says so";
  EXPECT_EQ(taken[1].first, 7);
  EXPECT_TRUE(taken[1].key);
  EXPECT_FALSE(taken[1].lostBefore);
}

TEST(FrameQueueTest, AFrameLostOrAStationDownSkipsTheVideoToTheNextKeyFrame) {
  for (const bool down : {false, true}) {
    SCOPED_TRACE(down ? "station down" : "frame lost");
    FrameQueue q;
    q.setUp();
    const auto frame = bytes(100, 3);
    ASSERT_TRUE(q.push(FeedKind::kVideo, true, frame.data(), frame.size()));
    if (down)
      ASSERT_TRUE(q.push(FeedKind::kDown, false, nullptr, 0));
    else
      q.markLost();
    EXPECT_FALSE(q.push(FeedKind::kVideo, false, frame.data(), frame.size()));
    EXPECT_TRUE(q.push(FeedKind::kVideo, true, frame.data(), frame.size()));
    const auto taken = takeAll(q);
    ASSERT_EQ(taken.size(), down ? 3u : 2u);
    EXPECT_TRUE(taken.back().key);
  }
}

TEST(FrameQueueTest, EntriesRunOutBeforeBytesForManySmallEvents) {
  FrameQueue q;
  q.setUp();
  const auto small = bytes(10, 1);
  size_t accepted = 0;
  for (size_t i = 0; i < FrameQueue::kEntries + 10; ++i)
    accepted += q.push(FeedKind::kAudio, true, small.data(), small.size());
  EXPECT_EQ(accepted, FrameQueue::kEntries);
  EXPECT_EQ(takeAll(q).size(), FrameQueue::kEntries);
}

// The window thread and the feed thread at once: every entry the reader sees
// is whole and in order, and what the writer dropped the reader never sees.
TEST(FrameQueueTest, AWriterAndAReaderOnTwoThreadsSeeTheSameOrder) {
  FrameQueue q;
  q.setUp();
  constexpr uint32_t kFrames = 20000;
  std::atomic<bool> done{false};
  std::vector<uint32_t> accepted;
  std::thread writer([&] {
    std::vector<uint8_t> frame(64 * 1024);
    for (uint32_t n = 0; n < kFrames; ++n) {
      // Sizes from 4 bytes to 64 KiB, each frame filled with its number.
      const size_t size = 4 + (n * 2654435761u) % (frame.size() - 4);
      std::memcpy(frame.data(), &n, 4);
      std::memset(frame.data() + 4, static_cast<int>(n & 0xFF), size - 4);
      if (q.push(FeedKind::kAudio, true, frame.data(), size)) accepted.push_back(n);
    }
    done.store(true);
  });
  std::vector<uint32_t> seen;
  bool whole = true;
  FeedEntry e;
  for (;;) {
    const bool finished = done.load();
    while (q.peek(e)) {
      uint32_t n = 0;
      std::memcpy(&n, e.data, 4);
      for (size_t i = 4; i < e.size; ++i) whole = whole && e.data[i] == (n & 0xFF);
      seen.push_back(n);
      q.pop();
    }
    if (finished) break;
    std::this_thread::yield();
  }
  writer.join();
  EXPECT_TRUE(whole);
  EXPECT_EQ(seen, accepted);
  EXPECT_GT(seen.size(), 0u);
}

TEST(MulawTest, CodesKnownValuesAndComesBackWithinItsStep) {
  EXPECT_EQ(mulawFromLinear(0), 0xFF);
  EXPECT_EQ(mulawFromLinear(-1), 0x7F);
  EXPECT_EQ(mulawFromLinear(32767), 0x80);
  EXPECT_EQ(mulawFromLinear(-32768), 0x00);
  for (int v = -32768; v <= 32767; v += 7) {
    const int back = linearFromMulaw(mulawFromLinear(static_cast<int16_t>(v)));
    // The step grows with the level: 1/16 of the segment, at least 8.
    const int tolerance = std::max(16, std::abs(v) / 16);
    ASSERT_LE(std::abs(back - std::clamp(v, -32635, 32635)), tolerance) << v;
  }
}

TEST(RtspAddressTest, ReadsPortHostAndBracketedIpv6) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    int port;
  };
  const Case cases[] = {
      {"8554", true, "127.0.0.1", 8554},
      {"0", true, "127.0.0.1", 0},
      {"127.0.0.5:554", true, "127.0.0.5", 554},
      {"[::1]:8554", true, "::1", 8554},
      {"0.0.0.0:8554", true, "0.0.0.0", 8554},
      {"65536", false, "", 0},
      {"::1:8554", false, "", 0},
      {":8554", false, "", 0},
      {"host:", false, "", 0},
      {"12a", false, "", 0},
      {"", false, "", 0},
      {"[]:1", false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string host;
    int port = -1;
    ASSERT_EQ(parseRtspAddress(c.text, host, port), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(port, c.port);
  }
}

TEST(RtspAddressTest, OnlyLoopbackAddressesStayOnTheMachine) {
  EXPECT_FALSE(beyondLoopback("127.0.0.1"));
  EXPECT_FALSE(beyondLoopback("127.6.1.1"));
  EXPECT_FALSE(beyondLoopback("::1"));
  EXPECT_FALSE(beyondLoopback("localhost"));
  EXPECT_TRUE(beyondLoopback("0.0.0.0"));
  EXPECT_TRUE(beyondLoopback("192.168.1.20"));
  EXPECT_TRUE(beyondLoopback("::"));
  EXPECT_TRUE(beyondLoopback("camera.example"));
}

}  // namespace
}  // namespace stationhub::relay::rtsp
