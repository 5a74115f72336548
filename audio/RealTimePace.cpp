#include "audio/RealTimePace.h"

namespace stationhub::audio {

uint32_t RealTimePace::wait(int64_t ms, uint32_t tick) const {
  const int64_t now = passed(tick);
  // The time passed that the limit needs: p + p / 100 >= need.
  const int64_t need = ms - ms_ - kLateNoticeMs;
  if (now + now / kDriftDivisor >= need) return 0;
  int64_t p = need * kDriftDivisor / (kDriftDivisor + 1);
  while (p + p / kDriftDivisor < need) ++p;
  return static_cast<uint32_t>(p - now);
}

}  // namespace stationhub::audio
