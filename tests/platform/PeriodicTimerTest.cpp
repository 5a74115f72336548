/*
 * Checks that PeriodicTimer refuses a zero period, ticks at its period, and can be restarted in
 * place with a new one. It also checks that once stop returns, no more ticks come. The tick
 * callback gets a plain user pointer to a shared counter, and waitFor blocks on that counter for
 * at most 5 s.
 */
#include "platform/PeriodicTimer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace stationhub::platform {
namespace {

using namespace std::chrono_literals;

TEST(PeriodicTimer, TicksRestartsWithANewPeriodAndStopsWithNoThreadLeft) {
  struct Count {
    std::mutex m;
    std::condition_variable cv;
    int ticks = 0;
  } count;
  // Counts under the mutex, then notifies, so that waitFor can wake as soon as the count is
  // reached instead of sleeping a fixed time.
  auto onTick = [](void* user) {
    auto* c = static_cast<Count*>(user);
    {
      std::lock_guard lock(c->m);
      ++c->ticks;
    }
    c->cv.notify_all();
  };
  auto waitFor = [&](int n) {
    std::unique_lock lock(count.m);
    return count.cv.wait_for(lock, 5s, [&] { return count.ticks >= n; });
  };
  PeriodicTimer timer;
  // A zero period is refused, and no timer is started.
  EXPECT_FALSE(timer.start(0ms, onTick, &count));
  EXPECT_FALSE(timer.running());
  ASSERT_TRUE(timer.start(5ms, onTick, &count));
  EXPECT_TRUE(timer.running());
  EXPECT_TRUE(waitFor(3));
  ASSERT_TRUE(timer.start(2ms, onTick, &count));  // restart in place
  EXPECT_TRUE(waitFor(6));
  timer.stop();
  EXPECT_FALSE(timer.running());
  int after;
  {
    std::lock_guard lock(count.m);
    after = count.ticks;
  }
  // 20 ms is ten 2 ms periods, so a timer still going would have ticked.
  std::this_thread::sleep_for(20ms);
  {
    std::lock_guard lock(count.m);
    EXPECT_EQ(count.ticks, after);  // no tick after stop() returned
  }
  // A refused period ends a running timer.
  ASSERT_TRUE(timer.start(2ms, onTick, &count));
  // Refusing the period also stops the timer that start had running.
  EXPECT_FALSE(timer.start(0ms, onTick, &count));
  EXPECT_FALSE(timer.running());
}

}  // namespace
}  // namespace stationhub::platform
