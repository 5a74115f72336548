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
// Its --help lists the exit codes.
// The channel's sound plays on the ALSA PCM of --audio-out, else
// STATIONHUB_AUDIO_OUT, else "default"; without a sound device the program
// says once that it has no sound, and the picture goes on.

#include <unistd.h>
#include <QApplication>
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
#include "platform/Diagnostics.h"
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

}  // namespace

int main(int argc, char** argv) {
  // Without a display the viewer still runs for scripts, on Qt's offscreen
  // platform: pictures are decoded and drawn off screen and snapshots work.
  const bool noDisplay = qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") &&
                         qEnvironmentVariableIsEmpty("DISPLAY") &&
                         qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
  if (noDisplay) qputenv("QT_QPA_PLATFORM", "offscreen");
  stationhub::platform::setRuntimeFolderWhenUnset();
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("glimmet"));
  stationhub::platform::installQtMessagePresenter();

  // Qt has taken its own options (-platform, ...) out of argv; the rest are the viewer's.
  bool verbose = false;
  std::string relay, snapshot, audioOut;
  int port = stationhub::link::kDefaultRelayPort;
  int station = 0, channel = 0;
  double after = 3, duration = -1;
  stationhub::platform::CommandLine line(
      "glimmet",
      {"glimmet [options]",
       "glimmet --relay HOST [--station S] [--channel C] [--relay-port PORT]\n"
       "        [--snapshot FILE [--after SECONDS]] [--duration SECONDS]\n"
       "        [--audio-out PCM]"},
      "Shows a live station channel of a Stationhub relay. Without --relay it opens a window\n"
      "with fields for the relay, station and channel and Start, Stop and Snapshot buttons.\n"
      "With --relay it starts at once (also without a display, off screen), saves a snapshot\n"
      "after --after seconds when asked, and ends after the snapshot or the duration, whichever\n"
      "is later; without either it runs until SIGINT or SIGTERM.");
  line.text("--relay", "HOST", "relay address; start at once", relay);
  line.port("--relay-port", "PORT", "relay request port, 1 to 65535 (default 25500)", port);
  line.integer("--station", "S", "station, 0 to 15 (default 0)", 0, 15, station);
  line.integer("--channel", "C", "channel, 0 to 3 (default 0)", 0, 3, channel);
  line.text("--snapshot", "FILE", "save the picture on display as a JPEG file", snapshot);
  line.seconds("--after", "SECONDS", "seconds before the snapshot (default 3)", {0, 1e6, false},
               after);
  line.seconds("--duration", "SECONDS", "seconds to run, then stop and end", {0, 1e6, false},
               duration);
  line.text("--audio-out", "PCM",
            "ALSA PCM to play the sound on (default: $STATIONHUB_AUDIO_OUT,\nelse \"default\")",
            audioOut);
  line.flag("--verbose", "let the video decoder and the sound system print their notes", verbose);
  line.exitCode(0,
                "ended normally (also when the control's socket cannot be created:\n"
                "\"Failed to Create Socket!!\" is shown)");
  line.exitCode(stationhub::platform::kExitUsage,
                "no display without --relay, or a snapshot that was asked for but not\n"
                "written (no picture yet, or the file could not be written: the reason is "
                "printed)");
  line.exitCode(3, "the Glimmet control module cannot be loaded");
  if (const auto exit = line.parse(argc, argv)) return *exit;
  const bool haveRelay = line.given("--relay");
  const bool wantSnapshot = line.given("--snapshot");
  // A viewer that joins a stream mid-way starts on frames the decoder warns
  // about; such notes are printed only when asked for.
  av_log_set_level(verbose ? AV_LOG_INFO : AV_LOG_QUIET);
  stationhub::platform::showLibraryDiagnostics(verbose);
  if (noDisplay && !haveRelay) {
    std::fprintf(stderr,
                 "glimmet: no display for the window; give --relay HOST to run without one\n");
    return stationhub::platform::kExitUsage;
  }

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
  const std::string pcm = stationhub::audio::outputPcmName(audioOut);
  access->setAudioOut(pcm);
  access->setWaveOutFailureHandler([pcm, said = false](int result) mutable {
    if (said) return;
    said = true;
    std::fprintf(stderr, "glimmet: no sound: %s (ALSA PCM \"%s\")\n", noSoundReason(result),
                 pcm.c_str());
  });
  owned->setProperty(glimmet::kDispStationID, Value::ofShort(station));
  owned->setProperty(glimmet::kDispChannelID, Value::ofShort(channel));
  if (haveRelay) owned->setProperty(glimmet::kDispStationhubIP, Value::ofString(relay));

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
  if (haveRelay) {
    control.invoke(glimmet::kDispStart, {});
    if (wantSnapshot) {
      const std::string file = snapshot;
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
          if (access->streamState().signal == glimmet::StreamState::Signal::kConnecting)
            std::fprintf(stderr,
                         "glimmet: nothing came from the relay at %s:%d: is it running, and does "
                         "it send station %d channel %d? (it sends nothing for a disabled channel "
                         "or an unused station)\n",
                         relay.c_str(), port, station, channel);
          exitCode = stationhub::platform::kExitUsage;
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
