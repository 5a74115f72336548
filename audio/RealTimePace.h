#pragma once

#include <cstdint>

namespace stationhub::audio {

// Holds a sound device's progress to real time. A device that keeps time (a
// sound card, a clocked plugin) never gets ahead of the window's tick count by
// more than its clock's drift and the delay of a notice; one that keeps no
// time at all (ALSA's "null", a file plugin over it) plays or captures as
// fast as it is asked, and whatever follows its notices would race with it.
//
// Real time counts from a position of the sound at a tick; from there the
// sound may run ahead of it by at most 1 % of the time passed (a device's
// drift) and 250 ms (a notice that came late, or sound the device held ready
// at the start). File playback holds its clock to this limit and capture
// holds back the buffers that lie beyond it, so both keep the same pace.
// Ticks are the window's 32-bit millisecond count and may wrap.
class RealTimePace {
 public:
  static constexpr int64_t kLateNoticeMs = 250;
  static constexpr int64_t kDriftDivisor = 100;

  // Real time counts from `ms` of the sound at `tick`.
  void restart(int64_t ms, uint32_t tick) {
    ms_ = ms;
    tick_ = tick;
  }
  // Where real time has got at `tick`, in milliseconds of the sound.
  int64_t realTime(uint32_t tick) const { return ms_ + passed(tick); }
  // The furthest the sound may have got at `tick`.
  int64_t limit(uint32_t tick) const {
    const int64_t p = passed(tick);
    return ms_ + p + p / kDriftDivisor + kLateNoticeMs;
  }
  // Milliseconds from `tick` until the sound may have got to `ms`; 0 when it
  // may now.
  uint32_t wait(int64_t ms, uint32_t tick) const;

 private:
  int64_t passed(uint32_t tick) const { return static_cast<uint32_t>(tick - tick_); }

  int64_t ms_ = 0;
  uint32_t tick_ = 0;
};

}  // namespace stationhub::audio
