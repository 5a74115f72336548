#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace stationhub::platform {

// Shows a user-facing message: a dialog while a desktop session is up (the Qt
// glue installs that presenter), standard error otherwise. Callable from any
// thread; the call returns once the message has been shown or written.
void showMessageBox(std::string_view text);

// Where messages go. The presenter runs on the calling thread.
using MessagePresenter = std::function<void(std::string_view text)>;
// Installs a presenter and returns the one it replaces; an empty one restores standard error.
MessagePresenter setMessagePresenter(MessagePresenter presenter);

// Collects every message shown while it lives, instead of showing it.
class ScopedMessageCapture {
 public:
  ScopedMessageCapture();
  ~ScopedMessageCapture();
  ScopedMessageCapture(const ScopedMessageCapture&) = delete;
  ScopedMessageCapture& operator=(const ScopedMessageCapture&) = delete;

  std::vector<std::string> messages() const;
  size_t count() const;
  bool contains(std::string_view text) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> messages_;  // Guarded by mutex_: messages come from any thread.
  MessagePresenter previous_;
};

}  // namespace stationhub::platform
