#pragma once

#include <chrono>

namespace stationhub::link {

// Tells when a video server's link keeps being lost soon after it was made.
// A server serves one host at a time: two hosts that both link it (a relay
// and a vidara-view, two relays) take it over from each other every few
// seconds, and each sees its link lost (ServerDown) and makes it again. Both
// would blame the server; this says that another host may be the cause.
class TakeoverWatch {
 public:
  // A link lost within this time of being made counts as taken over.
  static constexpr std::chrono::seconds kShortLink{30};
  // Quick losses in a row before another host is suspected.
  static constexpr int kQuickLossesInARow = 3;

  // A link that had lasted `lasted` was lost. Returns true at the loss that
  // makes another host suspected: once, until a link lasts again.
  bool lost(std::chrono::milliseconds lasted) {
    if (lasted >= kShortLink) {
      quickInARow_ = 0;
      suspected_ = false;
      return false;
    }
    ++quickInARow_;
    if (quickInARow_ < kQuickLossesInARow || suspected_) return false;
    suspected_ = true;
    return true;
  }
  bool suspected() const { return suspected_; }
  int quickLossesInARow() const { return quickInARow_; }

 private:
  int quickInARow_ = 0;
  bool suspected_ = false;
};

}  // namespace stationhub::link
