#include "tools/glimmet/GlimmetWindow.h"

#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "platform/MessageBox.h"

namespace stationhub::tools {

GlimmetWindow::GlimmetWindow(viewer::CGlimmetCtrl& control, QWidget* parent)
    : QWidget(parent),
      control_(control),
      relay_(new QLineEdit(QString::fromStdString(control.GetStationhubIP()), this)),
      station_(new QSpinBox(this)),
      channel_(new QSpinBox(this)) {
  setWindowTitle(QStringLiteral("Glimmet"));
  station_->setRange(0, 15);
  station_->setValue(control.GetStationID());
  channel_->setRange(0, 3);
  channel_->setValue(control.GetChannelID());

  auto* fields = new QFormLayout;
  fields->addRow(QStringLiteral("Relay address"), relay_);
  fields->addRow(QStringLiteral("Station"), station_);
  fields->addRow(QStringLiteral("Channel"), channel_);

  auto* start = new QPushButton(QStringLiteral("Start"), this);
  auto* stop = new QPushButton(QStringLiteral("Stop"), this);
  auto* shot = new QPushButton(QStringLiteral("Snapshot"), this);
  connect(start, &QPushButton::clicked, this, [this] { this->start(); });
  connect(stop, &QPushButton::clicked, this, [this] { control_.Stop(); });
  connect(shot, &QPushButton::clicked, this, [this] { snapshot(); });
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(start);
  buttons->addWidget(stop);
  buttons->addWidget(shot);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(&control_, 1);
  layout->addLayout(fields);
  layout->addLayout(buttons);
}

void GlimmetWindow::start() {
  // The fields apply at Start; a running control keeps its stream until Stop.
  // (Written while running they would send the keep-alives elsewhere, and the
  // stream would end when its registration expires.)
  if (control_.streamClient().running()) return;
  control_.SetStationhubIP(relay_->text().trimmed().toStdString());
  control_.SetStationID(static_cast<int16_t>(station_->value()));
  control_.SetChannelID(static_cast<int16_t>(channel_->value()));
  control_.Start();
}

void GlimmetWindow::snapshot() {
  const QString file = QFileDialog::getSaveFileName(this, QStringLiteral("Save snapshot"),
                                                    QStringLiteral("snapshot.jpg"),
                                                    QStringLiteral("JPEG images (*.jpg *.jpeg)"));
  if (file.isEmpty()) return;
  if (control_.CatchImage(file.toStdString()) == 0) {
    platform::showMessageBox("No picture to save.");
  }
}

}  // namespace stationhub::tools
