/*
 * Serves all windows from one shared message deque and one timer list, keyed by window address;
 * each ManualWindow forwards its calls there and forgets itself when destroyed. Worker threads
 * fill the deque under mutex_ while the test thread drains it with pump(); timers and the virtual
 * clock nowMs_ belong to the test thread alone.
 */
#include "platform/ManualEventLoop.h"

#include <algorithm>

namespace stationhub::platform {

class ManualEventLoop::ManualWindow : public Window {
 public:
  ManualWindow(ManualEventLoop& loop, WindowHandler& handler) : loop_(loop), handler_(handler) {}
  // Drops this window's timers and queued messages, so pump() and advance() are never left with a
  // pointer to a destroyed window.
  ~ManualWindow() override { loop_.forget(this); }

  void post(uint32_t message, uintptr_t wParam, intptr_t lParam) override {
    loop_.post(this, message, wParam, lParam);
  }
  void removePosted(uint32_t message) override { loop_.removePosted(this, message); }
  bool setTimer(int timerId, std::chrono::milliseconds period) override {
    loop_.setTimer(this, timerId, period);
    return true;
  }
  void killTimer(int timerId) override { loop_.killTimer(this, timerId); }
  uint32_t tickCount() const override { return loop_.tickCount(); }

  WindowHandler& handler() { return handler_; }

 private:
  ManualEventLoop& loop_;
  WindowHandler& handler_;
};

ManualEventLoop::ManualEventLoop() = default;
ManualEventLoop::~ManualEventLoop() = default;

std::unique_ptr<Window> ManualEventLoop::createWindow(WindowHandler& handler) {
  return std::make_unique<ManualWindow>(*this, handler);
}

uint32_t ManualEventLoop::tickCount() const {
  // Truncates the 64-bit virtual clock, so the tick count wraps after 2^32 ms like a real one.
  return static_cast<uint32_t>(nowMs_);
}

void ManualEventLoop::post(ManualWindow* window, uint32_t message, uintptr_t wParam,
                           intptr_t lParam) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back({window, message, wParam, lParam});
  }
  posted_.notify_all();
}

void ManualEventLoop::removePosted(ManualWindow* window, uint32_t message) {
  std::lock_guard lock(mutex_);
  std::erase_if(queue_,
                [&](const Posted& p) { return p.window == window && p.message == message; });
}

void ManualEventLoop::setTimer(ManualWindow* window, int timerId,
                               std::chrono::milliseconds period) {
  // Removing the old entry first makes a restart replace the timer rather than add a second one
  // with the same id.
  killTimer(window, timerId);
  // The first tick falls one period after the current virtual time: set at 40 ms with a 100 ms
  // period, it is due at 140.
  timers_.push_back({window, timerId, period, nowMs_ + static_cast<uint64_t>(period.count())});
}

void ManualEventLoop::killTimer(ManualWindow* window, int timerId) {
  std::erase_if(timers_, [&](const Timer& t) { return t.window == window && t.id == timerId; });
}

void ManualEventLoop::forget(ManualWindow* window) {
  // Timers need no lock, since only the test thread touches them; the queue does, as workers may
  // be posting.
  std::erase_if(timers_, [&](const Timer& t) { return t.window == window; });
  std::lock_guard lock(mutex_);
  std::erase_if(queue_, [&](const Posted& p) { return p.window == window; });
}

int ManualEventLoop::pump(int limit) {
  int delivered = 0;
  while (delivered < limit) {
    Posted next;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) break;
      next = queue_.front();
      queue_.pop_front();
    }
    // Called outside the lock so the handler may post in turn; those new messages count against
    // the same limit.
    next.window->handler().onWindowMessage(next.message, next.wParam, next.lParam);
    ++delivered;
  }
  return delivered;
}

void ManualEventLoop::advance(std::chrono::milliseconds span) {
  // A negative span is taken as zero, so the clock never goes back.
  const uint64_t end = nowMs_ + static_cast<uint64_t>(std::max<int64_t>(0, span.count()));
  for (;;) {
    pump();
    auto next = std::min_element(timers_.begin(), timers_.end(),
                                 [](const Timer& a, const Timer& b) { return a.due < b.due; });
    if (next == timers_.end() || next->due > end) break;
    // The clock jumps to each deadline before the tick, so tickCount() inside the handler reads
    // that deadline; a 100 ms timer due at 100 fires at 100 and 200 on advance(250), which leaves
    // the clock at 250.
    nowMs_ = next->due;
    // A zero period would never let the clock move on; such a timer fires once per millisecond.
    next->due += static_cast<uint64_t>(std::max<int64_t>(1, next->period.count()));
    // Copied before the call, since the handler may set or kill timers and so invalidate `next`.
    ManualWindow* window = next->window;
    const int id = next->id;
    window->handler().onWindowTimer(id);
  }
  nowMs_ = end;
  pump();
}

// Fires the first timer with that id, whatever its window; its deadline and the clock stay as they
// were.
bool ManualEventLoop::fireTimer(int timerId) {
  auto it =
      std::find_if(timers_.begin(), timers_.end(), [&](const Timer& t) { return t.id == timerId; });
  if (it == timers_.end()) return false;
  it->window->handler().onWindowTimer(timerId);
  return true;
}

const ManualEventLoop::Timer* ManualEventLoop::findTimer(const Window& window, int timerId) const {
  for (const Timer& t : timers_)
    if (static_cast<const Window*>(t.window) == &window && t.id == timerId) return &t;
  return nullptr;
}

bool ManualEventLoop::fireTimer(const Window& window, int timerId) {
  const Timer* timer = findTimer(window, timerId);
  if (timer == nullptr) return false;
  timer->window->handler().onWindowTimer(timerId);
  return true;
}

bool ManualEventLoop::isTimerSet(const Window& window, int timerId) const {
  return findTimer(window, timerId) != nullptr;
}

std::chrono::milliseconds ManualEventLoop::timerPeriod(const Window& window, int timerId) const {
  const Timer* timer = findTimer(window, timerId);
  return timer != nullptr ? timer->period : std::chrono::milliseconds(0);
}

bool ManualEventLoop::waitForPosted(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The predicate guards against spurious wake-ups; true means a message is queued at return.
  return posted_.wait_for(lock, timeout, [&] { return !queue_.empty(); });
}

size_t ManualEventLoop::pendingMessages() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

bool ManualEventLoop::isTimerSet(int timerId) const {
  return std::any_of(timers_.begin(), timers_.end(),
                     [&](const Timer& t) { return t.id == timerId; });
}

std::chrono::milliseconds ManualEventLoop::timerPeriod(int timerId) const {
  for (const Timer& t : timers_)
    if (t.id == timerId) return t.period;
  return std::chrono::milliseconds(0);
}

}  // namespace stationhub::platform
