/*
 * A test wave output that plays nothing. write() queues the buffer and keeps a copy of its bytes.
 * Buffers come back as done notices only through completeNext() or reset(). Each call records its
 * name, even when it fails, and close succeeds only once the queue is empty.
 */
#include "audio/ManualWaveOut.h"

namespace stationhub::audio {

int ManualWaveOut::open(const WaveFormat& format, const WaveNotices& notices) {
  calls_.emplace_back("open");
  if (handle_ != 0) return kWaveAllocated;
  if (notices.window == nullptr) return kWaveInvalidParam;
  if (openResult_ != kWaveOk) return openResult_;
  handle_ = nextWaveHandle();
  paused_ = false;
  format_ = format;
  notices_ = notices;
  postWaveNotice(notices_, notices_.openMessage, handle_);
  return kWaveOk;
}

int ManualWaveOut::write(WaveBuffer& buffer) {
  calls_.emplace_back("write");
  if (handle_ == 0) return kWaveNotOpen;
  if (const int r = WaveQueue::checkQueueable(buffer); r != kWaveOk) return r;
  // The forced write result is checked after the header checks, so a bad header still reports its
  // own result. On a forced failure nothing is queued or recorded.
  if (writeResult_ != kWaveOk) return writeResult_;
  queue_.push(buffer);
  writes_.push_back(
      {&buffer, std::vector<uint8_t>(buffer.data, buffer.data + buffer.length), buffer.user});
  return kWaveOk;
}

int ManualWaveOut::pause() {
  calls_.emplace_back("pause");
  if (handle_ == 0) return kWaveNotOpen;
  paused_ = true;
  return kWaveOk;
}

int ManualWaveOut::restart() {
  calls_.emplace_back("restart");
  if (handle_ == 0) return kWaveNotOpen;
  paused_ = false;
  return kWaveOk;
}

int ManualWaveOut::reset() {
  calls_.emplace_back("reset");
  if (handle_ == 0) return kWaveNotOpen;
  // Unlike ManualWaveIn::reset, this leaves paused_ as it was.
  while (WaveBuffer* buffer = queue_.pop())
    postWaveNotice(notices_, notices_.bufferMessage, handle_, buffer);
  return kWaveOk;
}

int ManualWaveOut::close() {
  calls_.emplace_back("close");
  if (handle_ == 0) return kWaveNotOpen;
  if (!queue_.empty()) return kWaveStillPlaying;
  const uintptr_t closed = handle_;
  handle_ = 0;
  postWaveNotice(notices_, notices_.closeMessage, closed);
  return kWaveOk;
}

// close refuses while buffers are queued, so any buffer popped here belongs to the current open
// and handle_ is its handle.
bool ManualWaveOut::completeNext() {
  WaveBuffer* buffer = queue_.pop();
  if (buffer == nullptr) return false;
  postWaveNotice(notices_, notices_.bufferMessage, handle_, buffer);
  return true;
}

}  // namespace stationhub::audio
