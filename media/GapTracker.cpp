/*
 * Counts, for each arriving frame, the units lost before it: from the frame-number step while
 * frames come close together, or from elapsed ticks after a silence; until start() gives a
 * positive unit length every call returns 0.
 */
#include "media/GapTracker.h"

#include <algorithm>
#include <cmath>

namespace stationhub::media {

void GapTracker::start(double unitMs) {
  unitMs_ = unitMs > 0.0 ? unitMs : 0.0;
  maxLost_ =
      unitMs_ > 0.0 ? static_cast<int32_t>(static_cast<double>(kMaxLostTime.count()) / unitMs_) : 0;
  seen_ = false;
}

int32_t GapTracker::lostBefore(uint32_t frameNumber, uint32_t nowMs, int32_t units) {
  const uint32_t elapsed = nowMs - lastTick_;
  // Unsigned wrap keeps the step right across the cycle: last 254, now 2 gives 4, since 2^32 is a
  // multiple of 256.
  const uint32_t step = (frameNumber - lastNumber_) % kNumberCycle;
  const int32_t lastUnits = lastUnits_;
  const bool first = !seen_;
  seen_ = true;
  lastNumber_ = frameNumber;
  lastTick_ = nowMs;
  lastUnits_ = std::max(units, 1);
  if (first || unitMs_ <= 0.0) return 0;
  if (elapsed < static_cast<uint32_t>(kSilence.count())) {
    if (step == 0 || step > kNumberCycle / 2) return 0;
    return std::min((static_cast<int32_t>(step) - 1) * lastUnits, maxLost_);
  }
  // The previous frame's own units lie between the two arrivals too.
  const double gone = std::round(static_cast<double>(elapsed) / unitMs_) - lastUnits;
  return static_cast<int32_t>(std::clamp(gone, 0.0, static_cast<double>(maxLost_)));
}

}  // namespace stationhub::media
