#include "tools/stationhub/StationhubTray.h"

#include <QAction>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>

namespace stationhub::relay {
namespace {

// Drawn on a 64-unit square and scaled, so every size keeps its proportions.
QPixmap drawIcon(int size) {
  QPixmap pixmap(size, size);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.scale(size / 64.0, size / 64.0);
  // Ground: a deep blue rounded square.
  p.setPen(QPen(QColor(0x0d, 0x2b, 0x55), 2));
  p.setBrush(QColor(0x1f, 0x5a, 0xa8));
  p.drawRoundedRect(QRectF(2, 2, 60, 60), 12, 12);
  // Spokes from the hub to the four stations.
  const QPointF hub(32, 32);
  const QPointF stations[4] = {{14, 14}, {50, 14}, {14, 50}, {50, 50}};
  p.setPen(QPen(QColor(0xe8, 0xf0, 0xff), 5, Qt::SolidLine, Qt::RoundCap));
  for (const QPointF& s : stations) p.drawLine(hub, s);
  // The stations: green lamps; the hub: a white disc.
  p.setPen(QPen(QColor(0x0d, 0x2b, 0x55), 1.5));
  p.setBrush(QColor(0x3c, 0xe0, 0x5a));
  for (const QPointF& s : stations) p.drawEllipse(s, 7, 7);
  p.setBrush(Qt::white);
  p.drawEllipse(hub, 11, 11);
  p.setBrush(QColor(0x1f, 0x5a, 0xa8));
  p.drawEllipse(hub, 4.5, 4.5);
  return pixmap;
}

}  // namespace

QIcon stationhubIcon() {
  QIcon icon;
  for (int size : {16, 22, 24, 32, 48, 64, 128}) icon.addPixmap(drawIcon(size));
  return icon;
}

StationhubTray::StationhubTray(QObject* parent)
    : QObject(parent),
      icon_(new QSystemTrayIcon(stationhubIcon(), this)),
      menu_(std::make_unique<QMenu>()) {
  icon_->setToolTip(QString::fromLatin1(kTrayTip));
  showAction_ = menu_->addAction(QStringLiteral("Show"));
  menu_->addSeparator();
  exitAction_ = menu_->addAction(QStringLiteral("Exit"));
  icon_->setContextMenu(menu_.get());
  connect(showAction_, &QAction::triggered, this, &StationhubTray::showRequested);
  connect(exitAction_, &QAction::triggered, this, &StationhubTray::exitRequested);
  connect(icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason why) {
    // A left click (Trigger) opens the window; the right button brings the menu.
    if (why == QSystemTrayIcon::Trigger) emit showRequested();
  });
}

StationhubTray::~StationhubTray() {
  // The icon lets go of the menu before the menu goes.
  icon_->setContextMenu(nullptr);
}

bool StationhubTray::available() {
  return QSystemTrayIcon::isSystemTrayAvailable();
}

void StationhubTray::add() {
  icon_->show();
}

void StationhubTray::remove() {
  icon_->hide();
}

void StationhubTray::setExitEnabled(bool enabled) {
  exitAction_->setEnabled(enabled);
}

}  // namespace stationhub::relay
