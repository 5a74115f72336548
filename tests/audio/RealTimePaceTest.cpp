// The real-time limit that file playback and capture share: how far ahead of
// real time a device may be, and how long a sound beyond that waits.
#include "audio/RealTimePace.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace stationhub::audio {
namespace {

TEST(RealTimePaceTest, SoundMayRunAheadOnlyByDriftAndALateNotice) {
  struct Case {
    uint32_t startTick;  // real time counts from sound 1000 ms at this tick
    uint32_t passed;
    int64_t limit;
  };
  // The tick count wraps like a 32-bit millisecond count.
  for (const Case& c : {Case{5000, 0, 1250}, Case{5000, 99, 1349}, Case{5000, 1000, 2260},
                        Case{5000, 60000, 61850}, Case{0xFFFFFF00u, 1000, 2260}}) {
    RealTimePace pace;
    pace.restart(1000, c.startTick);
    const uint32_t tick = c.startTick + c.passed;
    EXPECT_EQ(pace.realTime(tick), 1000 + static_cast<int64_t>(c.passed)) << c.passed;
    EXPECT_EQ(pace.limit(tick), c.limit) << c.passed;
    // The sound at the limit may be there now, a millisecond past it waits.
    EXPECT_EQ(pace.wait(c.limit, tick), 0u) << c.passed;
    EXPECT_GT(pace.wait(c.limit + 1, tick), 0u) << c.passed;
  }
}

TEST(RealTimePaceTest, WaitEndsAtTheFirstTickWhoseLimitReachesTheSound) {
  RealTimePace pace;
  pace.restart(0, 100);
  for (uint32_t passed : {0u, 7u, 500u, 12345u}) {
    for (int64_t ms : {0, 250, 251, 1000, 26122, 100000}) {
      const uint32_t tick = 100 + passed;
      const uint32_t w = pace.wait(ms, tick);
      EXPECT_GE(pace.limit(tick + w), ms) << passed << " " << ms;
      if (w > 0) {
        EXPECT_LT(pace.limit(tick + w - 1), ms) << passed << " " << ms;
      }
    }
  }
}

}  // namespace
}  // namespace stationhub::audio
