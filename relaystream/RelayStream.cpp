#include "relaystream/RelayStream.h"

namespace stationhub::relaystream {

RelayStream::RelayStream(media::MediaOwner& owner, std::unique_ptr<platform::RepeatingTimer> timer)
    : sink_(owner), client_(*this, this, std::move(timer)) {}

RelayStream::~RelayStream() = default;

void RelayStream::attachWindow(platform::Window* window) {
  client_.setWindow(window);
  sink_.setNoticeWindow(window);
}

void RelayStream::detachWindow() {
  // Stop ends the keep-alive and playout timers, waits for the receive thread
  // and removes the slot messages still queued; setWindow(nullptr) joins a
  // thread that outlived that wait. Nothing is left that could reach the
  // window afterwards, so no further pause is needed.
  client_.Stop();
  client_.setWindow(nullptr);
  sink_.setNoticeWindow(nullptr);
}

void RelayStream::onWindowTimer(int timerId) {
  client_.onWindowTimer(timerId);
  if (timerId == link::StreamClient::kKeepAliveTimerId) sink_.FlushRecording();
}

int RelayStream::PutHeader(bool video, const uint8_t* data, uint32_t size) {
  if (observer_) observer_->beforeHeader(video, data, size);
  return sink_.PutHeader(video, data, size);
}

int RelayStream::PutData(bool video, uint32_t frameNumber, uint8_t keyFlag, const uint8_t* data,
                         uint32_t size) {
  if (observer_) observer_->beforeFrame(video, frameNumber, keyFlag, data, size);
  return sink_.PutData(video, frameNumber, keyFlag, data, size);
}

bool RelayStream::onWindowMessage(uint32_t message, uintptr_t wParam, intptr_t lParam) {
  if (client_.onWindowMessage(message, wParam, lParam)) return true;
  switch (message) {
    case kWaveOutOpen:
      return true;
    case kWaveOutDone:
      sink_.OnWaveDone(static_cast<uintptr_t>(lParam), wParam);
      return true;
    case kWaveOutClose:
      sink_.OnWaveClose(wParam);
      return true;
    default:
      return false;
  }
}

// Before the receive thread exists: the sink is opened live with this
// control's playback switch and file name (the sink is closed here, so the
// name is only stored). The result of Open is not looked at: a sink that did
// not open ignores every header and frame.
void RelayStream::prepareConsumer() {
  sink_.setAudioPlaybackEnabled(playbackEnabled_);
  sink_.SetSavedFileName(savedFileName_);
  sink_.Open();
}

// At the end of Stop: a recording sink releases its file first, then the sink
// closes (display torn down, wave output closed, the control repainted).
void RelayStream::closeConsumer() {
  if (!sink_.savedFileName().empty()) sink_.SetSavedFileName("");
  sink_.Close();
}

}  // namespace stationhub::relaystream
