/*
 * Builds wave formats and implements the header rules, the buffer queue, the open-handle counter
 * and the notice posting that the devices share. A buffer's state lives in its header flags:
 * prepare sets Prepared, push sets InQueue and clears Done, and pop clears InQueue and sets Done.
 * Because the flags travel with the header, checkQueueable can refuse a header that is already
 * queued on any device.
 */
#include "audio/Wave.h"

#include <atomic>

#include "audio/WaveQueue.h"

namespace stationhub::audio {

WaveFormat WaveFormat::pcm(uint16_t channels, uint32_t samplesPerSec, uint16_t bitsPerSample) {
  WaveFormat f;
  f.formatTag = kWaveFormatPcm;
  f.channels = channels;
  f.samplesPerSec = samplesPerSec;
  // For 16-bit stereo at 44100 Hz: blockAlign is 2*16/8 = 4, and avgBytesPerSec is 176400.
  f.blockAlign = static_cast<uint16_t>(channels * bitsPerSample / 8);
  f.avgBytesPerSec = samplesPerSec * f.blockAlign;
  f.bitsPerSample = bitsPerSample;
  return f;
}

WaveFormat WaveFormat::imaAdpcm(uint16_t channels, uint32_t samplesPerSec, uint16_t blockAlign) {
  WaveFormat f;
  f.formatTag = kWaveFormatImaAdpcm;
  f.channels = channels;
  f.samplesPerSec = samplesPerSec;
  f.blockAlign = blockAlign;
  f.bitsPerSample = 4;
  // A head of 4 bytes a channel holds the first sample; every further byte
  // holds two samples of one channel.
  if (channels > 0 && blockAlign > 4 * channels)
    f.samplesPerBlock = static_cast<uint16_t>((blockAlign - 4 * channels) * 2 / channels + 1);
  // A layout with no room for codes leaves samplesPerBlock and avgBytesPerSec at 0, which avoids
  // dividing by zero.
  if (f.samplesPerBlock > 0)
    f.avgBytesPerSec =
        static_cast<uint32_t>(uint64_t{samplesPerSec} * blockAlign / f.samplesPerBlock);
  return f;
}

int WaveQueue::checkQueueable(const WaveBuffer& buffer) {
  // A header with length 0 and no data is accepted.
  if (buffer.data == nullptr && buffer.length > 0) return kWaveInvalidParam;
  if ((buffer.flags & kWaveBufferPrepared) == 0) return kWaveUnprepared;
  if ((buffer.flags & kWaveBufferInQueue) != 0) return kWaveStillPlaying;
  return kWaveOk;
}

int WaveQueue::prepare(WaveBuffer& buffer) {
  if ((buffer.flags & kWaveBufferInQueue) != 0) return kWaveStillPlaying;
  buffer.flags |= kWaveBufferPrepared;
  return kWaveOk;
}

int WaveQueue::unprepare(WaveBuffer& buffer) {
  if ((buffer.flags & kWaveBufferInQueue) != 0) return kWaveStillPlaying;
  buffer.flags &= ~kWaveBufferPrepared;
  return kWaveOk;
}

void WaveQueue::push(WaveBuffer& buffer) {
  // Clearing Done lets a buffer that came back earlier be queued again without a stale done mark.
  buffer.flags = (buffer.flags | kWaveBufferInQueue) & ~kWaveBufferDone;
  buffer.next = nullptr;
  if (tail_ != nullptr)
    tail_->next = &buffer;
  else
    head_ = &buffer;
  tail_ = &buffer;
  ++size_;
}

WaveBuffer* WaveQueue::pop() {
  WaveBuffer* buffer = head_;
  if (buffer == nullptr) return nullptr;
  head_ = buffer->next;
  // Emptying the queue also clears tail_, so the next push sets head_.
  if (head_ == nullptr) tail_ = nullptr;
  --size_;
  buffer->next = nullptr;
  buffer->flags = (buffer->flags & ~kWaveBufferInQueue) | kWaveBufferDone;
  return buffer;
}

uintptr_t nextWaveHandle() {
  static std::atomic<uintptr_t> next{1};
  // fetch_add gives each caller a distinct value, even across threads. Starting at 1 keeps 0 free
  // to mean closed.
  return next.fetch_add(1, std::memory_order_relaxed);
}

void postWaveNotice(const WaveNotices& notices, uint32_t message, uintptr_t handle,
                    const WaveBuffer* buffer) {
  // A missing window or a message number of 0 posts nothing; otherwise the buffer pointer travels
  // as lParam.
  if (notices.window == nullptr || message == 0) return;
  notices.window->post(message, handle, reinterpret_cast<intptr_t>(buffer));
}

}  // namespace stationhub::audio
