#include "relaystream/RelayStream.h"

namespace stationhub::relaystream {

RelayStream::RelayStream(platform::EventLoop& loop, media::MediaOwner& owner,
                         std::unique_ptr<platform::RepeatingTimer> timer)
    : sink_(owner, loop), client_(loop, *this, this, std::move(timer)) {}

RelayStream::~RelayStream() = default;

void RelayStream::detach() {
  // Stop ends the keep-alive and playout timers, waits for the receive thread
  // and removes the slot messages still queued; endLeftoverThread joins a
  // thread that outlived that wait. Nothing is left running, so no further
  // pause is needed.
  attached_ = false;
  client_.Stop();
  client_.endLeftoverThread();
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
