#include "link/StreamWatch.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace stationhub::link {
namespace {

// The window's tick count wraps like a 32-bit millisecond count: a run that
// starts just before the wrap goes stale, logs in again and times its frames
// as one that does not.
TEST(StreamWatch, TimesStayRightAcrossTheTickCountsWrap) {
  for (const uint32_t start : {uint32_t{1000}, uint32_t{0xFFFFFFFF - 3000}}) {
    SCOPED_TRACE(start);
    StreamWatch watch;
    watch.start(start, 7);
    EXPECT_EQ(watch.signal(), StreamWatch::Signal::kConnecting);
    uint32_t now = start;
    // Ten frames a second for two seconds, the watch ticking every 500 ms.
    for (int i = 1; i <= 20; ++i) {
      now += 100;
      watch.noteVideoFrame(now);
      if (i % 5 == 0) {
        EXPECT_FALSE(watch.tick(now, 7 + static_cast<uint64_t>(i)));
      }
    }
    EXPECT_EQ(watch.signal(), StreamWatch::Signal::kLive);
    EXPECT_NEAR(watch.frameRate(), 10.0, 0.5);
    // No frame and no packet from now on: stale after 2 s, and a new login is
    // due 10 s after the last packet, then every 10 s.
    const uint32_t lastPacket = now;
    int relogins = 0;
    for (int i = 1; i <= 60; ++i) {
      now += 500;
      if (watch.tick(now, 27)) {
        ++relogins;
        EXPECT_EQ((now - lastPacket) % 10000, 0u) << i;
      }
      if (now - lastPacket == 1500) {
        EXPECT_EQ(watch.signal(), StreamWatch::Signal::kLive);
      }
      if (now - lastPacket == 2000) {
        EXPECT_EQ(watch.signal(), StreamWatch::Signal::kNoSignal);
      }
    }
    EXPECT_EQ(relogins, 3);
    EXPECT_EQ(watch.relogins(), 3);
    EXPECT_EQ(watch.frameRate(), 0.0);
    watch.stop();
    EXPECT_EQ(watch.signal(), StreamWatch::Signal::kStopped);
  }
}

}  // namespace
}  // namespace stationhub::link
