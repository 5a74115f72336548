// The events' two fixed buffers at their edges: the pre-roll and the
// hand-over queue, each small enough here to wrap and fill.
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "relay/events/PrerollBuffer.h"
#include "relay/events/TapQueue.h"

namespace stationhub::relay::events {
namespace {

std::vector<uint8_t> bytes(size_t size, uint8_t first) {
  std::vector<uint8_t> b(size);
  std::iota(b.begin(), b.end(), first);
  return b;
}

PrerollBuffer::Frame frame(const std::vector<uint8_t>& data, int64_t timeMs, bool key) {
  return {data.data(), static_cast<uint32_t>(data.size()), timeMs, 0, true, key, false};
}

// What the buffer holds: each frame's time, in order, after checking its bytes.
std::vector<int64_t> held(const PrerollBuffer& b) {
  std::vector<int64_t> times;
  for (size_t i = 0; i < b.count(); ++i) {
    const PrerollBuffer::Frame f = b.at(i);
    const auto expected = bytes(f.size, static_cast<uint8_t>(f.timeMs));
    EXPECT_EQ(std::vector<uint8_t>(f.data, f.data + f.size), expected) << f.timeMs;
    times.push_back(f.timeMs);
  }
  return times;
}

TEST(PrerollBufferTest, WrapsDropsTheOldestWhenFullAndTrimsToTheKeyFrame) {
  PrerollBuffer b;
  b.allocate(100, 4);
  // 30-byte frames: three fit in 100 bytes, the fourth wraps over the first.
  for (int64_t t = 0; t < 3; ++t) b.push(frame(bytes(30, static_cast<uint8_t>(t)), t, t == 0));
  EXPECT_EQ(held(b), (std::vector<int64_t>{0, 1, 2}));
  EXPECT_FALSE(b.overflowed());
  b.push(frame(bytes(30, 3), 3, false));
  EXPECT_EQ(held(b), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_TRUE(b.overflowed());
  // A frame that needs the room of two.
  b.push(frame(bytes(55, 4), 4, true));
  EXPECT_EQ(held(b), (std::vector<int64_t>{3, 4}));
  // The table of four frames fills before the bytes do.
  for (int64_t t = 5; t < 9; ++t) b.push(frame(bytes(1, static_cast<uint8_t>(t)), t, t == 7));
  EXPECT_EQ(held(b), (std::vector<int64_t>{5, 6, 7, 8}));
  EXPECT_EQ(b.newestKeyAtOrBefore(8), 2);
  EXPECT_EQ(b.newestKeyAtOrBefore(6), -1);
  EXPECT_EQ(b.oldestKey(), 2);
  // Trim keeps from the newest key frame at least the pre-roll old.
  b.trim(9, 5);
  EXPECT_EQ(held(b), (std::vector<int64_t>{5, 6, 7, 8})) << "no key frame that old";
  b.trim(9, 2);
  EXPECT_EQ(held(b), (std::vector<int64_t>{7, 8}));
  // Larger than the whole buffer: kept nowhere, and the buffer is empty.
  EXPECT_FALSE(b.push(frame(bytes(100, 9), 9, true)));
  EXPECT_EQ(b.count(), 0u);
  b.clear();
  EXPECT_FALSE(b.overflowed());
}

TEST(TapQueueTest, RecordsWrapWithTheirBytesAndAFullQueueRefuses) {
  TapQueue q(512);
  uint32_t written = 0, read = 0;
  // Records of 40 to 100 bytes: the queue wraps many times, with pad
  // records and with a tail too short for one.
  for (int round = 0; round < 200; ++round) {
    const uint32_t size = 16 + static_cast<uint32_t>(round * 37 % 61);
    TapRecord* r = q.begin(size);
    ASSERT_NE(r, nullptr) << round;
    r->kind = TapRecord::kFrame;
    r->number = written++;
    const auto data = bytes(size, static_cast<uint8_t>(r->number));
    std::copy(data.begin(), data.end(), r->payload());
    EXPECT_EQ(q.front() == nullptr, read == written - 1) << "not seen before commit";
    q.commit();
    if (round % 3 == 2) {
      while (const TapRecord* f = q.front()) {
        ASSERT_EQ(f->number, read);
        EXPECT_EQ(std::vector<uint8_t>(f->payload(), f->payload() + f->size),
                  bytes(f->size, static_cast<uint8_t>(read)));
        ++read;
        q.pop();
      }
    }
  }
  // Full: refused and counted, and what was in it is still whole.
  while (TapRecord* r = q.begin(40)) {
    r->kind = TapRecord::kFrame;
    r->number = written++;
    q.commit();
  }
  EXPECT_EQ(q.refused(), 1u);
  EXPECT_GT(written - read, 5u) << "filled";
  while (const TapRecord* f = q.front()) {
    EXPECT_EQ(f->number, read++);
    q.pop();
  }
  EXPECT_EQ(read, written);
  EXPECT_EQ(q.begin(600), nullptr) << "larger than the queue";
}

}  // namespace
}  // namespace stationhub::relay::events
