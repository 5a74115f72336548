#include "media/qt/VideoWidget.h"

#include <QMouseEvent>
#include <QPainter>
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
  if (image_.isNull()) return nullptr;
  // QImage::Format_RGB32 is B, G, R, 255 in memory on little-endian hosts,
  // the pipeline's layout; bits() gives the image's own pixels (it copies
  // them first only if someone holds a copy of the image).
  stride = static_cast<int>(image_.bytesPerLine());
  return image_.bits();
}

void VideoWidget::present() {
  ++presented_;
  update();
}

void VideoWidget::close() {
  hide();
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
  painter.drawImage(rect(), image_);
}

WidgetMediaOwner::WidgetMediaOwner(QWidget& control)
    : control_(control), video_(new VideoWidget(&control)) {}

void WidgetMediaOwner::windowClientSize(int& width, int& height) const {
  width = control_.width();
  height = control_.height();
}

}  // namespace stationhub::media
