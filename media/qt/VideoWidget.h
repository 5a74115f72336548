#pragma once

#include <QImage>
#include <QWidget>

#include "media/MediaOwner.h"

namespace stationhub::media {

// The picture's child window: a widget inside the control that draws the last
// picture it was given, scaled to fit its own size with the picture's aspect
// ratio kept (black bars fill the rest). The picture is a 32-bit RGB image made
// at open() into which the pipeline converts every picture; the widget draws
// that image as it stands. A picture marked stale is drawn dimmed with a text
// over it until the next picture comes. Mouse and keyboard input pass through
// to the control beneath it.
class VideoWidget : public QWidget, public VideoWindow {
 public:
  explicit VideoWidget(QWidget* parent);

  void open(int pictureWidth, int pictureHeight) override;
  void setPosition(int x, int y, int width, int height) override;
  uint8_t* pictureBuffer(int& stride) override;
  void present() override;
  void close() override;

  // Whether mouse input on the picture stays with it (true) or passes through
  // to the control beneath (false, the default). A control whose picture
  // covers it without forwarding input sets true: clicks on the picture then
  // reach neither the control nor its host.
  void setTakesInput(bool takes);

  // The picture as last drawn (for tests and snapshots of what is on screen).
  const QImage& image() const { return image_; }
  int framesPresented() const { return presented_; }
  // Where the picture goes: the largest rectangle of its aspect ratio that
  // fits the widget, centred.
  QRect pictureRect() const;

  // Marks the picture shown as stale (drawn dimmed with `text` over it) or
  // live again. The next picture presented is live by itself.
  void setStale(bool stale, const QString& text = {});
  bool stale() const { return stale_; }
  const QString& staleText() const { return staleText_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  // Reached only while the picture takes input: the event stays here.
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;

 private:
  // Made at open() for the stream's size; each picture is converted into it.
  QImage image_;
  int presented_ = 0;
  bool stale_ = false;
  QString staleText_;
};

// A MediaSink's owner made of a control's widget: its visibility gates
// decoding, its size places the picture, and a VideoWidget child shows it.
class WidgetMediaOwner : public MediaOwner {
 public:
  explicit WidgetMediaOwner(QWidget& control);

  bool windowExists() const override { return true; }
  bool windowVisible() const override { return control_.isVisible(); }
  void windowClientSize(int& width, int& height) const override;
  void invalidateWindow() override { control_.update(); }
  VideoWindow* videoWindow() override { return video_; }
  VideoWidget* videoWidget() const { return video_; }

 private:
  QWidget& control_;
  VideoWidget* video_;  // owned by control_ as its child
};

}  // namespace stationhub::media
