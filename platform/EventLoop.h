#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

namespace stationhub::platform {

// Receives what a window gets: posted private messages and timer ticks.
// Both arrive on the window thread, one at a time.
class WindowHandler {
 public:
  virtual ~WindowHandler() = default;
  virtual void onWindowMessage(uint32_t message, uintptr_t wParam, intptr_t lParam) = 0;
  virtual void onWindowTimer(int timerId) = 0;
};

// What an engine sees of its window: the one place worker threads hand work to
// the window thread, and the window's timers. post() is the only member that
// may be called from any thread; the rest belong to the window thread.
class Window {
 public:
  virtual ~Window() = default;

  // Queues a private message for the handler; it arrives later on the window thread.
  virtual void post(uint32_t message, uintptr_t wParam = 0, intptr_t lParam = 0) = 0;
  // Drops every queued message of this kind that has not yet been delivered.
  virtual void removePosted(uint32_t message) = 0;
  // Starts (or restarts) timer timerId with the given period.
  virtual bool setTimer(int timerId, std::chrono::milliseconds period) = 0;
  virtual void killTimer(int timerId) = 0;
  // Milliseconds on the loop's clock (monotonic; wraps like a 32-bit tick count).
  virtual uint32_t tickCount() const = 0;
};

// The window thread: makes windows whose messages and timers it delivers.
class EventLoop {
 public:
  virtual ~EventLoop() = default;
  virtual std::unique_ptr<Window> createWindow(WindowHandler& handler) = 0;
  virtual uint32_t tickCount() const = 0;
};

}  // namespace stationhub::platform
