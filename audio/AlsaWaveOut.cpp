#include "audio/AlsaWaveOut.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "audio/AlsaPcm.h"
#include "audio/ImaAdpcmDecoder.h"
#include "audio/WaveQueue.h"
#include "platform/ThreadPriority.h"

namespace stationhub::audio {
namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned kBufferTimeUs = 200000;
constexpr unsigned kPeriodTimeUs = 20000;
// How long sound written to an idle device waits for more before it starts.
constexpr auto kPreroll = std::chrono::milliseconds(60);
// The longest the play thread sleeps before looking at its requests again.
constexpr auto kIdleWait = std::chrono::milliseconds(500);
constexpr int kSpaceWaitMs = 50;
// PCM buffers are handed to the device in pieces of at most this many frames.
constexpr snd_pcm_uframes_t kPcmPieceFrames = 2048;

bool isAdpcm(const WaveFormat& f) {
  return f.formatTag == kWaveFormatImaAdpcm;
}

bool formatAcceptable(const WaveFormat& f) {
  if (f.samplesPerSec == 0 || f.channels == 0) return false;
  if (isAdpcm(f)) return f.channels <= 2 && f.bitsPerSample == 4 && f.blockAlign > 4 * f.channels;
  if (f.formatTag != kWaveFormatPcm) return false;
  if (f.bitsPerSample != 8 && f.bitsPerSample != 16) return false;
  return f.channels <= 8 && f.blockAlign == f.channels * f.bitsPerSample / 8;
}

}  // namespace

struct AlsaWaveOut::Session : alsa::PcmSession {
  // Fixed from open to close.
  WaveFormat format;
  snd_pcm_uframes_t startFrames = 0;
  ImaAdpcmDecoder decoder;

  // The play thread's own: sound taken from the queue and not yet handed to
  // the PCM (interleaved frames from pendingOffset on), and since when sound
  // has waited in a PCM that has not started.
  std::vector<uint8_t> pending;
  size_t pendingCapacity = 0;  // frames
  size_t pendingOffset = 0;
  size_t pendingFrames = 0;
  std::optional<Clock::time_point> waitingSince;

  // Guarded by mutex, beside the shared session's queue and requests: how
  // much of the first buffer has been taken, and the pause. The play thread
  // reads a buffer's data only under the lock and only while the buffer is
  // queued, so once reset has taken a buffer off the queue the owner may
  // reuse it at once.
  uint32_t headOffset = 0;
  bool paused = false;

  int openDecoder();
  void run();
  void takeLocked();
  void decodeBlock(const uint8_t* data, size_t size);
  void writePending();
  void startAfterPreroll();
  void recover(int error);
  void drain();
};

int AlsaWaveOut::Session::openDecoder() {
  return decoder.open(format.channels, static_cast<int>(format.samplesPerSec), format.blockAlign)
             ? kWaveOk
             : kWaveBadFormat;
}

void AlsaWaveOut::Session::run() {
  platform::requestTimeCriticalPriority();
  bool holding = false;  // paused, as this thread last acted on it
  for (;;) {
    bool drop = false;
    bool stop = false;
    bool drainNow = false;
    bool pausedNow = false;
    {
      std::unique_lock lock(mutex);
      if (pendingFrames == 0 || paused) {
        auto span = std::chrono::duration_cast<Clock::duration>(kIdleWait);
        if (waitingSince && !paused)
          span = std::clamp(*waitingSince + kPreroll - Clock::now(), Clock::duration::zero(), span);
        wake.wait_for(lock, span, [&] {
          return quit || dropRequested || paused != holding ||
                 (!paused && (pendingFrames > 0 || !queue.empty()));
        });
      }
      drop = std::exchange(dropRequested, false);
      stop = quit;
      drainNow = drainAtQuit;
      pausedNow = paused;
      // Sound already taken from buffers that reset handed back is not played.
      if (drop) pendingFrames = 0;
      if (!stop && !pausedNow && pendingFrames == 0 && !queue.empty()) takeLocked();
    }
    if (stop) {
      if (drainNow && !pausedNow && !lost) drain();
      return;
    }
    if (drop || (pausedNow && !holding)) {
      snd_pcm_drop(pcm.get());
      snd_pcm_prepare(pcm.get());
      waitingSince.reset();
    }
    holding = pausedNow;
    if (pausedNow) continue;
    if (lost) pendingFrames = 0;
    if (pendingFrames > 0)
      writePending();
    else
      startAfterPreroll();
  }
}

// Takes the next piece of the first queued buffer: one IMA ADPCM block,
// decoded, or a piece of PCM. The buffer's done notice goes out as soon as its
// last piece is taken: the sound is then in the play thread's hands and the
// owner may refill the buffer.
void AlsaWaveOut::Session::takeLocked() {
  WaveBuffer* head = queue.front();
  const uint32_t left = head->length - headOffset;
  if (lost || left == 0) {
    headOffset = head->length;
  } else if (isAdpcm(format)) {
    const uint32_t size = std::min<uint32_t>(left, format.blockAlign);
    decodeBlock(head->data + headOffset, size);
    headOffset += size;
  } else {
    const size_t bytes = std::min<size_t>(left, pendingCapacity * frameBytes);
    const size_t whole = bytes - bytes % frameBytes;
    std::memcpy(pending.data(), head->data + headOffset, whole);
    pendingOffset = 0;
    pendingFrames = whole / frameBytes;
    // A trailing piece of less than one frame cannot be played.
    headOffset += whole > 0 ? static_cast<uint32_t>(whole) : left;
  }
  if (headOffset >= head->length) {
    queue.pop();
    headOffset = 0;
    postWaveNotice(notices, notices.bufferMessage, handle, head);
  }
}

void AlsaWaveOut::Session::decodeBlock(const uint8_t* data, size_t size) {
  pendingOffset = 0;
  pendingFrames =
      decoder.decodeBlock(data, size, reinterpret_cast<int16_t*>(pending.data()), pendingCapacity);
}

void AlsaWaveOut::Session::writePending() {
  const snd_pcm_sframes_t n =
      snd_pcm_writei(pcm.get(), pending.data() + pendingOffset * frameBytes, pendingFrames);
  if (n > 0) {
    pendingOffset += static_cast<size_t>(n);
    pendingFrames -= static_cast<size_t>(n);
    if (snd_pcm_state(pcm.get()) == SND_PCM_STATE_RUNNING)
      waitingSince.reset();
    else if (!waitingSince)
      waitingSince = Clock::now();
    return;
  }
  if (n == 0 || n == -EAGAIN) {
    // The device buffer is full: wait for a period to play out.
    const int waited = snd_pcm_wait(pcm.get(), kSpaceWaitMs);
    if (waited < 0) recover(waited);
    return;
  }
  recover(static_cast<int>(n));
}

// Sound that waits in a device that has not started (less than its start
// threshold was written) starts once the preroll has passed with nothing more
// coming, so the end of a stream is heard too.
void AlsaWaveOut::Session::startAfterPreroll() {
  if (!waitingSince || Clock::now() - *waitingSince < kPreroll) return;
  waitingSince.reset();
  if (snd_pcm_state(pcm.get()) == SND_PCM_STATE_PREPARED) {
    const int started = snd_pcm_start(pcm.get());
    if (started < 0) recover(started);
  }
}

// An underrun (the device ran dry) or a suspend is recovered and playing goes
// on with the next sound; anything else gives the device up.
void AlsaWaveOut::Session::recover(int error) {
  waitingSince.reset();
  PcmSession::recover(error);
}

// At close: plays out what was taken in, as the platform does before it
// closes. Blocking mode bounds this by the device buffer's length.
void AlsaWaveOut::Session::drain() {
  snd_pcm_nonblock(pcm.get(), 0);
  while (pendingFrames > 0 && !lost) {
    const snd_pcm_sframes_t n =
        snd_pcm_writei(pcm.get(), pending.data() + pendingOffset * frameBytes, pendingFrames);
    if (n > 0) {
      pendingOffset += static_cast<size_t>(n);
      pendingFrames -= static_cast<size_t>(n);
    } else if (n < 0) {
      recover(static_cast<int>(n));
    }
  }
  if (lost) return;
  if (snd_pcm_state(pcm.get()) == SND_PCM_STATE_PREPARED) snd_pcm_start(pcm.get());
  snd_pcm_drain(pcm.get());
}

AlsaWaveOut::AlsaWaveOut(std::string pcmName) : pcmName_(std::move(pcmName)) {}

AlsaWaveOut::~AlsaWaveOut() {
  if (session_) session_->endThread();
}

int AlsaWaveOut::open(const WaveFormat& format, const WaveNotices& notices) {
  if (session_) return kWaveAllocated;
  if (notices.window == nullptr) return kWaveInvalidParam;
  if (!formatAcceptable(format)) return kWaveBadFormat;
  auto s = std::make_unique<Session>();
  s->notices = notices;
  s->format = format;
  if (const int r = s->openPcm(pcmName_, SND_PCM_STREAM_PLAYBACK); r != kWaveOk) return r;

  alsa::PcmSetup setup;
  setup.channels = format.channels;
  setup.rate = format.samplesPerSec;
  setup.bufferTimeUs = kBufferTimeUs;
  setup.periodTimeUs = kPeriodTimeUs;
  if (isAdpcm(format)) {
    // Decoded sound is in the machine's own byte order.
    setup.format = SND_PCM_FORMAT_S16;
    if (const int r = s->openDecoder(); r != kWaveOk) return r;
    s->frameBytes = 2u * format.channels;
    // Room for one decoded block, with a margin for a decoder that gives
    // more than the block layout says.
    s->pendingCapacity = 2u * format.blockAlign;
  } else {
    setup.format = format.bitsPerSample == 8 ? SND_PCM_FORMAT_U8 : SND_PCM_FORMAT_S16_LE;
    s->frameBytes = format.blockAlign;
    s->pendingCapacity = kPcmPieceFrames;
  }
  if (const int r = s->configure(setup); r != kWaveOk) return r;

  // The device starts by itself when three-quarters full; a smaller amount
  // starts after the preroll (startAfterPreroll).
  s->startFrames = std::max<snd_pcm_uframes_t>(1, s->geometry.bufferFrames * 3 / 4);
  if (const int r = s->setSoftware(s->startFrames, s->geometry.periodFrames); r != kWaveOk)
    return r;

  s->pending.assign(s->pendingCapacity * s->frameBytes, 0);
  alsa::beginSession(session_, std::move(s));
  return kWaveOk;
}

int AlsaWaveOut::prepare(WaveBuffer& buffer) {
  if (!session_) return WaveQueue::prepare(buffer);
  std::lock_guard lock(session_->mutex);
  return WaveQueue::prepare(buffer);
}

int AlsaWaveOut::unprepare(WaveBuffer& buffer) {
  if (!session_) return WaveQueue::unprepare(buffer);
  std::lock_guard lock(session_->mutex);
  return WaveQueue::unprepare(buffer);
}

int AlsaWaveOut::write(WaveBuffer& buffer) {
  if (!session_) return kWaveNotOpen;
  {
    std::lock_guard lock(session_->mutex);
    if (const int r = WaveQueue::checkQueueable(buffer); r != kWaveOk) return r;
    session_->queue.push(buffer);
  }
  session_->wake.notify_all();
  return kWaveOk;
}

int AlsaWaveOut::pause() {
  if (!session_) return kWaveNotOpen;
  {
    std::lock_guard lock(session_->mutex);
    session_->paused = true;
  }
  session_->wake.notify_all();
  return kWaveOk;
}

int AlsaWaveOut::restart() {
  if (!session_) return kWaveNotOpen;
  {
    std::lock_guard lock(session_->mutex);
    session_->paused = false;
  }
  session_->wake.notify_all();
  return kWaveOk;
}

int AlsaWaveOut::reset() {
  if (!session_) return kWaveNotOpen;
  {
    std::lock_guard lock(session_->mutex);
    Session& s = *session_;
    while (WaveBuffer* buffer = s.queue.pop())
      postWaveNotice(s.notices, s.notices.bufferMessage, s.handle, buffer);
    s.headOffset = 0;
    s.dropRequested = true;
  }
  session_->wake.notify_all();
  return kWaveOk;
}

int AlsaWaveOut::close() {
  return alsa::closeSession(session_, true);
}

uintptr_t AlsaWaveOut::handle() const {
  return session_ ? session_->handle : 0;
}

uint32_t AlsaWaveOut::underruns() const {
  return session_ ? session_->xruns.load() : 0;
}

bool AlsaWaveOut::deviceLost() const {
  return session_ && session_->lost.load();
}

unsigned long AlsaWaveOut::bufferFrames() const {
  return session_ ? session_->geometry.bufferFrames : 0;
}

unsigned long AlsaWaveOut::periodFrames() const {
  return session_ ? session_->geometry.periodFrames : 0;
}

}  // namespace stationhub::audio
