// glimmet: a small viewer for Stationhub's streams. Without options it opens a
// window with the Glimmet control, fields for relay address, station and
// channel, Start, Stop and Snapshot. For scripts:
//
//   glimmet --relay HOST --station S --channel C [--relay-port PORT]
//           [--snapshot FILE --after SECONDS] [--duration SECONDS]
//           [--audio-out PCM]
//
// starts at once, saves the picture on display after the given time, and ends
// after the snapshot or the duration (whichever is later; without either it
// runs until interrupted). It runs under the offscreen platform as well.
// Exit codes are listed in kUsage.
// The channel's sound plays on the ALSA PCM of --audio-out, else
// STATIONHUB_AUDIO_OUT, else "default"; without a sound device the program
// says once that it has no sound, and the picture goes on.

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

#include "audio/AudioDevices.h"
#include "audio/Wave.h"
#include "link/RelayProtocol.h"
#include "platform/CommandLine.h"
#include "platform/control/Control.h"
#include "platform/control/ModuleLoader.h"
#include "platform/qt/QtEventLoop.h"
#include "tools/glimmet/GlimmetWindow.h"
#include "viewer/GlimmetInterface.h"

namespace {

namespace glimmet = stationhub::viewer::glimmet;
using stationhub::control::Value;

int signalPipe[2] = {-1, -1};

void onSignal(int) {
  const char c = 1;
  [[maybe_unused]] ssize_t n = ::write(signalPipe[1], &c, 1);
}

// Why a wave output could not be opened, by its result.
const char* noSoundReason(int waveResult) {
  switch (waveResult) {
    case stationhub::audio::kWaveBadDevice:
      return "the sound device does not exist or cannot be opened";
    case stationhub::audio::kWaveBadFormat:
      return "the sound device does not take the stream's format";
    case stationhub::audio::kWaveNoMemory:
      return "out of memory";
    case stationhub::audio::kWaveAllocated:
      return "the sound device is in use";
    default:
      return "the sound system failed";
  }
}

bool parseSeconds(const QString& text, double& out) {
  const auto value = stationhub::platform::ParseSeconds(text.toStdString());
  if (!value || *value >= 1e6) return false;
  out = *value;
  return true;
}

// A usage error: one line naming the option, and exit code 2 as in every program here.
int usageError(const QString& message) {
  std::fprintf(stderr, "glimmet: %s (see glimmet --help)\n", qPrintable(message));
  return 2;
}

// The help text, fixed rather than Qt's generated one (which shows the program's path).
constexpr const char* kUsage =
    "Usage: glimmet [options]\n"
    "       glimmet --relay HOST [--station S] [--channel C] [--relay-port PORT]\n"
    "               [--snapshot FILE [--after SECONDS]] [--duration SECONDS]\n"
    "               [--audio-out PCM]\n"
    "Shows a live station channel of a Stationhub relay. Without --relay it opens a window\n"
    "with fields for the relay, station and channel and Start, Stop and Snapshot buttons.\n"
    "With --relay it starts at once (also without a display, off screen), saves a snapshot\n"
    "after --after seconds when asked, and ends after the snapshot or the duration, whichever\n"
    "is later; without either it runs until SIGINT or SIGTERM.\n"
    "\n"
    "  --relay HOST         relay address; start at once\n"
    "  --relay-port PORT    relay request port, 1 to 65535 (default 25500)\n"
    "  --station S          station, 0 to 15 (default 0)\n"
    "  --channel C          channel, 0 to 3 (default 0)\n"
    "  --snapshot FILE      save the picture on display as a JPEG file\n"
    "  --after SECONDS      seconds before the snapshot (default 3)\n"
    "  --duration SECONDS   seconds to run, then stop and end\n"
    "  --audio-out PCM      ALSA PCM to play the sound on (default: $STATIONHUB_AUDIO_OUT,\n"
    "                       else \"default\")\n"
    "  --verbose            let the video decoder print its notes\n"
    "  --help               show this text\n"
    "\n"
    "Exit codes: 0 ended normally (also when the control's socket cannot be created:\n"
    "\"Failed to Create Socket!!\" is shown); 2 usage error (the bad option or value is\n"
    "named), no display without --relay, or a snapshot that was asked for but not written\n"
    "(no picture yet, or the file could not be written: the reason is printed); 3 the\n"
    "Glimmet control module cannot be loaded.\n";

}  // namespace

int main(int argc, char** argv) {
  // Without a display the viewer still runs for scripts, on Qt's offscreen
  // platform: pictures are decoded and drawn off screen and snapshots work.
  const bool noDisplay = qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") &&
                         qEnvironmentVariableIsEmpty("DISPLAY") &&
                         qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
  if (noDisplay) qputenv("QT_QPA_PLATFORM", "offscreen");
  stationhub::platform::SetRuntimeFolderWhenUnset();
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("glimmet"));
  stationhub::platform::installQtMessagePresenter();

  QCommandLineParser parser;
  const QCommandLineOption helpOpt({QStringLiteral("h"), QStringLiteral("help")},
                                   QStringLiteral("Show the help."));
  const QCommandLineOption verboseOpt(QStringLiteral("verbose"),
                                      QStringLiteral("Let the decoder print its notes."));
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
  const QCommandLineOption audioOutOpt(
      QStringLiteral("audio-out"),
      QStringLiteral("ALSA PCM to play the sound on (default: $STATIONHUB_AUDIO_OUT, else "
                     "\"default\")."),
      QStringLiteral("PCM"));
  parser.addOptions({helpOpt, verboseOpt, relayOpt, portOpt, stationOpt, channelOpt, snapshotOpt,
                     afterOpt, durationOpt, audioOutOpt});
  if (!parser.parse(QApplication::arguments())) return usageError(parser.errorText());
  if (!parser.positionalArguments().isEmpty())
    return usageError(QStringLiteral("unexpected argument: ") + parser.positionalArguments()[0]);
  if (parser.isSet(helpOpt)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  // A viewer that joins a stream mid-way starts on frames the decoder warns
  // about; such notes are printed only when asked for.
  av_log_set_level(parser.isSet(verboseOpt) ? AV_LOG_INFO : AV_LOG_QUIET);
  if (noDisplay && !parser.isSet(relayOpt)) {
    std::fprintf(stderr,
                 "glimmet: no display for the window; give --relay HOST to run without one\n");
    return 2;
  }

  using stationhub::platform::ParseInt;
  const auto station = ParseInt(parser.value(stationOpt).toStdString(), 0, 15);
  if (!station) return usageError("--station takes 0 to 15: " + parser.value(stationOpt));
  const auto channel = ParseInt(parser.value(channelOpt).toStdString(), 0, 3);
  if (!channel) return usageError("--channel takes 0 to 3: " + parser.value(channelOpt));
  int port = stationhub::link::kDefaultRelayPort;
  if (parser.isSet(portOpt)) {
    const auto parsed = ParseInt(parser.value(portOpt).toStdString(), 1, 65535);
    if (!parsed) return usageError("--relay-port takes 1 to 65535: " + parser.value(portOpt));
    port = static_cast<int>(*parsed);
  }
  double after = 3, duration = -1;
  if (!parseSeconds(parser.value(afterOpt), after))
    return usageError("--after takes seconds: " + parser.value(afterOpt));
  if (parser.isSet(durationOpt) && !parseSeconds(parser.value(durationOpt), duration))
    return usageError("--duration takes seconds: " + parser.value(durationOpt));

  // The control comes from the Glimmet module beside the program; the loader
  // outlives it. Its members are reached through the dispatch table, the rest
  // through its viewer access.
  stationhub::control::ModuleLoader loader;
  std::unique_ptr<stationhub::control::Control> owned = loader.create(glimmet::kClassId);
  if (!owned) {
    std::fprintf(stderr, "glimmet: cannot create the Glimmet control: %s\n",
                 loader.lastError().c_str());
    return 3;
  }
  glimmet::ViewerAccess* access = owned->extension<glimmet::ViewerAccess>();
  if (access == nullptr) {
    std::fprintf(stderr, "glimmet: the Glimmet control offers no viewer access\n");
    return 3;
  }
  // The control has shown "Failed to Create Socket!!". A client program whose
  // control has no socket ends there, with exit code 0.
  if (!access->socketCreated()) return 0;
  access->setRelayPort(static_cast<uint16_t>(port));
  const std::string pcm = stationhub::audio::outputPcmName(parser.value(audioOutOpt).toStdString());
  access->setAudioOut(pcm);
  access->setWaveOutFailureHandler([pcm, said = false](int result) mutable {
    if (said) return;
    said = true;
    std::fprintf(stderr, "glimmet: no sound: %s (ALSA PCM \"%s\")\n", noSoundReason(result),
                 pcm.c_str());
  });
  owned->setProperty(glimmet::kDispStationID, Value::ofShort(static_cast<int32_t>(*station)));
  owned->setProperty(glimmet::kDispChannelID, Value::ofShort(static_cast<int32_t>(*channel)));
  if (parser.isSet(relayOpt))
    owned->setProperty(glimmet::kDispStationhubIP,
                       Value::ofString(parser.value(relayOpt).toStdString()));

  if (::pipe(signalPipe) == 0) {
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [] { QApplication::quit(); });
  }

  // The window takes the control as its child and deletes it.
  stationhub::control::Control& control = *owned.release();
  stationhub::tools::GlimmetWindow window(control);
  window.resize(740, 700);
  window.show();

  int exitCode = 0;
  if (parser.isSet(relayOpt)) {
    control.invoke(glimmet::kDispStart, {});
    const bool wantSnapshot = parser.isSet(snapshotOpt);
    if (wantSnapshot) {
      const std::string file = parser.value(snapshotOpt).toStdString();
      QTimer::singleShot(static_cast<int>(after * 1000), &app, [&, file] {
        const Value args[] = {Value::ofString(file)};
        Value taken;
        if (control.invoke(glimmet::kDispCatchImage, args, &taken) ==
                stationhub::control::CallStatus::Ok &&
            taken.toLong() != 0) {
          std::fprintf(stderr, "glimmet: snapshot taken: %s\n", file.c_str());
        } else {
          // Why: no picture yet, or a file that could not be written.
          std::fprintf(stderr, "glimmet: snapshot not taken: %s\n",
                       access->CatchImageError().c_str());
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
  control.invoke(glimmet::kDispStop, {});
  control.destroyWindow();
  return rc != 0 ? rc : exitCode;
}
