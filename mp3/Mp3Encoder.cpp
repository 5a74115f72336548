#include "mp3/Mp3Encoder.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "audio/AudioDevices.h"
#include "platform/MessageBox.h"

namespace stationhub::mp3 {

using audio::WaveBuffer;

std::vector<std::string> numberedDeviceNames(const std::vector<std::string>& names) {
  std::vector<std::string> entries;
  entries.reserve(names.size());
  for (size_t i = 0; i < names.size(); ++i) entries.push_back(std::to_string(i) + " - " + names[i]);
  return entries;
}

Mp3Encoder::Mp3Encoder(Mp3EncoderOwner& owner, platform::EventLoop& loop,
                       std::unique_ptr<audio::WaveIn> waveIn, Mp3EncoderOptions options)
    : owner_(owner),
      window_(loop.createWindow(*this)),
      waveIn_(std::move(waveIn)),
      options_(std::move(options)),
      format_(audio::WaveFormat::pcm(1, 44100, 16)),
      encoder_(options_.libraryName) {
  // The capture format (PCM, 1 channel, 44,100 samples/s, 88,200 bytes/s,
  // block alignment 2, 16 bits) is set above; the headers are members,
  // reused by every start.
  auto fail = [this](const char* text) {
    failureText_ = text;
    platform::showMessageBox(text);
  };
  // The library and its entry points.
  if (!encoder_.loaded()) {
    fail(encoder_.loadFailureText());
    return;
  }
  // The stream with the uplink's fixed configuration.
  const BeConfig config = uplinkConfig();
  lastEncoderResult_ = encoder_.beInitStream(&config, &samplesPerChunk_, &outputSize_, &stream_);
  if (lastEncoderResult_ != kBeErrSuccessful) {
    fail(kTextOpenStreamFailed);
    return;
  }
  streamOpen_ = true;
  // The output and input buffers.
  output_.reset(new (std::nothrow) uint8_t[outputSize_]);
  input_.reset(new (std::nothrow) int16_t[samplesPerChunk_]);
  if (!output_ || !input_) {
    fail(kTextOutOfMemory);
    return;
  }
  ready_ = true;
}

Mp3Encoder::~Mp3Encoder() {
  // A running capture: the device hands its queued buffers back at the reset
  // and its thread has ended when close returns, so nothing is still in
  // flight and there is nothing to wait for. The notices it posted go with
  // the encoder's window, unread.
  if (waveIn_->isOpen()) {
    stopping_ = true;
    waveIn_->reset();
    waveIn_->close();
  }
  freeCapture();
  // Flush (the bytes are dropped, never handed on) and close the stream.
  if (streamOpen_) {
    uint32_t flushed = 0;
    if (output_) lastEncoderResult_ = encoder_.beDeinitStream(stream_, output_.get(), &flushed);
    encoder_.beCloseStream(stream_);
    streamOpen_ = false;
  }
  // The buffers go with their members; the library stays loaded.
}

int Mp3Encoder::start() {
  // Not ready: nothing starts, and start still says 1.
  if (!ready_) return kStartStarted;
  if (capturing_) return kStartNotStarted;
  // A capture stopped but not yet closed: its device is closed now if still
  // open (the stop's reset left nothing queued) and its buffers freed, so the
  // notices still on their way find an old handle and touch nothing.
  if (waveIn_->isOpen()) {
    waveIn_->reset();
    waveIn_->close();
  }
  freeCapture();
  // The two capture buffers.
  for (auto& buffer : captureBuffers_) {
    buffer.reset(new (std::nothrow) uint8_t[kCaptureBufferBytes]);
    if (!buffer) {
      freeCapture();
      return kStartStarted;
    }
  }
  // The device of the device number, its notices to the encoder's window.
  lastOpenResult_ = waveIn_->open(deviceNumber_, format_, audio::waveInNotices(*window_));
  if (lastOpenResult_ != audio::kWaveOk) {
    freeCapture();
    return kStartDeviceFailed;
  }
  captureHandle_ = waveIn_->handle();
  // Both headers, prepared and queued in order; recording starts.
  for (int i = 0; i < kCaptureBuffers; ++i) {
    headers_[i] = WaveBuffer{captureBuffers_[i].get(), kCaptureBufferBytes, 0, 0, 0, nullptr};
    waveIn_->prepare(headers_[i]);
  }
  for (auto& header : headers_)
    if (waveIn_->addBuffer(header) == audio::kWaveOk) ++atDevice_;
  // Real time counts from here: a device cannot have captured more before
  // it was started.
  pace_.restart(0, window_->tickCount());
  framesPassed_ = 0;
  buffersHeld_ = 0;
  waveIn_->start();
  capturing_ = true;
  stopping_ = false;
  return kStartStarted;
}

int Mp3Encoder::stop() {
  if (stopping_) return 0;
  stopping_ = true;
  capturing_ = false;
  // Sound held for real time is not sent any more.
  dropHeld();
  if (!waveIn_->isOpen()) return 0;
  waveIn_->reset();
  // Normally the first buffer that comes back closes the device. When none
  // is left at it (both held, or both stayed behind after an encoder error),
  // none will come back, so the device closes now.
  if (atDevice_ == 0) waveIn_->close();
  return 0;
}

void Mp3Encoder::onOpen(uintptr_t handle) {
  // Only the current capture's open counts, and not once a stop has come.
  if (handle != captureHandle_ || stopping_) return;
  capturing_ = true;
}

void Mp3Encoder::onData(uintptr_t handle, WaveBuffer* buffer) {
  // A buffer of an earlier capture, whose buffers are gone, is not touched.
  if (handle == 0 || handle != captureHandle_ || indexOf(buffer) < 0) return;
  --atDevice_;
  if (stopping_) {
    const bool full = buffer->bytesRecorded == samplesPerChunk_ * 2;
    // The local encoder control still encodes a full buffer (its chunk is not
    // handed on); the audio uplink leaves it alone. Either way the first
    // buffer back closes the device; its close notice follows.
    if (options_.encodeWhileStopping && full && ready_) encode(*buffer);
    if (waveIn_->isOpen()) waveIn_->close();
    return;
  }
  // After an encoder error the stream is closed: the buffer stays here.
  if (!ready_) return;
  // Sound ahead of real time waits, behind any that waits already.
  if (heldCount_ > 0 || !due(*buffer)) {
    held_[heldCount_++] = buffer;
    ++buffersHeld_;
    armPaceTimer();
    return;
  }
  pass(*buffer);
}

void Mp3Encoder::pass(WaveBuffer& buffer) {
  framesPassed_ += buffer.bytesRecorded / format_.blockAlign;
  // Only a full buffer is encoded. A buffer that is not is handed on as no
  // bytes, rather than the previous chunk again.
  if (buffer.bytesRecorded == samplesPerChunk_ * 2) {
    if (!encode(buffer)) return;
  } else {
    outputLength_ = 0;
  }
  // Queued again first, so capture goes on while the owner sends.
  if (waveIn_->addBuffer(buffer) == audio::kWaveOk) ++atDevice_;
  handOn(output_.get(), outputLength_);
}

void Mp3Encoder::onPaceTimer() {
  window_->killTimer(kPaceTimerId);
  // The owner may stop (or stop and start) while a chunk is handed on; that
  // drops what is held, and the loop ends.
  while (heldCount_ > 0 && ready_ && !stopping_ && due(*held_[0])) {
    WaveBuffer* buffer = held_[0];
    held_[0] = held_[1];
    held_[1] = nullptr;
    --heldCount_;
    pass(*buffer);
  }
  if (heldCount_ > 0 && ready_ && !stopping_) armPaceTimer();
}

int64_t Mp3Encoder::endMs(const WaveBuffer& buffer) const {
  const uint64_t frames = framesPassed_ + buffer.bytesRecorded / format_.blockAlign;
  return static_cast<int64_t>(frames * 1000 / format_.samplesPerSec);
}

bool Mp3Encoder::due(const WaveBuffer& buffer) const {
  return endMs(buffer) <= pace_.limit(window_->tickCount());
}

void Mp3Encoder::armPaceTimer() {
  const uint32_t wait = pace_.wait(endMs(*held_[0]), window_->tickCount());
  window_->setTimer(kPaceTimerId, std::chrono::milliseconds(std::max<uint32_t>(wait, 1)));
}

void Mp3Encoder::dropHeld() {
  window_->killTimer(kPaceTimerId);
  held_[0] = held_[1] = nullptr;
  heldCount_ = 0;
}

void Mp3Encoder::onClose(uintptr_t handle) {
  if (handle == 0 || handle != captureHandle_) return;
  freeCapture();
  capturing_ = false;
}

void Mp3Encoder::onWindowMessage(uint32_t message, uintptr_t wParam, intptr_t lParam) {
  switch (message) {
    case audio::kWimOpen:
      onOpen(wParam);
      break;
    case audio::kWimData:
      onData(wParam, reinterpret_cast<WaveBuffer*>(lParam));
      break;
    case audio::kWimClose:
      onClose(wParam);
      break;
    default:
      break;
  }
}

void Mp3Encoder::onWindowTimer(int timerId) {
  if (timerId == kPaceTimerId) onPaceTimer();
}

bool Mp3Encoder::encode(const WaveBuffer& buffer) {
  std::memcpy(input_.get(), buffer.data, samplesPerChunk_ * 2);
  for (uint32_t i = 0; i < samplesPerChunk_; ++i) {
    const int magnitude = std::abs(static_cast<int>(input_[i]));
    if (magnitude > peak_) peak_ = magnitude;
  }
  lastEncoderResult_ = encoder_.beEncodeChunk(stream_, samplesPerChunk_, input_.get(),
                                              output_.get(), &outputLength_);
  if (lastEncoderResult_ == kBeErrSuccessful) return true;
  // The stream is closed and the encoder unusable until it is made anew; this
  // buffer is not queued again, so capture dries up. No message.
  encoder_.beCloseStream(stream_);
  streamOpen_ = false;
  ready_ = false;
  outputLength_ = 0;
  return false;
}

int Mp3Encoder::indexOf(const WaveBuffer* buffer) const {
  for (int i = 0; i < kCaptureBuffers; ++i)
    if (buffer == &headers_[i]) return i;
  return -1;
}

void Mp3Encoder::freeCapture() {
  // Unprepare both headers and free both capture buffers of the current capture.
  if (captureBuffers_[0] || captureBuffers_[1]) {
    for (auto& header : headers_) {
      waveIn_->unprepare(header);
      header = WaveBuffer{};
    }
  }
  for (auto& buffer : captureBuffers_) buffer.reset();
  captureHandle_ = 0;
  atDevice_ = 0;
  dropHeld();
}

const std::vector<std::string>& Mp3Encoder::deviceNames() {
  // Kept once built; an empty list is asked again at the next request. ALSA
  // gives the whole list at once, so there is no partly read list to keep.
  if (deviceNames_.empty()) {
    const std::vector<std::string> names =
        options_.deviceNameSource ? options_.deviceNameSource() : audio::inputDeviceNames();
    deviceNames_ = numberedDeviceNames(names);
  }
  return deviceNames_;
}

int Mp3Encoder::takePeak() {
  return std::exchange(peak_, 0);
}

}  // namespace stationhub::mp3
