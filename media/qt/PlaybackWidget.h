#pragma once

#include <QWidget>
#include <memory>

#include "audio/WaveOut.h"
#include "media/FilePlayer.h"
#include "media/MediaOwner.h"
#include "media/qt/VideoWidget.h"
#include "platform/EventLoop.h"

namespace stationhub::media {

// The playback window of a control: a child widget that plays a media file
// with a FilePlayer, its pictures drawn by a VideoWidget that fills it (the
// live picture's drawing) and its sound on the wave output it is given. Black
// where no picture is (before the first, or a file without video). It keeps
// the place and size it is given; clicks on it stay with it and do not reach
// the control beneath. Hidden until placed, and again once closed.
class PlaybackWidget : public QWidget, public PlaybackWindow {
 public:
  // `loop` is the control's window thread, on which the player makes its window.
  PlaybackWidget(QWidget* parent, platform::EventLoop& loop);
  ~PlaybackWidget() override;

  int open(const char* file) override;
  int play() override;
  void setPosition(int x, int y, int width, int height) override;
  void close() override;

  // The wave output the sound plays on; taken only while nothing is open.
  bool setWaveOut(std::unique_ptr<audio::WaveOut> waveOut) {
    return player_->setWaveOut(std::move(waveOut));
  }
  FilePlayer& player() { return *player_; }
  VideoWidget* videoWidget() const { return video_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;

 private:
  VideoWidget* video_;  // a child of this widget
  std::unique_ptr<FilePlayer> player_;
};

}  // namespace stationhub::media
