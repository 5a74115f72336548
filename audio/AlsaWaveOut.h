#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "audio/WaveOut.h"

namespace stationhub::audio {

// The wave output on an ALSA PCM. Each open starts a play thread that takes
// the queued buffers in order, decodes IMA ADPCM block by block with
// libavcodec's adpcm_ima_wav decoder (PCM goes through as it is), writes the
// sound to the PCM and posts each buffer's done notice once its last block
// has been taken in.
//
// The PCM's buffer is kept short (about 200 ms, in 20 ms periods) so that
// sound stays close to the picture. A buffer that arrives at an idle device
// waits up to 60 ms (or until the device buffer is three-quarters full)
// before the sound starts, which rides over small gaps between frames. When
// the device runs dry all the same (an underrun) the play thread recovers the
// PCM and goes on with the next sound; underruns() counts these. A PCM that
// fails beyond recovery is given up: every buffer is then handed back at once
// without being played, so the owner keeps working without sound.
class AlsaWaveOut final : public WaveOut {
 public:
  // pcmName is the ALSA PCM to play on (see outputPcmName).
  explicit AlsaWaveOut(std::string pcmName);
  ~AlsaWaveOut() override;
  AlsaWaveOut(const AlsaWaveOut&) = delete;
  AlsaWaveOut& operator=(const AlsaWaveOut&) = delete;

  int open(const WaveFormat& format, const WaveNotices& notices) override;
  int prepare(WaveBuffer& buffer) override;
  int unprepare(WaveBuffer& buffer) override;
  int write(WaveBuffer& buffer) override;
  int pause() override;
  int restart() override;
  int reset() override;
  int close() override;
  // The PCM's buffer: a buffer's done notice comes when its last block has
  // been written into it, about that much before it is heard.
  uint32_t latencyFrames() const override { return static_cast<uint32_t>(bufferFrames()); }
  bool isOpen() const override { return session_ != nullptr; }
  uintptr_t handle() const override;

  const std::string& pcmName() const { return pcmName_; }
  // Of the current open; 0 when closed.
  uint32_t underruns() const;
  bool deviceLost() const;
  unsigned long bufferFrames() const;
  unsigned long periodFrames() const;

 private:
  struct Session;

  std::string pcmName_;
  std::unique_ptr<Session> session_;
};

}  // namespace stationhub::audio
