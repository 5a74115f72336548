/*
 * Routes messages to one process-wide presenter kept in a function-local static and guarded by a
 * mutex; showMessageBox falls back to standard error when it is empty. ScopedMessageCapture
 * installs a collecting presenter and puts the previous one back when it ends.
 */
#include "platform/MessageBox.h"

#include <algorithm>
#include <cstdio>

namespace stationhub::platform {
namespace {

std::mutex& presenterMutex() {
  static std::mutex m;
  return m;
}

MessagePresenter& presenter() {
  static MessagePresenter p;
  return p;
}

void writeToStandardError(std::string_view text) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
  std::fflush(stderr);
}

}  // namespace

void showMessageBox(std::string_view text) {
  // Copied under the lock and called outside it, so a slow presenter does not hold up other
  // threads, and a presenter that shows a message or replaces the presenter does not deadlock.
  MessagePresenter current;
  {
    std::lock_guard lock(presenterMutex());
    current = presenter();
  }
  if (current)
    current(text);
  else
    writeToStandardError(text);
}

MessagePresenter setMessagePresenter(MessagePresenter next) {
  std::lock_guard lock(presenterMutex());
  MessagePresenter previous = std::move(presenter());
  presenter() = std::move(next);
  return previous;
}

ScopedMessageCapture::ScopedMessageCapture() {
  previous_ = setMessagePresenter([this](std::string_view text) {
    std::lock_guard lock(mutex_);
    messages_.emplace_back(text);
  });
}

ScopedMessageCapture::~ScopedMessageCapture() {
  setMessagePresenter(std::move(previous_));
}

std::vector<std::string> ScopedMessageCapture::messages() const {
  std::lock_guard lock(mutex_);
  return messages_;
}

size_t ScopedMessageCapture::count() const {
  std::lock_guard lock(mutex_);
  return messages_.size();
}

bool ScopedMessageCapture::contains(std::string_view text) const {
  std::lock_guard lock(mutex_);
  return std::any_of(messages_.begin(), messages_.end(),
                     [&](const std::string& m) { return m == text; });
}

}  // namespace stationhub::platform
