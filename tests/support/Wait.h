#pragma once

#include <chrono>
#include <thread>

namespace stationhub::testing {

// Waits until pred() holds, looking again every `every`, for at most
// `timeout`; true when it held. For what only another thread or process can
// show: what a tick shows is driven through the manual event loop instead.
template <typename Pred>
bool waitFor(Pred pred, std::chrono::milliseconds timeout = std::chrono::milliseconds(3000),
             std::chrono::milliseconds every = std::chrono::milliseconds(1)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

}  // namespace stationhub::testing
