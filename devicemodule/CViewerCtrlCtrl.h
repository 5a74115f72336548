#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "devicemodule/ViewerCtrlInterface.h"
#include "media/MediaOwner.h"
#include "media/MediaSink.h"
#include "media/qt/PlaybackWidget.h"
#include "media/qt/VideoWidget.h"
#include "platform/control/Control.h"
#include "platform/control/PropertyPage.h"

namespace stationhub::devicemodule {

// ViewerCtrl, the local viewer control of the Vidara module: its host feeds it
// the headers and frames of a stream (VSLinkCtrl's HeadStreamReady and
// DataStreamReady, passed straight on), and it shows the video in its window,
// plays the sound when EnableAudioPlay is set and records into the AVI file
// SavedFileName names; Open with a file name instead plays that file in a
// child playback window. All of it is one MediaSink with this control as its
// owner. The identities, dispatch ids and result codes are in
// ViewerCtrlInterface.h.
//
// The live picture does not pass mouse input on to the control, and neither
// does the playback window: Click and DblClick come only from the control's
// own window where no child covers it.
//
// Sound plays on the ALSA PCM that audio::outputPcmName() gives when the
// control is made (STATIONHUB_AUDIO_OUT, else "default"; a program with
// --audio-out passes it on through setAudioOut, or a host that creates the
// control through the module loader sets that variable first).
//
// After the control's window is destroyed the sink is gone. Hosts call
// nothing then; a call that comes all the same does nothing: methods return
// 1, SavedFileName reads "", EnableAudioPlay reads false, writes are ignored.
class CViewerCtrlCtrl : public control::Control,
                        public viewerctrl::ViewerCtrlDispatch,
                        public viewerctrl::PlaybackAccess,
                        private media::MediaOwner {
 public:
  static constexpr uint32_t kMiscStatus = viewerctrl::kMiscStatus;
  explicit CViewerCtrlCtrl(QWidget* parent = nullptr, platform::EventLoop* loop = nullptr);
  ~CViewerCtrlCtrl() override;

  // _DViewerCtrl.
  std::string GetSavedFileName() override;
  void SetSavedFileName(const std::string& name) override;
  bool GetEnableAudioPlay() override;
  void SetEnableAudioPlay(bool enable) override;
  int32_t Open(const std::string& source) override;
  int32_t Close() override;
  int32_t PutHeader(bool bVideo, uintptr_t data, int32_t size) override;
  int32_t PutData(bool bVideo, int32_t vSerNumber, bool key, uintptr_t data, int32_t size) override;

  // PlaybackAccess: the playback window's player.
  void* queryExtension(std::string_view interfaceId) override;
  bool playbackOpen() const override;
  bool playbackEnded() const override;
  bool playbackPaused() const override;
  bool setPlaybackPaused(bool paused) override;
  bool seekPlayback(int64_t ms) override;
  int64_t playbackPositionMs() const override;
  int64_t playbackLengthMs() const override;

  // The sound device for live sound and file playback: an ALSA PCM name
  // (audio::outputPcmName: the given name, else STATIONHUB_AUDIO_OUT, else
  // "default"). Taken while the sink is closed.
  void setAudioOut(const std::string& pcmName);
  // Tests put their own wave outputs in (while closed).
  bool setWaveOuts(std::unique_ptr<audio::WaveOut> live, std::unique_ptr<audio::WaveOut> playback);

  // Null once the window has been destroyed.
  media::MediaSink* mediaSink() const { return sink_.get(); }
  media::VideoWidget* videoWidget() const { return video_; }
  media::PlaybackWidget* playbackWidget() const { return playback_; }

 protected:
  void doPropExchange(control::PropertyExchange& px) override;
  uint32_t propertySetVersion() const override { return viewerctrl::kPropertySetVersion; }
  void onDraw(QPainter& painter, const QRect& bounds) override;
  void onDestroy() override;
  void resizeEvent(QResizeEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;

 private:
  // MediaOwner: this control's widget.
  bool windowExists() const override { return true; }
  bool windowVisible() const override { return isVisible(); }
  void windowClientSize(int& width, int& height) const override;
  void invalidateWindow() override { update(); }
  media::VideoWindow* videoWindow() override { return video_; }
  media::PlaybackWindow* playbackWindow() override { return playback_; }

  static const control::DispatchEntry kDispatch[];
  static const control::EventEntry kEvents[];

  media::VideoWidget* video_;  // child widgets, owned by this widget
  media::PlaybackWidget* playback_;
  std::unique_ptr<media::MediaSink> sink_;
  bool pressed_ = false;  // a left press in the control's own window, for Click
};

// The property page: the one static text of the general page.
class CViewerCtrlPropPage : public control::PropertyPage {
 public:
  CViewerCtrlPropPage(control::Control& control, QWidget* parent = nullptr);
};

}  // namespace stationhub::devicemodule
