#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "link/StreamClient.h"
#include "media/MediaOwner.h"
#include "media/MediaSink.h"
#include "platform/EventLoop.h"
#include "platform/PeriodicTimer.h"

namespace stationhub::relaystream {

// Sees every header and frame of a relay stream on the window thread just
// before the sink takes it, so that an owner can count what was received or
// act between two frames (a recorder that moves to the next file before a key
// frame). The data are only read during the call.
class FrameObserver {
 public:
  virtual ~FrameObserver() = default;
  virtual void beforeHeader(bool /*video*/, const uint8_t* /*data*/, uint32_t /*size*/) {}
  virtual void beforeFrame(bool video, uint32_t frameNumber, uint8_t keyFlag, const uint8_t* data,
                           uint32_t size) = 0;
  // Just after the sink took the header or frame: its result (MediaSink's
  // codes; 2 for a frame whose write to the file failed).
  virtual void consumed(bool /*header*/, bool /*video*/, int /*result*/) {}
};

// The stream half of a relay client control (the viewer, the recorder): a
// stream client that logs in to one relay, station and channel, and the media
// sink it hands its headers and frames to. The control keeps its properties in
// the client (address, station, channel), attaches the stream while its own
// window exists and passes its size on. Client and sink make their own windows
// on the control's event loop and handle their messages and timers there.
//
// Around each run the sink is prepared the control's way: at Start it is
// given the audio-playback switch and the saved file name, then opened live;
// at Stop a sink that records releases its file (the name set to empty) and is
// closed. While running, the sink's own flush timer (once a second) brings a
// recording's file up to date, so that a stream that stops sending leaves no
// more than a second of it unwritten.
class RelayStream : private link::StreamClientOwner, private link::FrameConsumer {
 public:
  // `loop` is the control's window thread, `owner` the sink's owner (the
  // control's window). `timer` replaces the playout timer (tests tick it by
  // hand). A socket that cannot be created is reported by the client ("Failed
  // to Create Socket!!") and by socketCreated(); Start then does nothing.
  RelayStream(platform::EventLoop& loop, media::MediaOwner& owner,
              std::unique_ptr<platform::RepeatingTimer> timer = nullptr);
  ~RelayStream() override;
  RelayStream(const RelayStream&) = delete;
  RelayStream& operator=(const RelayStream&) = delete;

  bool socketCreated() const { return client_.socketCreated(); }

  // How the next Start prepares the sink: the viewer plays sound and saves no
  // file (the defaults); the recorder disables playback and names its file.
  void setPlaybackEnabled(bool enabled) { playbackEnabled_ = enabled; }
  bool playbackEnabled() const { return playbackEnabled_; }
  void setSavedFileName(std::string name) { savedFileName_ = std::move(name); }
  const std::string& savedFileName() const { return savedFileName_; }

  // Attached while the control's window exists: Start does nothing while
  // detached. Detaching stops a running stream first (the logout goes out)
  // and ends any receive thread that outlived a Stop, so nothing is left
  // running once the control's window has gone.
  void attach() { attached_ = true; }
  void detach();
  bool attached() const { return attached_; }

  void Start() {
    if (attached_) client_.Start();
  }
  void Stop() { client_.Stop(); }
  bool running() const { return client_.running(); }

  // Called after each of the client's watch ticks (twice a second), on the
  // window thread, so that the control can show the signal; null for none.
  void setWatchHandler(std::function<void()> handler) { watchHandler_ = std::move(handler); }
  // The picture follows the control's size (the viewer; the recorder shows none).
  void onWindowResized(int width, int height) { sink_.Resize(width, height); }

  // Null for none; the observer outlives the runs it watches.
  void setFrameObserver(FrameObserver* observer) { observer_ = observer; }

  link::StreamClient& client() { return client_; }
  const link::StreamClient& client() const { return client_; }
  media::MediaSink& sink() { return sink_; }
  const media::MediaSink& sink() const { return sink_; }

 private:
  void prepareConsumer() override;
  void closeConsumer() override;
  void watchTicked() override {
    if (watchHandler_) watchHandler_();
  }
  void consumerResult(bool header, bool video, int result) override {
    if (observer_) observer_->consumed(header, video, result);
  }
  // The client's consumer: the observer, then the sink.
  int PutHeader(bool video, const uint8_t* data, uint32_t size) override;
  int PutData(bool video, uint32_t frameNumber, uint8_t keyFlag, const uint8_t* data,
              uint32_t size) override;

  media::MediaSink sink_;
  FrameObserver* observer_ = nullptr;
  // After the sink: the client's receive thread and timer end before it goes.
  link::StreamClient client_;
  bool playbackEnabled_ = true;
  bool attached_ = false;
  std::string savedFileName_;
  std::function<void()> watchHandler_;
};

}  // namespace stationhub::relaystream
