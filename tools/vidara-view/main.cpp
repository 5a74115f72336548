// vidara-view: a console for one video server, for a person who has no relay
// or wants to look at one camera directly. It hosts the Vidara module's
// VSLinkCtrl, ViewerCtrl and MP3EncoderCtrl (libvidara.so beside the program,
// through the module loader): links the server, shows one channel with its
// sound, records it when asked and talks to the server's audio output; or it
// plays a recording. See kUsage for the options and exit codes.

#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include "audio/AudioDevices.h"
#include "platform/CommandLine.h"
#include "platform/qt/QtEventLoop.h"
#include "tools/vidara-view/ViewHost.h"

namespace {

using stationhub::tools::ViewHost;

using stationhub::platform::kExitUsage;
// The first stream port when none is given: past Stationhub's 24001 to 24008,
// so that the program can run beside a relay on the same machine.
constexpr int kDefaultLocalPort = 24011;

int signalPipe[2] = {-1, -1};

void onSignal(int) {
  const char c = 1;
  [[maybe_unused]] ssize_t n = ::write(signalPipe[1], &c, 1);
}

}  // namespace

int main(int argc, char** argv) {
  stationhub::tools::ViewOptions options;
  std::string audioOut, audioIn, snapshot;
  double duration = -1, after = 3;
  options.avLocalPort = kDefaultLocalPort;
  stationhub::platform::CommandLine line(
      "vidara-view",
      {"vidara-view --server ADDRESS --channel C [--mode pal|ntsc] [--record FILE]\n"
       "            [--audio-out NAME] [--talk [--audio-in NAME]] [--duration SECONDS]",
       "vidara-view --play FILE [--audio-out NAME] [--duration SECONDS]"},
      "Links one Vidara video server directly (no relay), shows channel C with its sound,\n"
      "records it into an AVI file when asked and, with --talk, plays the microphone on the\n"
      "server's audio output. The window shows the link state, the bit rate, frame drops,\n"
      "motion events and serial bytes; a lost server is linked again when it answers.\n"
      "With --play it plays a recording instead. Without a display it runs off screen and\n"
      "then needs --duration. It ends on the duration, on closing the window, or on SIGINT\n"
      "or SIGTERM.");
  line.text("--server", "ADDRESS", "the video server's address, dotted IPv4 or host name",
            options.server);
  line.integer("--channel", "C", "the channel to show, 0 to 3", 0, 3, options.channel);
  line.custom("--mode", "pal|ntsc",
              "the video mode asked of the server (default pal): one channel\n"
              "is sent full size, 704x576 (PAL) or 640x480 (NTSC)",
              "pal or ntsc", [&](const std::string& v) {
                // VSLinkCtrl's Video_Mode: 3 PAL full, 1 NTSC full. One channel is
                // enabled, so the server sends it full size.
                options.videoMode = v == "pal" ? 3 : 1;
                return v == "pal" || v == "ntsc";
              });
  line.text("--record", "FILE", "record the channel into the AVI file FILE (replaced if it exists)",
            options.record);
  line.text("--audio-out", "NAME",
            "ALSA PCM to play the sound on (default: $STATIONHUB_AUDIO_OUT,\nelse \"default\")",
            audioOut);
  line.flag("--talk", "send the microphone, as MP3, to the server's audio output", options.talk);
  line.text("--audio-in", "NAME",
            "with --talk: the ALSA capture PCM (default: $STATIONHUB_AUDIO_IN,\nelse \"default\")",
            audioIn);
  line.port("--local-port", "PORT",
            "the local stream port; the reply port is PORT + 1 (default 24011)",
            options.avLocalPort, 1, 65534);
  line.text("--play", "FILE", "play a recording (AVI) with its sound", options.play);
  line.seconds("--duration", "SECONDS", "end after this long", {0, 1e6}, duration);
  line.text("--snapshot", "FILE",
            "save the picture on display as an image (PNG or JPEG, by the\nname's suffix) after "
            "--after seconds",
            snapshot);
  line.seconds("--after", "SECONDS", "seconds before the snapshot (default 3)", {0, 1e6}, after);
  line.notes(
      "Status lines (linked, server down, headers passed, motion, serial bytes) go to standard\n"
      "error.");
  line.exitCode(0, "ended normally");
  line.exitCode(kExitUsage,
                "no display without --duration, a recording or a file to play that\n"
                "cannot be opened, a capture device that cannot be opened, or a snapshot asked\n"
                "for but not saved");
  line.exitCode(3, "the Vidara module (libvidara.so) or one of its controls is missing");
  line.exitCode(ViewHost::kExitNothingCame,
                "a recording that ended without one frame from the server (a line says so)");
  if (const auto exit = line.parse(argc, argv)) return *exit;
  auto usageError = [&](const std::string& message) { return line.usageError(message); };
  // A name that is given must name something.
  const std::pair<const char*, const std::string*> names[] = {
      {"--server", &options.server}, {"--record", &options.record}, {"--audio-out", &audioOut},
      {"--audio-in", &audioIn},      {"--play", &options.play},     {"--snapshot", &snapshot}};
  for (const auto& [name, value] : names)
    if (line.given(name) && value->empty()) return usageError(std::string(name) + " needs a value");
  const bool haveChannel = line.given("--channel"), haveMode = line.given("--mode");
  const bool haveAudioIn = line.given("--audio-in"), haveSnapshot = line.given("--snapshot");
  const bool haveAfter = line.given("--after");

  const bool play = !options.play.empty();
  if (play && !options.server.empty()) return usageError("--play and --server exclude each other");
  if (!play) {
    if (options.server.empty()) return usageError("--server (or --play) is required");
    if (!haveChannel) return usageError("--channel is required with --server");
  } else {
    if (haveChannel) return usageError("--channel is for --server, not --play");
    if (haveMode) return usageError("--mode is for --server, not --play");
    if (!options.record.empty()) return usageError("--record is for --server, not --play");
    if (options.talk) return usageError("--talk is for --server, not --play");
  }
  if (haveAudioIn && !options.talk) return usageError("--audio-in needs --talk");
  if (haveAfter && !haveSnapshot) return usageError("--after needs --snapshot");

  // Without a display the program runs on Qt's offscreen platform, which only
  // makes sense for a run of a known length.
  const bool noDisplay = qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") &&
                         qEnvironmentVariableIsEmpty("DISPLAY") &&
                         qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
  const bool offscreen = noDisplay || qgetenv("QT_QPA_PLATFORM") == "offscreen";
  if (offscreen && duration < 0)
    return usageError("no display: give --duration SECONDS to run off screen");
  if (noDisplay) qputenv("QT_QPA_PLATFORM", "offscreen");

  // The controls open the sound devices the environment names: the viewer
  // plays on the output PCM, and the encoder's device 0 is the input PCM.
  if (!audioOut.empty()) ::setenv(stationhub::audio::kAudioOutEnv, audioOut.c_str(), 1);
  if (!audioIn.empty()) ::setenv(stationhub::audio::kAudioInEnv, audioIn.c_str(), 1);

  stationhub::platform::setRuntimeFolderWhenUnset();
  // The offscreen platform's size-hint notes would bury the status lines.
  stationhub::platform::dropQtPlatformNotes();
  // Qt sees only the program's name: every argument is the program's.
  int qtArgc = 1;
  QApplication app(qtArgc, argv);
  QApplication::setApplicationName(QStringLiteral("vidara-view"));
  stationhub::platform::installQtMessagePresenter();

  ViewHost host(options);
  host.resize(740, 680);
  // Shown first: the viewer has its size when it opens, and a playback window
  // takes the size the viewer has at Open.
  host.show();
  QApplication::processEvents();
  if (const int rc = host.start(); rc != ViewHost::kExitOk) return rc;

  if (::pipe(signalPipe) == 0) {
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [] { QApplication::quit(); });
  }

  int exitCode = ViewHost::kExitOk;
  bool snapshotDone = !haveSnapshot;
  if (haveSnapshot) {
    QTimer::singleShot(static_cast<int>(after * 1000), &app, [&] {
      const bool saved = host.saveSnapshot(snapshot);
      std::fprintf(stderr, "vidara-view: snapshot %s %s\n",
                   saved ? "saved to" : "not saved:", snapshot.c_str());
      if (!saved) exitCode = kExitUsage;
      snapshotDone = true;
      if (duration >= 0 && duration <= after) QApplication::quit();
    });
  }
  if (duration >= 0) {
    QTimer::singleShot(static_cast<int>(duration * 1000), &app, [&] {
      if (snapshotDone) QApplication::quit();
    });
  }

  const int rc = app.exec();
  host.stop();
  // A recording of nothing is not a success: a server that never answered,
  // or a channel it does not send.
  if (rc == 0 && exitCode == ViewHost::kExitOk && !options.record.empty() &&
      host.framesPassed() == 0) {
    std::fprintf(stderr,
                 "vidara-view: nothing came from the video server at %s, channel %d: the "
                 "recording %s holds no frame\n",
                 options.server.c_str(), options.channel, options.record.c_str());
    return ViewHost::kExitNothingCame;
  }
  return rc != 0 ? rc : exitCode;
}
