/*
 * Checks a test-driven event loop in which windows made by createWindow receive posted messages
 * and timer ticks only when the test calls pump, advance, fireTimer or pumpUntil. Recorder is the
 * WindowHandler in every test: it logs each message's kind and value, and each tick's timer id
 * with the loop's clock at that moment, so a test can compare whole sequences. Tests post or set
 * timers through the returned Window, then drive the loop and check the Recorder or the loop's own
 * queries. One test posts from a worker thread and waits on the test thread with a time bound.
 */
#include "platform/ManualEventLoop.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace stationhub::platform {
namespace {

// Set loop before any timer can fire, since onWindowTimer reads the clock through it. Set window
// before setting killOnTick, since the tick handler kills the timer through it.
struct Recorder : WindowHandler {
  std::vector<std::pair<uint32_t, uintptr_t>> messages;
  std::vector<std::pair<int, uint32_t>> ticks;  // timer id, clock at the tick
  Window* window = nullptr;
  ManualEventLoop* loop = nullptr;
  bool killOnTick = false;
  void onWindowMessage(uint32_t m, uintptr_t w, intptr_t) override { messages.emplace_back(m, w); }
  void onWindowTimer(int id) override {
    // Logging the clock with each tick lets a test check when each tick fired, not just how many
    // fired.
    ticks.emplace_back(id, loop->tickCount());
    // Killing from inside the handler lets a test check that a timer killed during its own tick
    // gets no further ticks within the same advance.
    if (killOnTick) window->killTimer(id);
  }
};

TEST(ManualEventLoop, PumpDeliversInOrderAndRemovePostedDropsOneKind) {
  ManualEventLoop loop;
  Recorder r;
  auto w = loop.createWindow(r);
  w->post(1, 10);
  w->post(2, 20);
  w->post(1, 11);
  // Both kind-1 messages (values 10 and 11) are dropped, and kind 2 stays. So pump delivers, and
  // counts, one message.
  w->removePosted(1);
  EXPECT_EQ(loop.pump(), 1);
  ASSERT_EQ(r.messages.size(), 1u);
  EXPECT_EQ(r.messages[0], std::make_pair(2u, uintptr_t{20}));
}

TEST(ManualEventLoop, AdvanceFiresTimersOncePerPeriodInDeadlineOrder) {
  ManualEventLoop loop;
  Recorder r;
  r.loop = &loop;
  auto w = loop.createWindow(r);
  w->setTimer(3, std::chrono::milliseconds(10));
  w->setTimer(2, std::chrono::milliseconds(25));
  // Timer 3 is due every 10 ms and timer 2 every 25 ms, so 50 ms gives 3 at 10, 20, 30, 40, 50 and
  // 2 at 25, 50. At 50 both are due, and 3 comes first because it was set first.
  loop.advance(std::chrono::milliseconds(50));
  // Timers due at the same moment fire in the order they were set.
  std::vector<std::pair<int, uint32_t>> expected{{3, 10}, {3, 20}, {2, 25}, {3, 30},
                                                 {3, 40}, {3, 50}, {2, 50}};
  EXPECT_EQ(r.ticks, expected);
  EXPECT_EQ(loop.tickCount(), 50u);
}

// Two windows with a timer of the same id: the window named is the one fired.
TEST(ManualEventLoop, FiresTheTimerOfTheWindowNamed) {
  ManualEventLoop loop;
  Recorder a, b;
  a.loop = b.loop = &loop;
  auto wa = loop.createWindow(a);
  auto wb = loop.createWindow(b);
  wa->setTimer(1, std::chrono::milliseconds(10));
  wb->setTimer(1, std::chrono::milliseconds(30));
  // Timer ids belong to a window, so both windows hold an id 1 with its own period.
  EXPECT_EQ(loop.timerPeriod(*wb, 1), std::chrono::milliseconds(30));
  ASSERT_TRUE(loop.fireTimer(*wb, 1));
  EXPECT_TRUE(a.ticks.empty());
  EXPECT_EQ(b.ticks.size(), 1u);
  wb->killTimer(1);
  EXPECT_FALSE(loop.isTimerSet(*wb, 1));
  EXPECT_TRUE(loop.isTimerSet(*wa, 1));
  // Once killed, fireTimer on that window reports false and delivers nothing, which leaves b at
  // one tick.
  EXPECT_FALSE(loop.fireTimer(*wb, 1));
  EXPECT_EQ(b.ticks.size(), 1u);
}

TEST(ManualEventLoop, KilledTimerStopsAndRestartRestartsThePeriod) {
  ManualEventLoop loop;
  Recorder r;
  r.loop = &loop;
  auto w = loop.createWindow(r);
  r.window = w.get();
  r.killOnTick = true;
  w->setTimer(7, std::chrono::milliseconds(100));
  // Left alone, 1000 ms at a 100 ms period would give ten ticks. The kill in the handler leaves
  // one.
  loop.advance(std::chrono::milliseconds(1000));
  EXPECT_EQ(r.ticks.size(), 1u);
  EXPECT_FALSE(loop.isTimerSet(7));

  r.killOnTick = false;
  w->setTimer(7, std::chrono::milliseconds(100));
  loop.advance(std::chrono::milliseconds(50));
  // The first setTimer would fire at 100 ms. The second one, at 50 ms, moves the tick to 150 ms,
  // so 99 ms more gives nothing and 1 ms more gives it. The count of 1 until then is the tick from
  // the first part.
  w->setTimer(7, std::chrono::milliseconds(100));  // restart: next tick 100 ms from now
  loop.advance(std::chrono::milliseconds(99));
  EXPECT_EQ(r.ticks.size(), 1u);
  loop.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(r.ticks.size(), 2u);
}

TEST(ManualEventLoop, MessagesPostedFromAnotherThreadAreWaitedForWithABound) {
  ManualEventLoop loop;
  Recorder r;
  auto w = loop.createWindow(r);
  // Nothing has been posted yet, so the wait ends false after its 1 ms bound.
  EXPECT_FALSE(loop.waitForPosted(std::chrono::milliseconds(1)));
  std::thread worker([&] {
    for (int i = 0; i < 100; ++i) w->post(5, static_cast<uintptr_t>(i));
  });
  // The predicate reads r.messages only on this thread, where pump delivers. The worker only
  // posts.
  EXPECT_TRUE(loop.pumpUntil([&] { return r.messages.size() == 100; }, std::chrono::seconds(5)));
  worker.join();
  // Posts from one thread arrive in the order they were made: values 0 to 99.
  for (int i = 0; i < 100; ++i) EXPECT_EQ(r.messages[i].second, static_cast<uintptr_t>(i));
}

TEST(ManualEventLoop, DestroyedWindowGetsNothingMore) {
  ManualEventLoop loop;
  Recorder r;
  auto w = loop.createWindow(r);
  w->post(1);
  w->setTimer(1, std::chrono::milliseconds(1));
  // Destroying the window drops its pending post and its timer, so pump delivers 0 and advance
  // brings no tick.
  w.reset();
  EXPECT_EQ(loop.pump(), 0);
  loop.advance(std::chrono::milliseconds(10));
  EXPECT_TRUE(r.ticks.empty());
}

}  // namespace
}  // namespace stationhub::platform
