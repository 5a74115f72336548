/*
 * Opens an ALSA PCM, sets its hardware and software parameters, recovers it from errors and ends
 * its device thread for the wave input and output sessions. A session must call openPcm before
 * configure, and configure before setSoftware, since each step works on the PCM handle the open
 * stored. Both endThread and finish set quit under the mutex, wake the thread and join it; finish
 * first refuses while buffers are still queued.
 */
#include "audio/AlsaPcm.h"

#include "audio/AudioDevices.h"
#include "audio/Wave.h"

namespace stationhub::audio::alsa {

int openPcm(const std::string& name, snd_pcm_stream_t stream, PcmPtr& pcm) {
  // Installed before the open, so the messages ALSA prints while opening already go through this
  // program's handler.
  quietSoundSystemDiagnostics();
  snd_pcm_t* handle = nullptr;
  // On failure pcm keeps whatever it held; every open error is reported as kWaveBadDevice.
  if (snd_pcm_open(&handle, name.c_str(), stream, SND_PCM_NONBLOCK) < 0) return kWaveBadDevice;
  pcm.reset(handle);
  return kWaveOk;
}

int configurePcm(snd_pcm_t* pcm, const PcmSetup& setup, PcmGeometry& geometry) {
  snd_pcm_hw_params_t* hw = nullptr;
  snd_pcm_hw_params_alloca(&hw);
  if (snd_pcm_hw_params_any(pcm, hw) < 0) return kWaveError;
  // Any one refusal gives kWaveBadFormat, whichever setting it was.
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
  // Each near call writes a direction into dir, so it is set back to 0 before the next call.
  int dir = 0;
  snd_pcm_hw_params_set_buffer_time_near(pcm, hw, &bufferTime, &dir);
  dir = 0;
  snd_pcm_hw_params_set_period_time_near(pcm, hw, &periodTime, &dir);
  // Until this call nothing is applied; the sizes chosen are read back from hw afterwards, not
  // from bufferTime or periodTime.
  if (snd_pcm_hw_params(pcm, hw) < 0) return kWaveError;
  if (snd_pcm_hw_params_get_buffer_size(hw, &geometry.bufferFrames) < 0) return kWaveError;
  dir = 0;
  if (snd_pcm_hw_params_get_period_size(hw, &geometry.periodFrames, &dir) < 0) return kWaveError;
  return kWaveOk;
}

int PcmSession::openPcm(const std::string& name, snd_pcm_stream_t stream) {
  return alsa::openPcm(name, stream, pcm);
}

int PcmSession::configure(const PcmSetup& setup) {
  return configurePcm(pcm.get(), setup, geometry);
}

int PcmSession::setSoftware(snd_pcm_uframes_t startThreshold, snd_pcm_uframes_t availMin) {
  snd_pcm_sw_params_t* sw = nullptr;
  snd_pcm_sw_params_alloca(&sw);
  // Starts from the PCM's current software parameters, so settings not named here keep their
  // values.
  if (snd_pcm_sw_params_current(pcm.get(), sw) < 0 ||
      snd_pcm_sw_params_set_start_threshold(pcm.get(), sw, startThreshold) < 0 ||
      snd_pcm_sw_params_set_avail_min(pcm.get(), sw, availMin) < 0 ||
      snd_pcm_sw_params(pcm.get(), sw) < 0)
    return kWaveError;
  return kWaveOk;
}

bool PcmSession::recover(int error) {
  // -EPIPE is an xrun; it is counted even when the recovery below fails.
  if (error == -EPIPE) xruns.fetch_add(1, std::memory_order_relaxed);
  // The last argument keeps snd_pcm_recover silent. Once lost is set, nothing in this file clears
  // it.
  if (snd_pcm_recover(pcm.get(), error, 1) >= 0) return true;
  lost = true;
  return false;
}

void PcmSession::endThread() {
  {
    std::lock_guard lock(mutex);
    quit = true;
  }
  wake.notify_all();
  thread.join();
}

int PcmSession::finish(bool drain) {
  {
    std::lock_guard lock(mutex);
    // Returns before quit is set, so the thread keeps running and close can be tried again.
    if (!queue.empty()) return kWaveStillPlaying;
    quit = true;
    drainAtQuit = drain;
  }
  wake.notify_all();
  thread.join();
  return kWaveOk;
}

}  // namespace stationhub::audio::alsa
