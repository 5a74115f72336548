#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "audio/WaveIn.h"

namespace stationhub::audio {

// The wave input on ALSA. Device numbers are those of inputDeviceNames (device
// 0: the explicit name, else STATIONHUB_AUDIO_IN, else "default"; then ALSA's
// capture hints). Each open starts a capture thread that, while started, reads
// the PCM straight into the first queued buffer and posts its data notice when
// it is full.
//
// The PCM's buffer holds about half a second: while no buffer is queued (the
// owner is still handling the last ones) the sound waits there, so a slow
// window thread loses nothing. Past that the PCM overruns; the capture thread
// recovers it and goes on with the sound that follows (overruns() counts
// these). A PCM that fails beyond recovery is given up: the queued buffers
// stay until reset hands them back, and no more sound comes.
class AlsaWaveIn final : public WaveIn {
 public:
  // explicitName is the program's --audio-in value, empty when not given.
  explicit AlsaWaveIn(std::string explicitName = {});
  ~AlsaWaveIn() override;
  AlsaWaveIn(const AlsaWaveIn&) = delete;
  AlsaWaveIn& operator=(const AlsaWaveIn&) = delete;

  int open(int deviceNumber, const WaveFormat& format, const WaveNotices& notices) override;
  int prepare(WaveBuffer& buffer) override;
  int unprepare(WaveBuffer& buffer) override;
  int addBuffer(WaveBuffer& buffer) override;
  int start() override;
  int stop() override;
  int reset() override;
  int close() override;
  bool isOpen() const override { return session_ != nullptr; }
  uintptr_t handle() const override;

  // The PCM of the current open (empty when closed).
  std::string pcmName() const;
  uint32_t overruns() const;
  bool deviceLost() const;
  unsigned long bufferFrames() const;

 private:
  struct Session;

  std::string explicitName_;
  std::unique_ptr<Session> session_;
};

}  // namespace stationhub::audio
