#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace stationhub::platform {

// A thread whose owner waits for it with a time limit, as Exit and STOP do.
// A thread that has not ended in time is joined by the destructor.
class WorkerThread {
 public:
  WorkerThread() = default;
  ~WorkerThread() {
    if (thread_.joinable()) thread_.join();
  }
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

  // Starts `body`; a thread still running from an earlier start is joined first.
  void start(std::function<void()> body) {
    if (thread_.joinable()) thread_.join();
    {
      std::lock_guard lock(mutex_);
      done_ = false;
    }
    thread_ = std::thread([this, body = std::move(body)] {
      body();
      std::lock_guard lock(mutex_);
      done_ = true;
      ended_.notify_all();
    });
  }

  // Waits up to `timeout` for the thread to end; true when it has (or never ran).
  bool joinFor(std::chrono::milliseconds timeout) {
    if (!thread_.joinable()) return true;
    {
      std::unique_lock lock(mutex_);
      if (!ended_.wait_for(lock, timeout, [this] { return done_; })) return false;
    }
    thread_.join();
    return true;
  }

  // Waits for the thread to end, however long it takes.
  void join() {
    if (thread_.joinable()) thread_.join();
  }

  bool running() const { return thread_.joinable(); }

 private:
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable ended_;
  bool done_ = true;  // Guarded by mutex_.
};

}  // namespace stationhub::platform
