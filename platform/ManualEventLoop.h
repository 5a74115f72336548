#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "platform/EventLoop.h"

namespace stationhub::platform {

// A window thread that runs only when told: the test thread is the window
// thread, pump() delivers queued messages, advance() moves a virtual clock and
// fires the timers that fall due. Worker threads may post at any time; a test
// waits for their messages with waitForPosted(), which is always bounded.
class ManualEventLoop : public EventLoop {
 public:
  ManualEventLoop();
  ~ManualEventLoop() override;

  std::unique_ptr<Window> createWindow(WindowHandler& handler) override;
  uint32_t tickCount() const override;

  // Delivers the messages queued now (and any that they queue in turn), at most
  // `limit`. Returns how many were delivered.
  int pump(int limit = 100000);
  // Moves the clock on by `span`, firing each due timer once per period passed,
  // in deadline order, and pumping posted messages between timer ticks.
  void advance(std::chrono::milliseconds span);
  // Fires timer timerId of whichever window set it, now, without moving the clock.
  // Returns false when no window has that timer set.
  bool fireTimer(int timerId);
  // Fires timer timerId of the given window (one of this loop's), now;
  // false when that window has no such timer set. For tests whose engines
  // each have a window with timers of the same id.
  bool fireTimer(const Window& window, int timerId);
  // Waits until at least one message is queued or the timeout passes.
  bool waitForPosted(std::chrono::milliseconds timeout);
  // Pumps until `done` holds or the timeout passes; returns done().
  template <typename Pred>
  bool pumpUntil(Pred done, std::chrono::milliseconds timeout);

  size_t pendingMessages() const;
  bool isTimerSet(int timerId) const;
  std::chrono::milliseconds timerPeriod(int timerId) const;
  bool isTimerSet(const Window& window, int timerId) const;
  std::chrono::milliseconds timerPeriod(const Window& window, int timerId) const;

 private:
  class ManualWindow;
  struct Posted {
    ManualWindow* window;
    uint32_t message;
    uintptr_t wParam;
    intptr_t lParam;
  };
  struct Timer {
    ManualWindow* window;
    int id;
    std::chrono::milliseconds period;
    uint64_t due;
  };

  void post(ManualWindow* window, uint32_t message, uintptr_t wParam, intptr_t lParam);
  void removePosted(ManualWindow* window, uint32_t message);
  void setTimer(ManualWindow* window, int timerId, std::chrono::milliseconds period);
  void killTimer(ManualWindow* window, int timerId);
  void forget(ManualWindow* window);
  const Timer* findTimer(const Window& window, int timerId) const;

  // Guarded by mutex_: worker threads post while the test thread pumps.
  mutable std::mutex mutex_;
  std::condition_variable posted_;
  std::deque<Posted> queue_;
  // Timers and the clock belong to the test thread.
  std::vector<Timer> timers_;
  uint64_t nowMs_ = 0;
};

template <typename Pred>
bool ManualEventLoop::pumpUntil(Pred done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  pump();
  while (!done()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    waitForPosted(std::min<std::chrono::milliseconds>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) +
            std::chrono::milliseconds(1),
        std::chrono::milliseconds(50)));
    pump();
  }
  return true;
}

}  // namespace stationhub::platform
