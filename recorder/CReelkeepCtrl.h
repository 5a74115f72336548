#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <QPixmap>

#include "link/StreamClient.h"
#include "media/MediaSink.h"
#include "platform/PeriodicTimer.h"
#include "platform/control/Control.h"
#include "platform/control/PropertyPage.h"
#include "recorder/ReelkeepInterface.h"
#include "relaystream/RelayStream.h"
#include "relaystream/qt/WidgetRelayStream.h"

namespace stationhub::recorder {

// Reelkeep, the recorder control: logs in to Stationhub for one station and
// channel, receives the channel's video and audio as the viewer does, and
// writes them into the AVI file FileName until Stop. It shows nothing at run
// time and plays no sound. Its relay stream (the stream client and media sink
// shared with the viewer) does the work; this class is the control surface.
// The identities and dispatch ids are in ReelkeepInterface.h, and so is the
// recorder access that host programs reach beside the dispatch interface.
class CReelkeepCtrl : public control::Control,
                      public reelkeep::RecorderAccess,
                      public reelkeep::RecordingWrites,
                      private relaystream::FrameObserver {
 public:
  // `timer` replaces the playout timer (tests tick it by hand).
  explicit CReelkeepCtrl(QWidget* parent = nullptr, platform::EventLoop* loop = nullptr,
                         std::unique_ptr<platform::RepeatingTimer> timer = nullptr);
  ~CReelkeepCtrl() override;

  // Properties. Each is read when used: a change while running reaches the
  // next request sent, and a new FileName the next Start.
  int16_t GetStationID() const { return client().station(); }
  void SetStationID(int16_t station);
  int16_t GetChannelID() const { return client().channel(); }
  void SetChannelID(int16_t channel);
  std::string GetStationhubIP() const { return client().relayAddress(); }
  void SetStationhubIP(std::string address);
  std::string GetFileName() const { return fileName_; }
  void SetFileName(std::string name);

  // Methods.
  void Start();
  void Stop();

  // Recorder access.
  bool socketCreated() const override { return stream_.stream().socketCreated(); }
  void setRelayPort(uint16_t port) override { client().setRelayPort(port); }
  bool recording() const override;
  bool switchFile(const char* name) override;
  reelkeep::RecordingCounters counters() const override { return counters_; }
  void setObserver(reelkeep::RecordingObserver* observer) override { observer_ = observer; }
  void* queryExtension(std::string_view interfaceId) override;

  // Recording writes.
  reelkeep::WriteCounters writeCounters() const override { return writes_; }
  int writeError() const override { return stream_.stream().sink().recordingWriteError(); }
  void setWriteFailureObserver(reelkeep::WriteFailureObserver* observer) override {
    writeFailureObserver_ = observer;
  }

  link::StreamClient& streamClient() { return client(); }
  media::MediaSink& mediaSink() { return stream_.stream().sink(); }

  // The design-mode icon (the module's icon 203).
  static QPixmap icon();

 protected:
  void doPropExchange(control::PropertyExchange& px) override;
  void onDraw(QPainter& painter, const QRect& bounds) override;
  void onCreate() override;
  void onDestroy() override;

 private:
  const link::StreamClient& client() const { return stream_.stream().client(); }
  link::StreamClient& client() { return stream_.stream().client(); }
  void beforeFrame(bool video, uint32_t frameNumber, uint8_t keyFlag, const uint8_t* data,
                   uint32_t size) override;
  void consumed(bool header, bool video, int result) override;

  static const control::DispatchEntry kDispatch[];

  relaystream::WidgetRelayStream stream_;
  std::string fileName_;
  // Window thread only.
  reelkeep::RecordingCounters counters_;
  int lastVideoNumber_ = -1;
  reelkeep::RecordingObserver* observer_ = nullptr;
  // What reached the files in this run, from the sink's counts as they move
  // with each frame; the audio blocks of the frame being written; and whether
  // the current file's first failed write has been told.
  reelkeep::WriteCounters writes_;
  media::SinkRecording::Counts sinkCountsSeen_;
  uint64_t blocksInFrame_ = 0;
  bool writeFailureTold_ = false;
  reelkeep::WriteFailureObserver* writeFailureObserver_ = nullptr;
};

// The property page: a general page with one static text and no fields.
class CReelkeepPropPage : public control::PropertyPage {
 public:
  CReelkeepPropPage(control::Control& control, QWidget* parent = nullptr);
};

}  // namespace stationhub::recorder
