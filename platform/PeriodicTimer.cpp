/*
 * start() stores the period, deadline and callback under mutex_ and either wakes the running
 * worker or launches run() on a new thread; stop() sets quit_, wakes the worker and joins it.
 * controlMutex_ keeps start and stop from racing over thread_.
 */
#include "platform/PeriodicTimer.h"

namespace stationhub::platform {

PeriodicTimer::~PeriodicTimer() {
  stop();
}

bool PeriodicTimer::start(std::chrono::milliseconds period, Tick tick, void* user) {
  std::lock_guard control(controlMutex_);
  if (period.count() <= 0 || tick == nullptr) {
    // A refused period leaves no timer running, as a failed restart would.
    std::unique_lock lock(mutex_);
    if (!running_) return false;
    quit_ = true;
    lock.unlock();
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
    return false;
  }
  {
    std::lock_guard lock(mutex_);
    period_ = period;
    deadline_ = std::chrono::steady_clock::now() + period_;
    tick_ = tick;
    user_ = user;
    // The sleeping thread wakes, sees its deadline changed and sleeps again to the new one.
    if (running_) {
      changed_.notify_all();
      return true;
    }
    quit_ = false;
    running_ = true;
  }
  if (thread_.joinable()) thread_.join();
  thread_ = std::thread([this] { run(); });
  return true;
}

void PeriodicTimer::stop() {
  std::lock_guard control(controlMutex_);
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool PeriodicTimer::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

void PeriodicTimer::run() {
  std::unique_lock lock(mutex_);
  while (!quit_) {
    const auto deadline = deadline_;
    changed_.wait_until(lock, deadline);
    if (quit_) break;
    const auto now = std::chrono::steady_clock::now();
    // A restart moved the deadline while we slept, or the wake-up came early.
    if (deadline_ != deadline || now < deadline_) continue;
    deadline_ += period_;
    if (deadline_ <= now) {
      // Period 10 ms and deadline 110 reached at 135: deadline_ becomes 120, missed is 15/10 + 1 =
      // 2, so it lands at 140 and the ticks for 120 and 130 are dropped.
      const auto missed = (now - deadline_) / period_ + 1;
      deadline_ += missed * period_;
    }
    const Tick tick = tick_;
    void* const user = user_;
    // The callback runs unlocked, so a restart or running() from another thread need not wait for
    // it.
    lock.unlock();
    tick(user);
    lock.lock();
  }
  running_ = false;
}

}  // namespace stationhub::platform
