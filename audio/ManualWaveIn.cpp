/*
 * A test wave input that captures only when capture() is called. Each call records its name first,
 * even when it then fails. The open, start and stop state is held in plain fields. Buffers pass
 * through one WaveQueue and come back as data notices from stop, reset, or a buffer that capture()
 * fills. reset must empty the queue before close succeeds.
 */
#include "audio/ManualWaveIn.h"

#include <algorithm>
#include <cstring>

namespace stationhub::audio {

int ManualWaveIn::open(int deviceNumber, const WaveFormat& format, const WaveNotices& notices) {
  calls_.emplace_back("open");
  if (handle_ != 0) return kWaveAllocated;
  if (notices.window == nullptr) return kWaveInvalidParam;
  // kWaveMapper opens device 0. After setDeviceCount(0), every number, the mapper included, gives
  // kWaveBadDevice.
  const int index = deviceNumber == kWaveMapper ? 0 : deviceNumber;
  if (index < 0 || index >= deviceCount_) return kWaveBadDevice;
  // The forced result is checked after the device number, so an invalid number still reports
  // kWaveBadDevice.
  if (openResult_ != kWaveOk) return openResult_;
  handle_ = nextWaveHandle();
  started_ = false;
  device_ = index;
  format_ = format;
  notices_ = notices;
  postWaveNotice(notices_, notices_.openMessage, handle_);
  return kWaveOk;
}

int ManualWaveIn::addBuffer(WaveBuffer& buffer) {
  calls_.emplace_back("addBuffer");
  if (handle_ == 0) return kWaveNotOpen;
  if (const int r = WaveQueue::checkQueueable(buffer); r != kWaveOk) return r;
  buffer.bytesRecorded = 0;
  queue_.push(buffer);
  return kWaveOk;
}

int ManualWaveIn::start() {
  calls_.emplace_back("start");
  if (handle_ == 0) return kWaveNotOpen;
  started_ = true;
  return kWaveOk;
}

int ManualWaveIn::stop() {
  calls_.emplace_back("stop");
  if (handle_ == 0) return kWaveNotOpen;
  if (!started_) return kWaveOk;
  started_ = false;
  // Only a partly filled head comes back here; an empty head stays queued for the next start.
  if (WaveBuffer* head = queue_.front(); head != nullptr && head->bytesRecorded > 0)
    postWaveNotice(notices_, notices_.bufferMessage, handle_, queue_.pop());
  return kWaveOk;
}

int ManualWaveIn::reset() {
  calls_.emplace_back("reset");
  if (handle_ == 0) return kWaveNotOpen;
  started_ = false;
  while (WaveBuffer* buffer = queue_.pop())
    postWaveNotice(notices_, notices_.bufferMessage, handle_, buffer);
  return kWaveOk;
}

int ManualWaveIn::close() {
  calls_.emplace_back("close");
  if (handle_ == 0) return kWaveNotOpen;
  if (!queue_.empty()) return kWaveStillPlaying;
  const uintptr_t closed = handle_;
  handle_ = 0;
  started_ = false;
  postWaveNotice(notices_, notices_.closeMessage, closed);
  return kWaveOk;
}

size_t ManualWaveIn::capture(const uint8_t* data, size_t size) {
  if (handle_ == 0 || !started_) return 0;
  // A blockAlign of 0 is treated as 1-byte frames so that the divisions below stay defined.
  const size_t frameBytes = std::max<size_t>(1, format_.blockAlign);
  size_t taken = 0;
  while (WaveBuffer* head = queue_.front()) {
    // Both room and copy are rounded down to whole frames. With blockAlign 4, a 10-byte buffer
    // takes 8 bytes and then counts as full.
    const size_t room = (head->length - head->bytesRecorded) / frameBytes * frameBytes;
    const size_t n = std::min(room, (size - taken) / frameBytes * frameBytes);
    std::memcpy(head->data + head->bytesRecorded, data + taken, n);
    head->bytesRecorded += static_cast<uint32_t>(n);
    taken += n;
    // The input ran out before the head was full, so the head stays queued to be continued. A head
    // with no whole frame of room (room 0) is handed back even if no bytes came.
    if (n < room) break;
    postWaveNotice(notices_, notices_.bufferMessage, handle_, queue_.pop());
  }
  return taken;
}

}  // namespace stationhub::audio
