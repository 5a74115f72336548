#include "audio/AlsaPcm.h"

#include "audio/Wave.h"

namespace stationhub::audio::alsa {

int openPcm(const std::string& name, snd_pcm_stream_t stream, PcmPtr& pcm) {
  snd_pcm_t* handle = nullptr;
  if (snd_pcm_open(&handle, name.c_str(), stream, SND_PCM_NONBLOCK) < 0) return kWaveBadDevice;
  pcm.reset(handle);
  return kWaveOk;
}

int configurePcm(snd_pcm_t* pcm, const PcmSetup& setup, PcmGeometry& geometry) {
  snd_pcm_hw_params_t* hw = nullptr;
  snd_pcm_hw_params_alloca(&hw);
  if (snd_pcm_hw_params_any(pcm, hw) < 0) return kWaveError;
  if (snd_pcm_hw_params_set_rate_resample(pcm, hw, 1) < 0 ||
      snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED) < 0 ||
      snd_pcm_hw_params_set_format(pcm, hw, setup.format) < 0 ||
      snd_pcm_hw_params_set_channels(pcm, hw, setup.channels) < 0 ||
      snd_pcm_hw_params_set_rate(pcm, hw, setup.rate, 0) < 0)
    return kWaveBadFormat;
  // Sizes near the ones asked for are good enough; a device that cannot come
  // near keeps its own.
  unsigned bufferTime = setup.bufferTimeUs;
  unsigned periodTime = setup.periodTimeUs;
  int dir = 0;
  snd_pcm_hw_params_set_buffer_time_near(pcm, hw, &bufferTime, &dir);
  dir = 0;
  snd_pcm_hw_params_set_period_time_near(pcm, hw, &periodTime, &dir);
  if (snd_pcm_hw_params(pcm, hw) < 0) return kWaveError;
  if (snd_pcm_hw_params_get_buffer_size(hw, &geometry.bufferFrames) < 0) return kWaveError;
  dir = 0;
  if (snd_pcm_hw_params_get_period_size(hw, &geometry.periodFrames, &dir) < 0) return kWaveError;
  return kWaveOk;
}

}  // namespace stationhub::audio::alsa
