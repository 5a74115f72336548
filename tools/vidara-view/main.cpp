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

#include "audio/AudioDevices.h"
#include "platform/CommandLine.h"
#include "platform/qt/QtEventLoop.h"
#include "tools/vidara-view/ViewHost.h"

namespace {

using stationhub::tools::ViewHost;

constexpr int kExitUsage = 2;
// The first stream port when none is given: past Stationhub's 24001 to 24008,
// so that the program can run beside a relay on the same machine.
constexpr int kDefaultLocalPort = 24011;

// The help text, fixed (Qt's generated one shows the program's path).
constexpr const char* kUsage =
    "Usage: vidara-view --server ADDRESS --channel C [--mode pal|ntsc] [--record FILE]\n"
    "                   [--audio-out NAME] [--talk [--audio-in NAME]] [--duration SECONDS]\n"
    "       vidara-view --play FILE [--audio-out NAME] [--duration SECONDS]\n"
    "Links one Vidara video server directly (no relay), shows channel C with its sound,\n"
    "records it into an AVI file when asked and, with --talk, plays the microphone on the\n"
    "server's audio output. The window shows the link state, the bit rate, frame drops,\n"
    "motion events and serial bytes; a lost server is linked again when it answers.\n"
    "With --play it plays a recording instead. Without a display it runs off screen and\n"
    "then needs --duration. It ends on the duration, on closing the window, or on SIGINT\n"
    "or SIGTERM.\n"
    "\n"
    "  --server ADDRESS     the video server's address, dotted IPv4 or host name\n"
    "  --channel C          the channel to show, 0 to 3\n"
    "  --mode pal|ntsc      the video mode asked of the server (default pal): one channel\n"
    "                       is sent full size, 704x576 (PAL) or 640x480 (NTSC)\n"
    "  --record FILE        record the channel into the AVI file FILE (replaced if it exists)\n"
    "  --audio-out NAME     ALSA PCM to play the sound on (default: $STATIONHUB_AUDIO_OUT,\n"
    "                       else \"default\")\n"
    "  --talk               send the microphone, as MP3, to the server's audio output\n"
    "  --audio-in NAME      with --talk: the ALSA capture PCM (default: $STATIONHUB_AUDIO_IN,\n"
    "                       else \"default\")\n"
    "  --local-port PORT    the local stream port; the reply port is PORT + 1 (default 24011)\n"
    "  --play FILE          play a recording (AVI) with its sound\n"
    "  --duration SECONDS   end after this long\n"
    "  --snapshot FILE      save the picture on display as an image (PNG or JPEG, by the\n"
    "                       name's suffix) after --after seconds\n"
    "  --after SECONDS      seconds before the snapshot (default 3)\n"
    "  --help               show this text\n"
    "\n"
    "Status lines (linked, server down, headers passed, motion, serial bytes) go to standard\n"
    "error.\n"
    "\n"
    "Exit codes: 0 ended normally; 2 usage error (the bad option or value is named), no\n"
    "display without --duration, a recording or a file to play that cannot be opened, a\n"
    "capture device that cannot be opened, or a snapshot asked for but not saved; 3 the\n"
    "Vidara module (libvidara.so) or one of its controls is missing.\n";

int usageError(const std::string& message) {
  std::fprintf(stderr, "vidara-view: %s (see vidara-view --help)\n", message.c_str());
  return kExitUsage;
}

bool seconds(std::string_view text, double& out) {
  const auto v = stationhub::platform::ParseSeconds(std::string(text));
  if (!v || *v >= 1e6) return false;
  out = *v;
  return true;
}

int signalPipe[2] = {-1, -1};

QtMessageHandler qtDefaultHandler = nullptr;

// The offscreen platform notes on every window that it cannot pass size
// hints; that says nothing to the user and would bury the status lines.
void filterQtMessages(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  if (text.contains(QLatin1String("does not support propagateSizeHints"))) return;
  if (qtDefaultHandler != nullptr) qtDefaultHandler(type, context, text);
}

void onSignal(int) {
  const char c = 1;
  [[maybe_unused]] ssize_t n = ::write(signalPipe[1], &c, 1);
}

}  // namespace

int main(int argc, char** argv) {
  stationhub::tools::ViewOptions options;
  bool haveChannel = false, haveMode = false, haveAudioIn = false, haveSnapshot = false;
  bool haveAfter = false;
  std::string audioOut, audioIn, snapshot;
  double duration = -1, after = 3;
  options.avLocalPort = kDefaultLocalPort;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--talk") {
      options.talk = true;
      continue;
    }
    static constexpr std::string_view kWithValue[] = {
        "--server",     "--channel", "--mode",     "--record",   "--audio-out", "--audio-in",
        "--local-port", "--play",    "--duration", "--snapshot", "--after"};
    bool known = false;
    for (std::string_view k : kWithValue) known = known || k == arg;
    if (!known) return usageError("unknown option: " + std::string(arg));
    if (i + 1 >= argc) return usageError(std::string(arg) + " needs a value");
    const std::string v = argv[++i];
    using stationhub::platform::ParseInt;
    if (arg == "--server") {
      if (v.empty()) return usageError("--server needs an address");
      options.server = v;
    } else if (arg == "--channel") {
      const auto c = ParseInt(v, 0, 3);
      if (!c) return usageError("--channel takes 0 to 3: " + v);
      options.channel = static_cast<int>(*c);
      haveChannel = true;
    } else if (arg == "--mode") {
      if (v != "pal" && v != "ntsc") return usageError("--mode takes pal or ntsc: " + v);
      // VSLinkCtrl's Video_Mode: 3 PAL full, 1 NTSC full. One channel is
      // enabled, so the server sends it full size.
      options.videoMode = v == "pal" ? 3 : 1;
      haveMode = true;
    } else if (arg == "--record") {
      if (v.empty()) return usageError("--record needs a file name");
      options.record = v;
    } else if (arg == "--audio-out") {
      if (v.empty()) return usageError("--audio-out needs an ALSA PCM name");
      audioOut = v;
    } else if (arg == "--audio-in") {
      if (v.empty()) return usageError("--audio-in needs an ALSA PCM name");
      audioIn = v;
      haveAudioIn = true;
    } else if (arg == "--local-port") {
      const auto p = ParseInt(v, 1, 65534);
      if (!p) return usageError("--local-port takes 1 to 65534: " + v);
      options.avLocalPort = static_cast<int>(*p);
    } else if (arg == "--play") {
      if (v.empty()) return usageError("--play needs a file name");
      options.play = v;
    } else if (arg == "--duration") {
      if (!seconds(v, duration)) return usageError("--duration takes seconds: " + v);
    } else if (arg == "--snapshot") {
      if (v.empty()) return usageError("--snapshot needs a file name");
      snapshot = v;
      haveSnapshot = true;
    } else if (arg == "--after") {
      if (!seconds(v, after)) return usageError("--after takes seconds: " + v);
      haveAfter = true;
    }
  }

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

  stationhub::platform::SetRuntimeFolderWhenUnset();
  qtDefaultHandler = qInstallMessageHandler(filterQtMessages);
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
  return rc != 0 ? rc : exitCode;
}
