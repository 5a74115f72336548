// How many units a stream lost before each frame: by the frame numbers while
// frames come close together (wrapping at 256, a restarted numbering counting
// no loss), by the clock after a silence, never more than the bound.

#include "media/GapTracker.h"

#include <gtest/gtest.h>

namespace stationhub::media {
namespace {

TEST(GapTracker, CountsLostFramesByNumberAndSilencesByClock) {
  struct Step {
    const char* what;
    uint32_t number;
    uint32_t tick;
    int32_t units;
    int32_t lost;
  };
  // 40 ms frames (25 a second); the maximum is five minutes of them.
  const Step steps[] = {
      {"the first frame", 250, 1000, 1, 0},
      {"the next number", 251, 1040, 1, 0},
      {"three numbers skipped", 255, 1200, 1, 3},
      {"across the wrap, one skipped", 1, 1280, 1, 1},
      {"bunched up after a stall: the numbers count", 2, 1280, 1, 0},
      {"the same number again", 2, 1320, 1, 0},
      {"backwards: a numbering begun anew", 0, 1360, 1, 0},
      {"half a cycle on is still a loss", 128, 1400, 1, 127},
      {"just short of a silence: still the numbers", 129, 3399, 1, 0},
      {"a silence of 2.48 s: the clock, whatever the number", 77, 5879, 1, 61},
      {"a silence of 90 s", 78, 95879, 1, 2249},
      {"a clock jump of three weeks: at most five minutes", 79, 1814495879u, 1, 7500},
      {"a clock gone backwards is a jump of the wrap", 80, 1000, 1, 7500},
      {"a frame of two units after a skip", 82, 1080, 2, 1},
      {"a lost frame counts as long as the one before it", 84, 1200, 1, 2},
      {"after a silence the previous frame's units are not lost", 9, 4200, 1, 74},
  };
  GapTracker gaps;
  gaps.start(40.0);
  EXPECT_EQ(gaps.maxLost(), 7500);
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    EXPECT_EQ(gaps.lostBefore(s.number, s.tick, s.units), s.lost);
  }
}

// A new stream starts afresh, and a stream without a frame duration (a rate of
// 0) never counts a loss.
TEST(GapTracker, StartBeginsAfreshAndAStreamWithoutADurationLosesNothing) {
  GapTracker gaps;
  gaps.start(40.0);
  EXPECT_EQ(gaps.lostBefore(10, 0), 0);
  EXPECT_EQ(gaps.lostBefore(20, 40), 9);
  gaps.start(40.0);
  EXPECT_EQ(gaps.lostBefore(90, 100000), 0);
  EXPECT_EQ(gaps.lostBefore(91, 100040), 0);
  gaps.start(0.0);
  EXPECT_EQ(gaps.lostBefore(1, 0), 0);
  EXPECT_EQ(gaps.lostBefore(50, 10), 0);
  EXPECT_EQ(gaps.lostBefore(51, 60000), 0);
}

}  // namespace
}  // namespace stationhub::media
