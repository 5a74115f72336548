#pragma once

// ALSA helpers shared by the wave output and input; included only by this
// library's sources.
#include <alsa/asoundlib.h>

#include <memory>
#include <string>

namespace stationhub::audio::alsa {

struct PcmCloser {
  void operator()(snd_pcm_t* pcm) const { snd_pcm_close(pcm); }
};
using PcmPtr = std::unique_ptr<snd_pcm_t, PcmCloser>;

struct PcmSetup {
  snd_pcm_format_t format = SND_PCM_FORMAT_S16_LE;
  unsigned channels = 1;
  unsigned rate = 0;
  // What is asked for; the device answers with the nearest it can do.
  unsigned bufferTimeUs = 0;
  unsigned periodTimeUs = 0;
};

struct PcmGeometry {
  snd_pcm_uframes_t bufferFrames = 0;
  snd_pcm_uframes_t periodFrames = 0;
};

// Opens the PCM in non-blocking mode, so that a busy device fails instead of
// waiting. kWaveOk, or kWaveBadDevice when it does not exist or cannot be opened.
int openPcm(const std::string& name, snd_pcm_stream_t stream, PcmPtr& pcm);

// Interleaved read/write access with the sample format, channels and exact
// rate asked for (ALSA's plug layers convert where the hardware cannot), and
// buffer and period sizes near those asked for. kWaveOk; kWaveBadFormat when
// the device refuses format, channels or rate; kWaveError otherwise.
int configurePcm(snd_pcm_t* pcm, const PcmSetup& setup, PcmGeometry& geometry);

}  // namespace stationhub::audio::alsa
