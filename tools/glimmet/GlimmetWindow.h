#pragma once

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <string>

#include "platform/control/Control.h"
#include "viewer/GlimmetInterface.h"

namespace stationhub::tools {

// The viewer program's window: the Glimmet control, the relay address and
// port, station and channel, Start, Stop and Snapshot, and a status line that
// says what the viewer is doing (stopped, connecting, live with its frame
// rate, no signal). Return in any field starts; Start while running with
// other fields moves the viewer to them. Stop and Snapshot work only while
// the viewer runs. The title names the station and channel shown; F or a
// double click on the picture shows it alone on the whole screen.
//
// It reaches the control as any host does: its members through the dispatch
// table, the rest through its viewer access (glimmet::ViewerAccess), which the
// control must offer.
class GlimmetWindow : public QWidget {
 public:
  explicit GlimmetWindow(control::Control& control, QWidget* parent = nullptr);

  // Starts on the fields; while running, restarts when they differ from the
  // stream's and does nothing when they are the same.
  void start();
  void stop();
  // Saves the picture on display to `file`: confirms the file written under
  // the status line, or shows why it was not.
  bool snapshotTo(const QString& file);
  // The status line and the buttons, as the control stands now (also every
  // half second by the window's own timer).
  void refresh();

  QString statusText() const { return status_->text(); }
  QString noteText() const { return note_->text(); }
  QLineEdit* relayField() const { return relay_; }
  QSpinBox* portField() const { return port_; }
  QSpinBox* stationField() const { return station_; }
  QSpinBox* channelField() const { return channel_; }
  QPushButton* startButton() const { return start_; }
  QPushButton* stopButton() const { return stop_; }
  QPushButton* snapshotButton() const { return snapshot_; }
  // The picture alone on the whole screen (F, a double click on the picture;
  // Escape or F again leaves it).
  void setFullScreen(bool on);
  bool fullScreen() const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void askForSnapshot();
  QString describe() const;
  // The dispatch members the window shows and writes.
  std::string relayAddress() const;
  int station() const;
  int channel() const;
  bool invoke(int32_t id, std::span<const control::Value> args, control::Value* result = nullptr);

  control::Control& control_;
  viewer::glimmet::ViewerAccess& access_;
  QLineEdit* relay_;
  QSpinBox* port_;
  QSpinBox* station_;
  QSpinBox* channel_;
  QPushButton* start_;
  QPushButton* stop_;
  QPushButton* snapshot_;
  QLabel* status_;
  QLabel* note_;
  QWidget* controls_ = nullptr;  // fields, buttons, status: hidden at full screen
  QTimer refreshTimer_;
};

}  // namespace stationhub::tools
