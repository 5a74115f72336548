/*
 * Forwards open and play to the FilePlayer, which draws into a VideoWidget child. setPosition
 * sizes both widgets and shows them, and close stops the player and hides the widget. The widget
 * paints itself black and keeps the mouse clicks it receives.
 */
#include "media/qt/PlaybackWidget.h"

#include <QMouseEvent>
#include <QPainter>
#include <QResizeEvent>

namespace stationhub::media {

PlaybackWidget::PlaybackWidget(QWidget* parent, platform::EventLoop& loop)
    : QWidget(parent),
      video_(new VideoWidget(this)),
      player_(std::make_unique<FilePlayer>(loop, *video_)) {
  // paintEvent fills the whole rectangle, so Qt need not erase the background first.
  setAttribute(Qt::WA_OpaquePaintEvent);
  setFocusPolicy(Qt::NoFocus);
  hide();
}

// The player goes first: it closes its file while the picture widget exists.
PlaybackWidget::~PlaybackWidget() {
  player_.reset();
}

int PlaybackWidget::open(const char* file) {
  // Any result of the player other than kOpened is reported as 1.
  return player_->open(file) == FilePlayer::kOpened ? 0 : 1;
}

int PlaybackWidget::play() {
  return player_->play();
}

void PlaybackWidget::setPosition(int x, int y, int width, int height) {
  setGeometry(x, y, width, height);
  // The picture widget always fills this one, and resizeEvent keeps it that way.
  video_->setGeometry(rect());
  show();
  raise();
}

void PlaybackWidget::close() {
  player_->close();
  hide();
}

void PlaybackWidget::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), Qt::black);
}

void PlaybackWidget::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  video_->setGeometry(rect());
}

void PlaybackWidget::mousePressEvent(QMouseEvent* event) {
  // An accepted event does not pass on to the parent control.
  event->accept();
}
void PlaybackWidget::mouseReleaseEvent(QMouseEvent* event) {
  event->accept();
}
void PlaybackWidget::mouseDoubleClickEvent(QMouseEvent* event) {
  event->accept();
}

}  // namespace stationhub::media
