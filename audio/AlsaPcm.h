#pragma once

// ALSA helpers shared by the wave output and input; included only by this
// library's sources.
#include <alsa/asoundlib.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "audio/Wave.h"
#include "audio/WaveQueue.h"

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

// What an open of the wave output and of the wave input share: the PCM and
// its geometry, the owner's notices and the open's handle, the queue of the
// owner's buffers with the lock and wake-up the device thread and the owner
// share, and the device thread itself. Each device derives its session from
// this and adds its own state and its thread's run().
struct PcmSession {
  // Fixed from open to close.
  WaveNotices notices;
  uintptr_t handle = 0;
  unsigned frameBytes = 0;
  PcmPtr pcm;
  PcmGeometry geometry;

  // Guarded by mutex: the queue and the owner's requests.
  std::mutex mutex;
  std::condition_variable wake;
  WaveQueue queue;
  bool dropRequested = false;
  bool quit = false;
  // Set with quit by close: the output plays out what it took in first.
  bool drainAtQuit = false;

  // Written by the device thread, read by the owner: overruns (input) or
  // underruns (output), and whether the PCM failed beyond recovery.
  std::atomic<uint32_t> xruns{0};
  std::atomic<bool> lost{false};

  std::thread thread;

  // Opens the named PCM (openPcm), then sets its hardware parameters
  // (configurePcm); each gives kWaveOk or the wave error.
  int openPcm(const std::string& name, snd_pcm_stream_t stream);
  int configure(const PcmSetup& setup);
  // Sets the software parameters: the fill at which the device starts by
  // itself and the room the thread waits for. kWaveOk or kWaveError.
  int setSoftware(snd_pcm_uframes_t startThreshold, snd_pcm_uframes_t availMin);
  // An xrun (counted) or a suspend is recovered; anything else gives the
  // device up (lost). False when the PCM could not be recovered.
  bool recover(int error);
  // Ends the device thread (the destructor of a device that is still open).
  void endThread();
  // Close: kWaveStillPlaying while buffers are queued; otherwise the thread
  // ends (the output draining first when `drain`) and kWaveOk.
  int finish(bool drain);
};

// Starts the session's device thread (its run()), makes it the device's
// current one and posts the opened notice with its new handle.
template <typename Session>
void beginSession(std::unique_ptr<Session>& current, std::unique_ptr<Session> session) {
  session->handle = nextWaveHandle();
  session->thread = std::thread(&Session::run, session.get());
  current = std::move(session);
  postWaveNotice(current->notices, current->notices.openMessage, current->handle);
}

// The device's close: finishes the session, drops it and posts the closed
// notice. kWaveNotOpen without one, kWaveStillPlaying while buffers are queued.
template <typename Session>
int closeSession(std::unique_ptr<Session>& current, bool drain) {
  if (!current) return kWaveNotOpen;
  if (const int r = current->finish(drain); r != kWaveOk) return r;
  const WaveNotices notices = current->notices;
  const uintptr_t closed = current->handle;
  current.reset();
  postWaveNotice(notices, notices.closeMessage, closed);
  return kWaveOk;
}

}  // namespace stationhub::audio::alsa
