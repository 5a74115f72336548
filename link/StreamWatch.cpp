/*
 * Tracks one relay run for the window thread. start() takes the packet count as a baseline and
 * resets the counters. Each tick() compares the packet count to decide whether a relogin is due,
 * samples the frame count into a five-slot ring for frameRate(), and turns a live signal into
 * no-signal once frames stop. noteVideoFrame() marks the signal live.
 */
#include "link/StreamWatch.h"

#include <algorithm>

namespace stationhub::link {

void StreamWatch::start(uint32_t now, uint64_t packets) {
  signal_ = Signal::kConnecting;
  lastPacketTick_ = now;
  lastLoginTick_ = now;
  reloginInterval_ = kReloginAfter.count();
  packetsSeen_ = packets;
  videoFrames_ = 0;
  relogins_ = 0;
  rateCount_ = 0;
  rateNext_ = 0;
}

bool StreamWatch::tick(uint32_t now, uint64_t packets) {
  if (packets != packetsSeen_) {
    packetsSeen_ = packets;
    lastPacketTick_ = now;
    reloginInterval_ = kReloginAfter.count();
  }
  sampleFrameRate(now);
  // Only a live stream goes stale; a run that never got a frame stays connecting.
  if (signal_ == Signal::kLive && now - lastFrameTick_ >= kStaleAfter.count()) {
    signal_ = Signal::kNoSignal;
  }
  // Both waits must pass. With packets silent from the start, relogins fall at 10 s, 30 s, 70 s,
  // 130 s, then every 60 s, because the interval doubles from 10000 and stops at 60000.
  if (now - lastPacketTick_ < kReloginAfter.count() || now - lastLoginTick_ < reloginInterval_) {
    return false;
  }
  lastLoginTick_ = now;
  ++relogins_;
  // The next one waits twice as long while the silence lasts.
  reloginInterval_ = std::min<uint32_t>(2 * reloginInterval_, kReloginMax.count());
  return true;
}

void StreamWatch::noteVideoFrame(uint32_t now) {
  lastFrameTick_ = now;
  lastFrameTime_ = std::chrono::system_clock::now();
  ++videoFrames_;
  signal_ = Signal::kLive;
}

void StreamWatch::sampleFrameRate(uint32_t now) {
  rateSamples_[rateNext_] = {now, videoFrames_};
  rateNext_ = (rateNext_ + 1) % kRateSamples;
  if (rateCount_ < kRateSamples) ++rateCount_;
}

double StreamWatch::frameRate() const {
  if (rateCount_ < 2) return 0.0;
  const int newest = (rateNext_ + kRateSamples - 1) % kRateSamples;
  // Before the ring fills, the oldest sample is slot 0; once it is full, rateNext_ is the slot
  // about to be overwritten. With ticks 500 ms apart, five samples span 2000 ms, and 40 frames
  // over that span give 20.0.
  const int oldest = rateCount_ < kRateSamples ? 0 : rateNext_;
  const uint32_t span = rateSamples_[newest].tick - rateSamples_[oldest].tick;
  if (span == 0) return 0.0;
  return static_cast<double>(rateSamples_[newest].frames - rateSamples_[oldest].frames) * 1000.0 /
         span;
}

}  // namespace stationhub::link
