// glimmet: a small viewer for Stationhub's streams. Without options it opens a
// window with the Glimmet control, fields for relay address, station and
// channel, Start, Stop and Snapshot. For scripts:
//
//   glimmet --relay HOST --station S --channel C [--relay-port PORT]
//           [--snapshot FILE --after SECONDS] [--duration SECONDS]
//
// starts at once, saves the picture on display after the given time, and ends
// after the snapshot or the duration (whichever is later; without either it
// runs until interrupted). It runs under the offscreen platform as well.
// Exit code: 0 (also when the control's socket cannot be created: the message
// "Failed to Create Socket!!" is shown and the program ends); 1 for bad
// options; 2 when a snapshot was asked for but not written (no picture yet,
// or the file could not be written; the reason goes to standard error).

#include <unistd.h>
#include <QApplication>
#include <QCommandLineParser>
#include <QSocketNotifier>
#include <QTimer>
#include <csignal>
#include <cstdio>

extern "C" {
#include <libavutil/log.h>
}

#include "link/RelayProtocol.h"
#include "platform/qt/QtEventLoop.h"
#include "tools/glimmet/GlimmetWindow.h"
#include "viewer/CGlimmetCtrl.h"

namespace {

int signalPipe[2] = {-1, -1};

void onSignal(int) {
  const char c = 1;
  [[maybe_unused]] ssize_t n = ::write(signalPipe[1], &c, 1);
}

bool parseSeconds(const QString& text, double& out) {
  bool ok = false;
  out = text.toDouble(&ok);
  return ok && out >= 0 && out < 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  // Without a display the viewer still runs for scripts, on Qt's offscreen
  // platform: pictures are decoded and drawn off screen and snapshots work.
  const bool noDisplay = qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") &&
                         qEnvironmentVariableIsEmpty("DISPLAY") &&
                         qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
  if (noDisplay) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("glimmet"));
  stationhub::platform::installQtMessagePresenter();
  // A viewer that joins a stream mid-way starts on frames the decoder warns
  // about; only its errors are worth a line.
  av_log_set_level(AV_LOG_ERROR);

  QCommandLineParser parser;
  parser.setApplicationDescription(QStringLiteral("Shows a live stream of Stationhub."));
  parser.addHelpOption();
  const QCommandLineOption relayOpt(QStringLiteral("relay"), QStringLiteral("Relay address."),
                                    QStringLiteral("HOST"));
  const QCommandLineOption portOpt(QStringLiteral("relay-port"),
                                   QStringLiteral("Relay request port (default 25500)."),
                                   QStringLiteral("PORT"));
  const QCommandLineOption stationOpt(QStringLiteral("station"), QStringLiteral("Station 0-15."),
                                      QStringLiteral("S"), QStringLiteral("0"));
  const QCommandLineOption channelOpt(QStringLiteral("channel"), QStringLiteral("Channel 0-3."),
                                      QStringLiteral("C"), QStringLiteral("0"));
  const QCommandLineOption snapshotOpt(QStringLiteral("snapshot"),
                                       QStringLiteral("Save the picture as a JPEG file."),
                                       QStringLiteral("FILE"));
  const QCommandLineOption afterOpt(QStringLiteral("after"),
                                    QStringLiteral("Seconds before the snapshot (default 3)."),
                                    QStringLiteral("SECONDS"), QStringLiteral("3"));
  const QCommandLineOption durationOpt(QStringLiteral("duration"),
                                       QStringLiteral("Seconds to run, then stop and end."),
                                       QStringLiteral("SECONDS"));
  parser.addOptions(
      {relayOpt, portOpt, stationOpt, channelOpt, snapshotOpt, afterOpt, durationOpt});
  parser.process(app);
  if (noDisplay && !parser.isSet(relayOpt)) {
    std::fprintf(stderr,
                 "glimmet: no display for the window; give --relay HOST to run without one\n");
    return 1;
  }

  bool ok = true;
  const int station = parser.value(stationOpt).toInt(&ok);
  if (!ok || station < 0 || station > 15) {
    std::fprintf(stderr, "glimmet: --station takes 0 to 15\n");
    return 1;
  }
  const int channel = parser.value(channelOpt).toInt(&ok);
  if (!ok || channel < 0 || channel > 3) {
    std::fprintf(stderr, "glimmet: --channel takes 0 to 3\n");
    return 1;
  }
  int port = stationhub::link::kDefaultRelayPort;
  if (parser.isSet(portOpt)) {
    port = parser.value(portOpt).toInt(&ok);
    if (!ok || port < 1 || port > 65535) {
      std::fprintf(stderr, "glimmet: --relay-port takes 1 to 65535\n");
      return 1;
    }
  }
  double after = 3, duration = -1;
  if (!parseSeconds(parser.value(afterOpt), after) ||
      (parser.isSet(durationOpt) && !parseSeconds(parser.value(durationOpt), duration))) {
    std::fprintf(stderr, "glimmet: --after and --duration take seconds\n");
    return 1;
  }

  // The window takes the control as its child and deletes it.
  auto* ctrl = new stationhub::viewer::CGlimmetCtrl;
  if (!ctrl->socketCreated()) {
    // The control has shown "Failed to Create Socket!!". A client program
    // whose control has no socket ends there, with exit code 0.
    delete ctrl;
    return 0;
  }
  stationhub::viewer::CGlimmetCtrl& control = *ctrl;
  control.setRelayPort(static_cast<uint16_t>(port));
  control.SetStationID(static_cast<int16_t>(station));
  control.SetChannelID(static_cast<int16_t>(channel));
  if (parser.isSet(relayOpt)) control.SetStationhubIP(parser.value(relayOpt).toStdString());
  control.createWindow();

  if (::pipe(signalPipe) == 0) {
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [] { QApplication::quit(); });
  }

  stationhub::tools::GlimmetWindow window(control);  // takes the control as its child
  window.resize(740, 700);
  window.show();

  int exitCode = 0;
  if (parser.isSet(relayOpt)) {
    control.Start();
    const bool wantSnapshot = parser.isSet(snapshotOpt);
    if (wantSnapshot) {
      const std::string file = parser.value(snapshotOpt).toStdString();
      QTimer::singleShot(static_cast<int>(after * 1000), &app, [&, file] {
        if (control.CatchImage(file) != 0) {
          std::fprintf(stderr, "glimmet: snapshot taken: %s\n", file.c_str());
        } else {
          // Why: no picture yet, or a file that could not be written.
          std::fprintf(stderr, "glimmet: snapshot not taken: %s\n",
                       control.CatchImageError().c_str());
          exitCode = 2;
        }
        if (duration < 0 || duration <= after) QApplication::quit();
      });
    }
    if (duration >= 0) {
      // By value: the timer fires from app.exec(), after this block has ended.
      QTimer::singleShot(static_cast<int>(duration * 1000), &app, [wantSnapshot, duration, after] {
        if (!wantSnapshot || duration > after) QApplication::quit();
      });
    }
  }

  const int rc = app.exec();
  control.Stop();
  control.destroyWindow();
  return rc != 0 ? rc : exitCode;
}
