/*
 * Builds the viewer window around a control and drives it through two channels: dispatch members
 * (properties and Start, Stop and CatchImage invocations) and the control's ViewerAccess extension
 * (relay port, stream state, snapshot error). The fields are seeded from the control's current
 * properties, and Start writes them back before invoking Start. A 500 ms timer calls refresh,
 * which reads the stream state to set the buttons, the status line and the title. Full screen is
 * just the controls_ panel hidden, so fullScreen and setFullScreen both depend on controls_ being
 * set, which the constructor does.
 */
#include "tools/glimmet/GlimmetWindow.h"

#include <QEvent>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QVBoxLayout>

#include <cstdlib>

#include "platform/MessageBox.h"

namespace stationhub::tools {
namespace {

// Status, buttons and title lag the control by at most half a second.
constexpr int kRefreshMs = 500;

using control::Value;
namespace glimmet = viewer::glimmet;
namespace members = glimmet::members;

// Runs in the constructor's initializer list, so access_ is bound before any member touches it; a
// control without the extension ends the process.
glimmet::ViewerAccess& viewerAccess(control::Control& control) {
  glimmet::ViewerAccess* access = control.extension<glimmet::ViewerAccess>();
  if (access == nullptr) std::abort();  // the program checks before making the window
  return *access;
}

}  // namespace

// Members initialize in declaration order, and control_ and access_ come before relay_, so
// relayAddress() and access_.relayPort() can be used here.
GlimmetWindow::GlimmetWindow(control::Control& control, QWidget* parent)
    : QWidget(parent),
      control_(control),
      access_(viewerAccess(control)),
      relay_(new QLineEdit(QString::fromStdString(relayAddress()), this)),
      port_(new QSpinBox(this)),
      station_(new QSpinBox(this)),
      channel_(new QSpinBox(this)),
      start_(new QPushButton(QStringLiteral("Start"), this)),
      stop_(new QPushButton(QStringLiteral("Stop"), this)),
      snapshot_(new QPushButton(QStringLiteral("Snapshot"), this)),
      status_(new QLabel(this)),
      note_(new QLabel(this)) {
  setWindowTitle(QStringLiteral("Glimmet"));
  // Each range is set before its value, because QSpinBox clamps to its range (0 to 99 by default):
  // a relay port of 25500 set first would become 99.
  port_->setRange(1, 65535);
  port_->setValue(access_.relayPort());
  station_->setRange(0, 15);
  station_->setValue(station());
  channel_->setRange(0, 3);
  channel_->setValue(channel());
  // Routes each field's key presses through eventFilter, where Return or Enter starts.
  for (QWidget* field : {static_cast<QWidget*>(relay_), static_cast<QWidget*>(port_),
                         static_cast<QWidget*>(station_), static_cast<QWidget*>(channel_)}) {
    field->installEventFilter(this);
  }
  // A double click on the picture toggles full screen, as in stock players.
  control_.installEventFilter(this);

  auto* fields = new QFormLayout;
  fields->addRow(QStringLiteral("Relay address"), relay_);
  fields->addRow(QStringLiteral("Relay port"), port_);
  fields->addRow(QStringLiteral("Station"), station_);
  fields->addRow(QStringLiteral("Channel"), channel_);

  connect(start_, &QPushButton::clicked, this, [this] { start(); });
  connect(stop_, &QPushButton::clicked, this, [this] { stop(); });
  connect(snapshot_, &QPushButton::clicked, this, [this] { askForSnapshot(); });
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(start_);
  buttons->addWidget(stop_);
  buttons->addWidget(snapshot_);

  status_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  note_->setTextInteractionFlags(Qt::TextSelectableByMouse);

  auto* controls = new QWidget(this);
  auto* controlsLayout = new QVBoxLayout(controls);
  controlsLayout->setContentsMargins(0, 0, 0, 0);
  controlsLayout->addLayout(fields);
  controlsLayout->addLayout(buttons);
  controlsLayout->addWidget(status_);
  controlsLayout->addWidget(note_);
  controls_ = controls;

  auto* layout = new QVBoxLayout(this);
  // A stretch of 1 gives the picture all spare height; the controls keep their natural size.
  layout->addWidget(&control_, 1);
  layout->addWidget(controls);

  connect(&refreshTimer_, &QTimer::timeout, this, [this] { refresh(); });
  refreshTimer_.start(kRefreshMs);
  // Filled at once so the window is correct before the first timer tick.
  refresh();
}

bool GlimmetWindow::eventFilter(QObject* watched, QEvent* event) {
  // Returning false lets the double click reach the control as well.
  if (watched == &control_ && event->type() == QEvent::MouseButtonDblClick) {
    setFullScreen(!fullScreen());
    return false;  // the control fires its own DblClick event too
  }
  // Not limited to the fields: the control is filtered too, so Return on the picture also starts.
  // The key is consumed so the field does not act on it.
  if (event->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
      start();
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

void GlimmetWindow::keyPressEvent(QKeyEvent* event) {
  // F toggles full screen and Escape leaves it; keys typed into a field stay
  // there (a field that takes a letter never passes it on).
  if (event->key() == Qt::Key_F && event->modifiers() == Qt::NoModifier) {
    setFullScreen(!fullScreen());
    return;
  }
  if (event->key() == Qt::Key_Escape && fullScreen()) {
    setFullScreen(false);
    return;
  }
  QWidget::keyPressEvent(event);
}

void GlimmetWindow::setFullScreen(bool on) {
  // Full screen shows the picture alone; the fields come back with the window.
  controls_->setHidden(on);
  // The controls are hidden first so the full-screen layout gives the whole screen to the picture.
  if (on)
    showFullScreen();
  else
    showNormal();
  // Focus moves to the window, since the fields are hidden, so that F and Escape reach
  // keyPressEvent.
  if (on) setFocus();
}

bool GlimmetWindow::fullScreen() const {
  // Full screen is judged by the panel, not the window state, so full screen set by the window
  // manager does not count.
  return controls_->isHidden();
}

void GlimmetWindow::start() {
  // A number being typed counts as it stands.
  for (QSpinBox* field : {port_, station_, channel_}) field->interpretText();
  const std::string address = relay_->text().trimmed().toStdString();
  // The spin box ranges keep these values inside uint16_t and int16_t.
  const auto port = static_cast<uint16_t>(port_->value());
  const auto station = static_cast<int16_t>(station_->value());
  const auto channel = static_cast<int16_t>(channel_->value());
  const bool running = access_.streamState().running;
  // The fields are compared with the control's current properties, not with what was typed last
  // time.
  if (running && address == relayAddress() && port == access_.relayPort() &&
      station == this->station() && channel == this->channel()) {
    return;  // already showing this stream
  }
  // Written while running the fields would only redirect the keep-alives (the
  // stream would end when its registration expires): the viewer logs out of
  // the old stream and in to the new one instead.
  if (running) invoke(members::Stop.id, {});
  control_.setProperty(members::StationhubIP.id, Value::ofString(address));
  access_.setRelayPort(port);
  control_.setProperty(members::StationID.id, Value::ofShort(station));
  control_.setProperty(members::ChannelID.id, Value::ofShort(channel));
  // A snapshot note from the previous stream no longer applies.
  note_->clear();
  invoke(members::Start.id, {});
  refresh();
}

void GlimmetWindow::stop() {
  invoke(members::Stop.id, {});
  refresh();
}

void GlimmetWindow::askForSnapshot() {
  const QString file = QFileDialog::getSaveFileName(this, QStringLiteral("Save snapshot"),
                                                    QStringLiteral("snapshot.jpg"),
                                                    QStringLiteral("JPEG images (*.jpg *.jpeg)"));
  if (!file.isEmpty()) snapshotTo(file);
}

bool GlimmetWindow::snapshotTo(const QString& file) {
  const auto args = members::CatchImage.boxArgs(file.toStdString());
  Value taken;
  // A snapshot counts only when the call returns Ok and its result is nonzero; otherwise the
  // reason comes from CatchImageError.
  if (invoke(members::CatchImage.id, args, &taken) && taken.toLong() != 0) {
    note_->setText(QStringLiteral("Snapshot saved: %1").arg(file));
    return true;
  }
  const QString why = QString::fromStdString(access_.CatchImageError());
  note_->setText(QStringLiteral("Snapshot not taken: %1").arg(why));
  platform::showMessageBox(QStringLiteral("Snapshot not taken: %1.").arg(why).toStdString());
  return false;
}

void GlimmetWindow::refresh() {
  const bool running = access_.streamState().running;
  // Start stays enabled always; Stop and Snapshot only while the stream runs.
  stop_->setEnabled(running);
  snapshot_->setEnabled(running);
  status_->setText(describe());
  // The title names what is shown, so that several viewers can be told apart.
  setWindowTitle(running ? QStringLiteral("Glimmet: station %1 channel %2 (%3)")
                               .arg(station())
                               .arg(channel())
                               .arg(QString::fromStdString(relayAddress()))
                         : QStringLiteral("Glimmet"));
}

QString GlimmetWindow::describe() const {
  using Signal = glimmet::StreamState::Signal;
  const glimmet::StreamState state = access_.streamState();
  const QString where = QStringLiteral("station %1 channel %2").arg(station()).arg(channel());
  // kStopped breaks out to the "Stopped" text at the end, as does any signal value not listed.
  switch (state.signal) {
    case Signal::kStopped:
      break;
    case Signal::kConnecting: {
      if (!state.relayAddressResolved) {
        return QStringLiteral("Cannot resolve the relay address \"%1\"")
            .arg(QString::fromStdString(relayAddress()));
      }
      QString text = QStringLiteral("Connecting to %1:%2, %3")
                         .arg(QString::fromStdString(relayAddress()))
                         .arg(access_.relayPort())
                         .arg(where);
      // relogins counts repeats, so the text adds the first login: 2 relogins read "login sent 3
      // times".
      if (state.relogins > 0) {
        // The relay takes a login for any channel and sends nothing for one
        // it does not relay, so silence may mean that rather than no relay.
        text += QStringLiteral(
                    " (no answer yet: login sent %1 times; the relay may not send this channel: "
                    "disabled, or its station unused)")
                    .arg(state.relogins + 1);
      }
      return text;
    }
    case Signal::kLive:
      // One decimal: a rate of 24.97 prints as 25.0.
      return QStringLiteral("Live: %1, %2 frames/s").arg(where).arg(state.frameRate, 0, 'f', 1);
    case Signal::kNoSignal:
      // The two-string arg fills %1 with the no-signal text and %2 with the station and channel.
      return QStringLiteral("%1 on %2").arg(QString::fromStdString(state.noSignalText), where);
  }
  return QStringLiteral("Stopped");
}

// Each getter returns an empty string or 0 when the property cannot be read, so the window still
// shows something.
std::string GlimmetWindow::relayAddress() const {
  Value v;
  return control_.getProperty(members::StationhubIP.id, v) == control::CallStatus::Ok
             ? v.toString()
             : std::string();
}

int GlimmetWindow::station() const {
  Value v;
  return control_.getProperty(members::StationID.id, v) == control::CallStatus::Ok ? v.toShort()
                                                                                   : 0;
}

int GlimmetWindow::channel() const {
  Value v;
  return control_.getProperty(members::ChannelID.id, v) == control::CallStatus::Ok ? v.toShort()
                                                                                   : 0;
}

// Collapses the call status to a bool; result stays untouched when it is null.
bool GlimmetWindow::invoke(int32_t id, std::span<const Value> args, Value* result) {
  return control_.invoke(id, args, result) == control::CallStatus::Ok;
}

}  // namespace stationhub::tools
