#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace stationhub::platform {

// A timer that calls a function at a fixed period from a thread of its own,
// in the multimedia timer's place. The callback is a plain function and a user
// value, so starting and restarting it allocate nothing.
class RepeatingTimer {
 public:
  using Tick = void (*)(void* user);

  virtual ~RepeatingTimer() = default;
  // Starts the timer, or restarts a running one with the new period and
  // callback (the next tick falls one new period from now). A period the timer
  // cannot keep (zero or negative) is refused: false, and no timer runs.
  virtual bool start(std::chrono::milliseconds period, Tick tick, void* user) = 0;
  // Ends the timer; once it returns no tick runs or will run. Never call it
  // from inside the tick.
  virtual void stop() = 0;
  virtual bool running() const = 0;
};

// One thread sleeping to absolute deadlines on the monotonic clock, so that
// the time a tick takes does not shift the ones after it. A restart keeps the
// thread and only moves its deadline; stop() ends the thread and joins it.
// When a tick runs late past one or more deadlines the missed ticks are
// skipped rather than fired in a burst.
class PeriodicTimer : public RepeatingTimer {
 public:
  PeriodicTimer() = default;
  ~PeriodicTimer() override;
  PeriodicTimer(const PeriodicTimer&) = delete;
  PeriodicTimer& operator=(const PeriodicTimer&) = delete;

  bool start(std::chrono::milliseconds period, Tick tick, void* user) override;
  void stop() override;
  bool running() const override;

 private:
  void run();

  // Guarded by mutex_: start() and stop() may come from any thread.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::chrono::steady_clock::duration period_{};
  std::chrono::steady_clock::time_point deadline_{};
  Tick tick_ = nullptr;
  void* user_ = nullptr;
  bool quit_ = false;
  bool running_ = false;
  // Only the thread that calls start()/stop() touches the handle; they are
  // serialised by controlMutex_.
  std::mutex controlMutex_;
  std::thread thread_;
};

// A timer that ticks only when told: for tests that drive a timer's owner by hand.
class ManualRepeatingTimer : public RepeatingTimer {
 public:
  bool start(std::chrono::milliseconds period, Tick tick, void* user) override {
    std::lock_guard lock(mutex_);
    ++starts_;
    if (period.count() <= 0) {
      running_ = false;
      return false;
    }
    period_ = period;
    tick_ = tick;
    user_ = user;
    running_ = true;
    return true;
  }
  void stop() override {
    std::lock_guard lock(mutex_);
    running_ = false;
  }
  bool running() const override {
    std::lock_guard lock(mutex_);
    return running_;
  }
  // Runs one tick on the calling thread; false when the timer is not running.
  bool fire() {
    Tick tick;
    void* user;
    {
      std::lock_guard lock(mutex_);
      if (!running_) return false;
      tick = tick_;
      user = user_;
    }
    tick(user);
    return true;
  }
  std::chrono::milliseconds period() const {
    std::lock_guard lock(mutex_);
    return period_;
  }
  int starts() const {
    std::lock_guard lock(mutex_);
    return starts_;
  }

 private:
  mutable std::mutex mutex_;
  std::chrono::milliseconds period_{0};
  Tick tick_ = nullptr;
  void* user_ = nullptr;
  bool running_ = false;
  int starts_ = 0;
};

}  // namespace stationhub::platform
