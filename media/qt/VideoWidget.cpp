/*
 * Shows pictures that a pipeline writes straight into the widget's own QImage. open() sizes the
 * image, clears it to black and shows the widget. pictureBuffer() hands out the pixels and row
 * stride, and present() counts the picture and asks for a repaint. paintEvent() draws the image
 * centred with black bars, dimmed with text while marked stale. WidgetMediaOwner reports its
 * control's visibility and size, and makes the VideoWidget child on that control.
 */
#include "media/qt/VideoWidget.h"

#include <QMouseEvent>
#include <QPainter>
#include <algorithm>
#include <bit>

namespace stationhub::media {

static_assert(std::endian::native == std::endian::little,
              "QImage::Format_RGB32 matches the pipeline's B, G, R, A bytes only on "
              "little-endian hosts");

VideoWidget::VideoWidget(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setAttribute(Qt::WA_OpaquePaintEvent);
  setAttribute(Qt::WA_NoSystemBackground);
  setFocusPolicy(Qt::NoFocus);
  hide();
}

void VideoWidget::open(int pictureWidth, int pictureHeight) {
  // A new image is made only when the size changes. Either way it is cleared to black, so no
  // earlier stream's picture shows.
  if (image_.width() != pictureWidth || image_.height() != pictureHeight) {
    image_ = QImage(pictureWidth, pictureHeight, QImage::Format_RGB32);
  }
  image_.fill(Qt::black);
  presented_ = 0;
  show();
  raise();
}

void VideoWidget::setPosition(int x, int y, int width, int height) {
  setGeometry(x, y, width, height);
}

uint8_t* VideoWidget::pictureBuffer(int& stride) {
  // The image stays null until the first open(), so callers get no buffer before then.
  if (image_.isNull()) return nullptr;
  // QImage::Format_RGB32 is B, G, R, 255 in memory on little-endian hosts,
  // the pipeline's layout; bits() gives the image's own pixels (it copies
  // them first only if someone holds a copy of the image).
  stride = static_cast<int>(image_.bytesPerLine());
  return image_.bits();
}

void VideoWidget::present() {
  ++presented_;
  // Each new picture ends a stale mark, so setStale(true) lasts only until the next present().
  stale_ = false;
  update();
}

void VideoWidget::close() {
  stale_ = false;
  hide();
}

void VideoWidget::setStale(bool stale, const QString& text) {
  // An unchanged call returns early and does not trigger another repaint.
  if (stale == stale_ && text == staleText_) return;
  stale_ = stale;
  staleText_ = stale ? text : QString();
  update();
}

QRect VideoWidget::pictureRect() const {
  if (image_.isNull() || width() <= 0 || height() <= 0) return rect();
  const QSize fitted = image_.size().scaled(size(), Qt::KeepAspectRatio);
  // Example: a 640x480 image in an 800x500 widget scales to 666x500 and starts at x = (800 - 666)
  // / 2 = 67, y = 0.
  return QRect(QPoint((width() - fitted.width()) / 2, (height() - fitted.height()) / 2), fitted);
}

void VideoWidget::setTakesInput(bool takes) {
  setAttribute(Qt::WA_TransparentForMouseEvents, !takes);
}

void VideoWidget::mousePressEvent(QMouseEvent* event) {
  event->accept();
}
void VideoWidget::mouseReleaseEvent(QMouseEvent* event) {
  event->accept();
}
void VideoWidget::mouseDoubleClickEvent(QMouseEvent* event) {
  event->accept();
}

void VideoWidget::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  if (image_.isNull()) {
    painter.fillRect(rect(), Qt::black);
    return;
  }
  // Only the bars are filled: the picture covers the rest (the widget paints
  // every pixel itself).
  const QRect picture = pictureRect();
  // QRect::bottom() and right() are the last pixel inside the rectangle, hence the +1 and -1.
  const QRect bars[] = {
      QRect(0, 0, width(), picture.top()),
      QRect(0, picture.bottom() + 1, width(), height() - picture.bottom() - 1),
      QRect(0, picture.top(), picture.left(), picture.height()),
      QRect(picture.right() + 1, picture.top(), width() - picture.right() - 1, picture.height()),
  };
  for (const QRect& bar : bars) {
    if (!bar.isEmpty()) painter.fillRect(bar, Qt::black);
  }
  painter.drawImage(picture, image_);
  if (stale_) {
    painter.fillRect(picture, QColor(0, 0, 0, 160));
    QFont font = painter.font();
    font.setBold(true);
    // Example: a 500-pixel-high picture gives 35, clamped to 28. A picture under 154 pixels high
    // gets 11.
    font.setPixelSize(std::clamp(picture.height() / 14, 11, 28));
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(picture.adjusted(8, 8, -8, -8), Qt::AlignCenter | Qt::TextWordWrap,
                     staleText_);
  }
}

WidgetMediaOwner::WidgetMediaOwner(QWidget& control)
    : control_(control), video_(new VideoWidget(&control)) {}

void WidgetMediaOwner::windowClientSize(int& width, int& height) const {
  width = control_.width();
  height = control_.height();
}

}  // namespace stationhub::media
