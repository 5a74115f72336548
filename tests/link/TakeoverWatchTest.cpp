// Links lost soon after they were made, in a row, point at another host
// linking the same video server; one link that lasts clears the suspicion.
#include "link/TakeoverWatch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace stationhub::link {
namespace {

using namespace std::chrono_literals;

TEST(TakeoverWatchTest, ThreeQuickLossesInARowAreToldOnceUntilALinkLasts) {
  struct Step {
    std::chrono::milliseconds lasted;
    bool told;       // this loss makes another host suspected
    bool suspected;  // afterwards
  };
  const std::vector<Step> steps = {
      {5s, false, false},    {12s, false, false},  // two quick losses: not yet
      {29999ms, true, true},                       // the third: told
      {6s, false, true},     {1s, false, true},    // more: still suspected, not told again
      {30s, false, false},                         // a link that lasted clears it
      {5s, false, false},    {5s, false, false},   {5s, true, true},  // and it can come back
      {5s, false, true},     {2min, false, false}, {4s, false, false},
  };
  TakeoverWatch watch;
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(watch.lost(steps[i].lasted), steps[i].told);
    EXPECT_EQ(watch.suspected(), steps[i].suspected);
  }
  EXPECT_EQ(watch.quickLossesInARow(), 1);
}

}  // namespace
}  // namespace stationhub::link
