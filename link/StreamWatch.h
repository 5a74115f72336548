#pragma once

#include <array>
#include <chrono>
#include <cstdint>

namespace stationhub::link {

// Watches one run of a relay stream from the window thread, so that its
// owner can tell the truth about it and a relay restart does not end the
// stream for good:
// - signal(): connecting until the first video frame of a run, live while
//   frames come, no signal once none has come for kStaleAfter;
// - tick() says when a new login is due: after kReloginAfter without any
//   packet from the relay, then after twice as long each time, up to
//   kReloginMax, until packets come; the first packet brings the interval back
//   to kReloginAfter, so a relay that restarts is caught within its first
//   interval while a silent channel costs the relay two log lines a minute at
//   most, not every 10 s;
// - frameRate(): video frames per second over the last two seconds or so.
// Times are the window's tick count (milliseconds, wrapping like a 32-bit
// count; differences stay right across the wrap). Window thread only.
class StreamWatch {
 public:
  static constexpr std::chrono::milliseconds kPeriod{500};
  static constexpr std::chrono::milliseconds kStaleAfter{2000};
  static constexpr std::chrono::milliseconds kReloginAfter{10000};
  static constexpr std::chrono::milliseconds kReloginMax{60000};

  enum class Signal : uint8_t { kStopped, kConnecting, kLive, kNoSignal };

  // A run begins (its login went out at `now`); `packets` is the relay
  // packet count so far, so that only packets from now on count as news.
  void start(uint32_t now, uint64_t packets);
  void stop() { signal_ = Signal::kStopped; }

  // One watch tick with the relay packet count now. True when a new login is
  // due; it is then counted as sent at `now`.
  bool tick(uint32_t now, uint64_t packets);
  // A video frame reached the consumer at `now`.
  void noteVideoFrame(uint32_t now);

  Signal signal() const { return signal_; }
  std::chrono::system_clock::time_point lastFrameTime() const { return lastFrameTime_; }
  double frameRate() const;
  uint64_t videoFrames() const { return videoFrames_; }
  int relogins() const { return relogins_; }
  // How long after the last login the next one is due while nothing comes.
  std::chrono::milliseconds reloginInterval() const {
    return std::chrono::milliseconds(reloginInterval_);
  }

 private:
  void sampleFrameRate(uint32_t now);

  Signal signal_ = Signal::kStopped;
  uint32_t lastPacketTick_ = 0;
  uint32_t lastLoginTick_ = 0;
  uint32_t reloginInterval_ = kReloginAfter.count();
  uint32_t lastFrameTick_ = 0;
  std::chrono::system_clock::time_point lastFrameTime_{};
  uint64_t packetsSeen_ = 0;
  uint64_t videoFrames_ = 0;
  int relogins_ = 0;
  // Frame counts at the last few ticks, oldest first once full.
  struct RateSample {
    uint32_t tick;
    uint64_t frames;
  };
  static constexpr int kRateSamples = 5;
  std::array<RateSample, kRateSamples> rateSamples_{};
  int rateCount_ = 0;
  int rateNext_ = 0;
};

}  // namespace stationhub::link
