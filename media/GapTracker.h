#pragma once

#include <chrono>
#include <cstdint>

namespace stationhub::media {

// Keeps one stream of a recording on real time: for each frame (or audio
// block) that comes, how many were lost just before it, so that the stream's
// position advances by the time that went by and not only by what arrived.
// Without it a stream that loses frames runs short of the other one (a
// channel that drops a tenth of its video ends with a picture track a tenth
// shorter than its sound).
//
// How the time that went by is measured:
// - While frames come close together (less than kSilence apart), by their
//   frame numbers, which the video server counts up by one a frame (or
//   block) and which wrap at kNumberCycle: a step of d means d - 1 lost. A
//   step of 0 or one that goes backwards (more than half a cycle) is a
//   numbering that began anew, and counts no loss.
// - After a silence of kSilence or more (a relay restarting, a station gone
//   and back, a re-login), by the clock of the window thread: the numbers
//   then tell nothing, since they may have wrapped several times or begun
//   anew with the server's new link. The silence holds round(elapsed / unit)
//   - 1 lost units. The clock is the one the frames are handed over on, so a
//   window thread that stalls that long reads as a silence too (its frames
//   then arrive bunched after the gap).
// - One step fills at most kMaxLostTime: a clock that jumps cannot make a
//   recording write millions of entries. A longer silence is kept as
//   kMaxLostTime in every stream alike, so picture and sound stay in step.
//
// Nothing is allocated; a handful of numbers per stream.
class GapTracker {
 public:
  static constexpr uint32_t kNumberCycle = 256;
  static constexpr std::chrono::milliseconds kSilence{2000};
  static constexpr std::chrono::milliseconds kMaxLostTime{300000};

  // A new stream whose units (frames, audio blocks) last `unitMs` each.
  void start(double unitMs);
  // A frame of `units` units (a video frame is one, an audio frame as many
  // blocks as it holds) with this frame number arrived at `nowMs` (the window
  // thread's tick count, wrapping like a 32-bit count). Returns how many units
  // were lost before it; a lost frame counts as long as the one before it.
  int32_t lostBefore(uint32_t frameNumber, uint32_t nowMs, int32_t units = 1);
  // The most units one step may fill.
  int32_t maxLost() const { return maxLost_; }

 private:
  double unitMs_ = 0.0;
  int32_t maxLost_ = 0;
  bool seen_ = false;
  uint32_t lastNumber_ = 0;
  uint32_t lastTick_ = 0;
  int32_t lastUnits_ = 1;
};

}  // namespace stationhub::media
