#pragma once

#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QWidget>

#include "viewer/CGlimmetCtrl.h"

namespace stationhub::tools {

// The viewer program's window: the Glimmet control, the relay address,
// station and channel, Start, Stop and Snapshot.
class GlimmetWindow : public QWidget {
 public:
  explicit GlimmetWindow(viewer::CGlimmetCtrl& control, QWidget* parent = nullptr);

 private:
  void start();
  void snapshot();

  viewer::CGlimmetCtrl& control_;
  QLineEdit* relay_;
  QSpinBox* station_;
  QSpinBox* channel_;
};

}  // namespace stationhub::tools
