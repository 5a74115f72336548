// voxcast: talks to a station. It hosts the Voxcast control (made through the
// module loader from libvoxcast.so beside the program), which captures the
// microphone, encodes it to MP3 and sends it through the Stationhub relay to
// the station's video server, which plays it:
//
//   voxcast --relay HOST --station S [--audio-in NAME] [--duration SECONDS]
//   voxcast --list-devices [--audio-in NAME]
//
// It runs until SIGINT, SIGTERM or the duration; either signal ends it cleanly
// from the first moment of its start. On a terminal it shows once a second the
// packets sent and the input level, so the user sees that the microphone
// works. Its --help lists the exit codes.

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "audio/AudioDevices.h"
#include "audio/Wave.h"
#include "link/UdpEndpoint.h"
#include "mp3/BladeEncoder.h"
#include "mp3/Mp3Encoder.h"
#include "platform/CommandLine.h"
#include "platform/EndSignals.h"
#include "platform/MessageBox.h"
#include "platform/control/Control.h"
#include "platform/control/ModuleLoader.h"
#include "tools/voxcast/StationSignProbe.h"
#include "uplink/VoxcastInterface.h"

namespace {

namespace vc = stationhub::voxcast;
using stationhub::control::Value;

using stationhub::platform::kExitOk;
using stationhub::platform::kExitUsage;
constexpr int kExitNoModule = 3;
// The MP3 encoder or the capture device cannot be used: a code of its own, so
// that a script tells a machine without sound from a mistyped command line.
constexpr int kExitDevice = 4;

bool resolvable(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* result = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0 || result == nullptr) return false;
  ::freeaddrinfo(result);
  return true;
}

const char* deviceReason(int waveResult) {
  switch (waveResult) {
    case stationhub::audio::kWaveBadDevice:
      return "no such device, or it is busy or cannot be opened";
    case stationhub::audio::kWaveBadFormat:
      return "it does not take mono 16-bit sound at 44100 Hz";
    case stationhub::audio::kWaveNoMemory:
      return "out of memory";
    default:
      return "the sound system failed";
  }
}

// How long the relay has to show a sign of the station (StationSignProbe):
// a linked station streams many packets a second.
constexpr int kSignWindowMs = 3000;

// What the probe found, in one line; nothing while it waits.
std::string signLine(stationhub::tools::StationSignProbe::Result result, const std::string& relay,
                     int relayPort, int station) {
  using Result = stationhub::tools::StationSignProbe::Result;
  const std::string at = relay + ":" + std::to_string(relayPort);
  const std::string s = std::to_string(station);
  switch (result) {
    case Result::kStream:
      return "the relay at " + at + " streams station " + s +
             ": it is linked, and its video server plays what is sent";
    case Result::kNothingListens:
      return "nothing answers at " + at +
             " (is the relay running, and is that its --relay-port?): nothing sent is accepted";
    case Result::kNoSign:
      return "the relay at " + at + " gave no sign of station " + s + " within " +
             std::to_string(kSignWindowMs / 1000) +
             " s (no packet of its stream came): the station is unused, not linked or streams "
             "no channel, and unless it is linked nothing sent to it is accepted";
    case Result::kWaiting:
      break;
  }
  return {};
}

// One status line: packets sent and a level meter of the loudest sample of
// the last second, from -60 to 0 dBFS.
std::string statusLine(uint64_t packets, int peak) {
  constexpr int kWidth = 30;
  const double db = peak > 0 ? 20 * std::log10(peak / 32768.0) : -99;
  int filled = static_cast<int>(std::lround((db + 60) / 60 * kWidth));
  filled = std::max(0, std::min(kWidth, filled));
  char text[128];
  std::snprintf(text, sizeof(text), "\r%8llu packets sent  level [%s%s] %4.0f dBFS ",
                static_cast<unsigned long long>(packets), std::string(filled, '#').c_str(),
                std::string(kWidth - filled, '.').c_str(), std::max(db, -99.0));
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  std::string relay;
  int station = -1;
  int relayPort = vc::kRelayPort;
  int uplinkPort = vc::kUplinkPort;
  std::string audioIn;
  double duration = 0;
  bool listDevices = false;
  stationhub::platform::CommandLine line(
      "voxcast",
      {"voxcast --relay HOST --station S [--audio-in NAME] [--duration SECONDS]",
       "voxcast --list-devices [--audio-in NAME]"},
      "\n"
      "Sends the microphone to station S (0-15) of the Stationhub relay at HOST, whose\n"
      "video server plays it, until SIGINT, SIGTERM or the duration. On a terminal it\n"
      "shows once a second the packets sent and the input level.");
  line.text("--relay", "HOST", "the relay's address, dotted IPv4 or host name", relay);
  line.integer("--station", "S", "the station whose video server plays the sound", 0, 15, station);
  line.port("--relay-port", "N", "the relay's request port (default 25500)", relayPort, 1);
  line.port("--uplink-port", "N",
            "the relay's first uplink port: station s's sound goes to N + s\n"
            "(default 25501; as the relay's --uplink-port)",
            uplinkPort, 1);
  line.text("--audio-in", "NAME",
            "the ALSA capture PCM (default: $STATIONHUB_AUDIO_IN, else\n\"default\")", audioIn);
  line.seconds("--duration", "SECONDS", "stop after this long", {0, 1e7, true}, duration);
  line.flag("--list-devices",
            "print the capture devices, numbered as the controls list\nthem, and end", listDevices);
  line.exitCode(kExitOk, "after a normal end");
  line.exitCode(kExitNoModule, "the Voxcast module (libvoxcast.so) is missing");
  line.exitCode(kExitDevice,
                "the MP3 encoder (libmp3lame.so.0) cannot be used or the capture device\n"
                "cannot be opened, each with one line saying which and why");
  if (const auto exit = line.parse(argc, argv)) return *exit;
  if (line.given("--relay") && relay.empty()) return line.usageError("--relay needs a host");
  if (line.given("--audio-in") && audioIn.empty())
    return line.usageError("--audio-in needs an ALSA PCM name");

  if (listDevices) {
    for (const std::string& entry :
         stationhub::mp3::numberedDeviceNames(stationhub::audio::inputDeviceNames(audioIn)))
      std::cout << entry << "\n";
    return kExitOk;
  }
  // Before anything slow starts (Qt, the module, the encoder, the device).
  const int signalPipe = stationhub::platform::catchEndSignals();
  if (relay.empty()) return line.usageError("--relay is missing");
  if (station < 0) return line.usageError("--station is missing");
  if (uplinkPort + station > 65535)
    return line.usageError("--uplink-port " + std::to_string(uplinkPort) +
                           " leaves no port for station " + std::to_string(station));
  if (!resolvable(relay))
    return line.usageError("the relay address " + relay + " cannot be resolved");

  // The control captures device 0, which is the --audio-in PCM when given.
  const std::string pcm = stationhub::audio::inputPcmName(audioIn);
  if (!audioIn.empty()) ::setenv(stationhub::audio::kAudioInEnv, audioIn.c_str(), 1);

  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY") &&
      qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
    qputenv("QT_QPA_PLATFORM", "offscreen");
  stationhub::platform::setRuntimeFolderWhenUnset();
  int qtArgc = 1;
  QApplication app(qtArgc, argv);
  QApplication::setApplicationName("voxcast");

  // Messages go to standard error as one line each; those of the control's
  // construction are held, so that an encoder failure gives one line.
  std::vector<std::string> held;
  bool holding = true;
  stationhub::platform::setMessagePresenter([&](std::string_view text) {
    if (holding)
      held.emplace_back(text);
    else
      std::cerr << "voxcast: " << text << std::endl;
  });

  stationhub::control::ModuleLoader loader;
  std::unique_ptr<stationhub::control::Control> control = loader.create(vc::kProgramId);
  holding = false;
  if (!control) {
    std::cerr << "voxcast: the Voxcast module " << vc::kModuleFile
              << " cannot be loaded: " << loader.lastError() << std::endl;
    return kExitNoModule;
  }
  vc::VoxcastStatus* status = control->extension<vc::VoxcastStatus>();
  if (status == nullptr) {
    std::cerr << "voxcast: the control of " << vc::kModuleFile << " reports no status" << std::endl;
    return kExitNoModule;
  }
  if (!status->encoderReady()) {
    std::string why = status->encoderFailure();
    if (why.empty() && !held.empty()) why = held.front();
    std::cerr << "voxcast: MP3 encoder " << stationhub::mp3::BladeEncoder::kLibraryName << ": "
              << why << std::endl;
    return kExitDevice;
  }
  for (const std::string& text : held) std::cerr << "voxcast: " << text << std::endl;

  vc::VoxcastRelayPorts* ports = control->extension<vc::VoxcastRelayPorts>();
  if (ports == nullptr) {
    std::cerr << "voxcast: the control of " << vc::kModuleFile
              << " cannot be given the relay's ports" << std::endl;
    return kExitNoModule;
  }
  ports->setRelayPorts(static_cast<uint16_t>(relayPort), static_cast<uint16_t>(uplinkPort));
  control->setProperty(vc::kStationID, Value::ofShort(static_cast<int32_t>(station)));
  control->setProperty(vc::kStationhubIP, Value::ofString(relay));
  // A signal that came during the start-up ends the run before capture starts.
  const bool endedWhileStarting = stationhub::platform::endSignalCame();
  if (!endedWhileStarting) {
    control->invoke(vc::kStart, {});
    if (status->lastStartResult() == stationhub::mp3::Mp3Encoder::kStartDeviceFailed) {
      std::cerr << "voxcast: cannot open capture device " << pcm << ": "
                << deviceReason(status->deviceResult()) << std::endl;
      return kExitDevice;
    }
  }

  // From here SIGINT and SIGTERM end the run through the event loop.
  QSocketNotifier signalNotifier(signalPipe, QSocketNotifier::Read);
  QObject::connect(&signalNotifier, &QSocketNotifier::activated, &app, [&] { app.quit(); });
  if (duration > 0)
    QTimer::singleShot(static_cast<int>(duration * 1000), &app, [&] { app.quit(); });

  const bool terminal = ::isatty(STDOUT_FILENO) == 1;
  QTimer statusTimer;
  QObject::connect(&statusTimer, &QTimer::timeout, &app, [&] {
    const int peak = status->takeInputPeak();
    std::cout << statusLine(status->packetsSent(), peak) << std::flush;
  });
  if (terminal) statusTimer.start(1000);
  // Whether the relay serves the station at all: the uplink is never answered.
  stationhub::tools::StationSignProbe probe;
  std::unique_ptr<QSocketNotifier> probeNotifier;
  bool signSaid = false;
  auto saySign = [&](stationhub::tools::StationSignProbe::Result result) {
    const std::string text = signLine(result, relay, relayPort, station);
    if (signSaid || text.empty()) return;
    signSaid = true;
    if (probeNotifier) probeNotifier->setEnabled(false);
    if (terminal) std::cout << "\n";
    std::cerr << "voxcast: " << text << std::endl;
  };
  if (!endedWhileStarting &&
      probe.start(stationhub::link::UdpEndpoint::ResolveQuietly(relay.c_str()),
                  static_cast<uint16_t>(relayPort), station)) {
    probeNotifier = std::make_unique<QSocketNotifier>(probe.socket(), QSocketNotifier::Read);
    QObject::connect(probeNotifier.get(), &QSocketNotifier::activated, &app,
                     [&] { saySign(probe.read()); });
    // A port refused already at the logins is said once the run is under way.
    QTimer::singleShot(0, &app, [&] { saySign(probe.result()); });
    QTimer::singleShot(kSignWindowMs, &app, [&] {
      // A refused port not yet seen, else no sign.
      if (probe.read() == stationhub::tools::StationSignProbe::Result::kWaiting) probe.finish();
      saySign(probe.result());
    });
  }
  if (!endedWhileStarting) {
    std::cerr << "voxcast: sending " << pcm << " to station " << station << " through " << relay
              << ":" << relayPort << std::endl;
    app.exec();
  }

  statusTimer.stop();
  if (probeNotifier) probeNotifier->setEnabled(false);
  probe.finish();  // logs out, also when the run ended before the probe did
  control->invoke(vc::kStop, {});
  const uint64_t packets = status->packetsSent();
  if (terminal) std::cout << "\n";
  std::cout << packets << " packets sent" << std::endl;
  control.reset();
  return kExitOk;
}
