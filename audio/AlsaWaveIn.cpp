/*
 * Records sound from an ALSA capture PCM into the owner's queued buffers on a thread of its own.
 * The owner's calls (addBuffer, start, stop, reset) change the queue and flags under the session
 * mutex and wake the thread. Each pass, run compares those flags with the PCM's state and starts
 * or drops the PCM to match. It then reads into the head buffer without blocking and posts a
 * notice that hands the buffer back once it is full. Every call but prepare and unprepare needs a
 * successful open first.
 */
#include "audio/AlsaWaveIn.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "audio/AlsaPcm.h"
#include "audio/AudioDevices.h"
#include "audio/WaveQueue.h"

namespace stationhub::audio {
namespace {

// Asked of the device, in microseconds: 500000 is half a second of buffer, 25000 a 25 ms period.
constexpr unsigned kBufferTimeUs = 500000;
constexpr unsigned kPeriodTimeUs = 25000;
// The thread also wakes after this long with no notify, and looks at its flags again.
constexpr auto kIdleWait = std::chrono::milliseconds(500);
constexpr int kSoundWaitMs = 50;

// Only 8- or 16-bit PCM with 1 to 8 channels, and blockAlign must be exactly one frame (2 channels
// at 16 bits: 4), because frameBytes is taken from it.
bool formatAcceptable(const WaveFormat& f) {
  if (f.formatTag != kWaveFormatPcm || f.samplesPerSec == 0 || f.channels == 0) return false;
  if (f.bitsPerSample != 8 && f.bitsPerSample != 16) return false;
  return f.channels <= 8 && f.blockAlign == f.channels * f.bitsPerSample / 8;
}

}  // namespace

// The shared session's lock also guards every read into a queued buffer (a
// non-blocking read, quick), so that once stop or reset has handed a buffer
// back nothing writes into it any more. Only the capture thread calls ALSA
// while it runs.
struct AlsaWaveIn::Session : alsa::PcmSession {
  std::string pcmName;   // fixed from open to close
  bool started = false;  // guarded by mutex

  void run();
  void recover(int error);
  void hand(WaveBuffer* buffer) { postWaveNotice(notices, notices.bufferMessage, handle, buffer); }
};

void AlsaWaveIn::Session::run() {
  // Whether this thread has prepared and started the PCM; comparing it with started shows what the
  // owner changed.
  bool running = false;  // the PCM's state, as this thread left it
  for (;;) {
    bool waitForSound = false;
    {
      std::unique_lock lock(mutex);
      wake.wait_for(lock, kIdleWait, [&] {
        // A lost PCM with buffers queued does not meet this, so such a thread only wakes every
        // kIdleWait.
        return quit || dropRequested || started != running || (started && !lost && !queue.empty());
      });
      if (quit) return;
      // Covers both reset (dropRequested) and stop (started cleared while running); the drop
      // discards sound still waiting in the PCM.
      if (dropRequested || (!started && running)) {
        dropRequested = false;
        if (running) snd_pcm_drop(pcm.get());
        running = false;
      }
      if (started && !running) {
        running = true;
        // Session::recover also starts the PCM again after a successful recovery.
        if (const int r = snd_pcm_prepare(pcm.get()); r < 0) recover(r);
        if (const int r = snd_pcm_start(pcm.get()); r < 0) recover(r);
      }
      if (!running || lost || queue.empty()) continue;

      WaveBuffer* head = queue.front();
      // Whole frames only: length 4000, bytesRecorded 1000, frameBytes 4 gives room 750.
      const snd_pcm_uframes_t room = (head->length - head->bytesRecorded) / frameBytes;
      // A buffer without room for one more frame is handed back without a read.
      if (room == 0) {
        hand(queue.pop());
        continue;
      }
      // Done under the lock, so stop or reset cannot hand this buffer back while it is being
      // written.
      const snd_pcm_sframes_t n = snd_pcm_readi(pcm.get(), head->data + head->bytesRecorded, room);
      if (n > 0) {
        head->bytesRecorded += static_cast<uint32_t>(n) * frameBytes;
        // A short read leaves the buffer at the head; the next read goes on from bytesRecorded.
        if (static_cast<snd_pcm_uframes_t>(n) == room) hand(queue.pop());
      } else if (n == 0 || n == -EAGAIN) {
        // The wait happens after the lock is released, so the owner's calls are not held up
        // meanwhile.
        waitForSound = true;
      } else {
        recover(static_cast<int>(n));
      }
    }
    if (waitForSound) {
      const int waited = snd_pcm_wait(pcm.get(), kSoundWaitMs);
      if (waited < 0) {
        // Within run, recover is otherwise always called with the lock held.
        std::lock_guard lock(mutex);
        recover(waited);
      }
    }
  }
}

// An overrun (no room for the sound because no buffer came back in time) or
// a suspend is recovered and capture goes on; anything else gives the device up.
void AlsaWaveIn::Session::recover(int error) {
  // A recovered PCM is left prepared, not running, so capture has to be started again here; if
  // that start fails, the device is given up.
  if (PcmSession::recover(error) && snd_pcm_start(pcm.get()) < 0) lost = true;
}

AlsaWaveIn::AlsaWaveIn(std::string explicitName) : explicitName_(std::move(explicitName)) {}

AlsaWaveIn::~AlsaWaveIn() {
  // Ends the thread without close's queue check, and posts no closed notice.
  if (session_) session_->endThread();
}

int AlsaWaveIn::open(int deviceNumber, const WaveFormat& format, const WaveNotices& notices) {
  if (session_) return kWaveAllocated;
  if (notices.window == nullptr) return kWaveInvalidParam;
  if (!formatAcceptable(format)) return kWaveBadFormat;
  const std::vector<std::string> devices = inputDeviceNames(explicitName_);
  // kWaveMapper means device 0, the resolved name.
  const int index = deviceNumber == kWaveMapper ? 0 : deviceNumber;
  if (index < 0 || static_cast<size_t>(index) >= devices.size()) return kWaveBadDevice;

  auto s = std::make_unique<Session>();
  s->notices = notices;
  s->pcmName = devices[static_cast<size_t>(index)];
  s->frameBytes = format.blockAlign;
  // On failure s is destroyed with its PCM, no thread has started, and session_ stays empty.
  if (const int r = s->openPcm(s->pcmName, SND_PCM_STREAM_CAPTURE); r != kWaveOk) return r;
  alsa::PcmSetup setup;
  setup.format = format.bitsPerSample == 8 ? SND_PCM_FORMAT_U8 : SND_PCM_FORMAT_S16_LE;
  setup.channels = format.channels;
  setup.rate = format.samplesPerSec;
  setup.bufferTimeUs = kBufferTimeUs;
  setup.periodTimeUs = kPeriodTimeUs;
  if (const int r = s->configure(setup); r != kWaveOk) return r;
  alsa::beginSession(session_, std::move(s));
  return kWaveOk;
}

int AlsaWaveIn::prepare(WaveBuffer& buffer) {
  if (!session_) return WaveQueue::prepare(buffer);
  std::lock_guard lock(session_->mutex);
  return WaveQueue::prepare(buffer);
}

int AlsaWaveIn::unprepare(WaveBuffer& buffer) {
  if (!session_) return WaveQueue::unprepare(buffer);
  std::lock_guard lock(session_->mutex);
  return WaveQueue::unprepare(buffer);
}

int AlsaWaveIn::addBuffer(WaveBuffer& buffer) {
  if (!session_) return kWaveNotOpen;
  {
    std::lock_guard lock(session_->mutex);
    if (const int r = WaveQueue::checkQueueable(buffer); r != kWaveOk) return r;
    // Capture fills each buffer from its start.
    buffer.bytesRecorded = 0;
    session_->queue.push(buffer);
  }
  session_->wake.notify_all();
  return kWaveOk;
}

int AlsaWaveIn::start() {
  if (!session_) return kWaveNotOpen;
  {
    std::lock_guard lock(session_->mutex);
    session_->started = true;
  }
  session_->wake.notify_all();
  return kWaveOk;
}

int AlsaWaveIn::stop() {
  if (!session_) return kWaveNotOpen;
  {
    std::lock_guard lock(session_->mutex);
    Session& s = *session_;
    if (!s.started) return kWaveOk;
    s.started = false;
    // A partly filled head buffer goes back, so the sound already captured reaches the owner. An
    // empty head stays queued for the next start.
    if (WaveBuffer* head = s.queue.front(); head != nullptr && head->bytesRecorded > 0)
      s.hand(s.queue.pop());
  }
  session_->wake.notify_all();
  return kWaveOk;
}

int AlsaWaveIn::reset() {
  if (!session_) return kWaveNotOpen;
  {
    std::lock_guard lock(session_->mutex);
    Session& s = *session_;
    s.started = false;
    s.dropRequested = true;
    while (WaveBuffer* buffer = s.queue.pop()) s.hand(buffer);
  }
  session_->wake.notify_all();
  return kWaveOk;
}

int AlsaWaveIn::close() {
  // Capture has nothing to play out, so no drain.
  return alsa::closeSession(session_, false);
}

uintptr_t AlsaWaveIn::handle() const {
  return session_ ? session_->handle : 0;
}

std::string AlsaWaveIn::pcmName() const {
  return session_ ? session_->pcmName : std::string();
}

uint32_t AlsaWaveIn::overruns() const {
  return session_ ? session_->xruns.load() : 0;
}

bool AlsaWaveIn::deviceLost() const {
  return session_ && session_->lost.load();
}

unsigned long AlsaWaveIn::bufferFrames() const {
  return session_ ? session_->geometry.bufferFrames : 0;
}

}  // namespace stationhub::audio
