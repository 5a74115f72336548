#include "tools/stationhub/StationhubApp.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "link/UdpEndpoint.h"
#include "platform/CommandLine.h"
#include "platform/EndSignals.h"
#include "platform/MessageBox.h"
#include "platform/control/ModuleLoader.h"
#include "platform/qt/QtEventLoop.h"
#include "relay/events/MotionEvents.h"
#include "relay/http/StatusServer.h"
#include "relay/live/LiveHub.h"
#include "relay/rtsp/RtspServer.h"
#include "tools/stationhub/CStationhubDlg.h"
#include "tools/stationhub/ConfigCommand.h"
#include "tools/stationhub/ControlStation.h"
#include "tools/stationhub/StationhubTray.h"

namespace stationhub::relay {

namespace {

std::string xdgFolder(const char* variable, const char* fallback) {
  if (const char* value = std::getenv(variable); value != nullptr && value[0] == '/')
    return std::string(value) + "/stationhub";
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr ? home : ".") + "/" + fallback + "/stationhub";
}

// Whether one of the station's two local ports is held by another process
// (usually a running relay); a test or reboot could only fail then.
bool localPortsInUse(int avPort, int replyPort) {
  for (int port : {avPort, replyPort}) {
    link::UdpEndpoint probe;
    errno = 0;
    if (!probe.CreateBound(port, link::UdpEndpoint::kDatagram) && errno == EADDRINUSE) return true;
  }
  return false;
}

void makeParentFolder(const std::string& file) {
  std::error_code ec;
  const auto parent = std::filesystem::path(file).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent, ec);
}

// The four link controls of a run, created through the module loader.
class HostedStations {
 public:
  bool create(control::ModuleLoader& loader, platform::EventLoop& loop, StationEvents& events,
              int count) {
    control::ModuleLoader::CreateOptions options;
    options.eventLoop = &loop;
    for (int s = 0; s < count; ++s) {
      auto control = loader.create(devicemodule::vslinkctrl::kClassId, options);
      if (!control) {
        std::fprintf(stderr, "stationhub: cannot create VSLinkCtrl: %s\n",
                     loader.lastError().c_str());
        return false;
      }
      stations_[s] = std::make_unique<ControlStation>(s, std::move(control), events);
    }
    return true;
  }
  ControlStation* get(int s) { return stations_[s].get(); }

 private:
  std::array<std::unique_ptr<ControlStation>, kLinkedStations> stations_;
};

// Events of a command run (no relay): nothing to do with them.
class IgnoredEvents : public StationEvents {
 public:
  void onServerDown(int) override {}
  void onFrameDrop(int, int) override {}
  void onHeadStreamReady(int, int, bool, const uint8_t*, int) override {}
  void onDataStreamReady(int, int, bool, uint32_t, bool, const uint8_t*, int) override {}
};

int runCommand(const StationhubCommand& command, control::ModuleLoader& loader,
               platform::EventLoop& loop) {
  const int avPort = command.options.localPortBase + 2 * command.station;
  if (localPortsInUse(avPort, avPort + 1)) {
    std::fprintf(stderr,
                 "stationhub: the ports %d and %d are in use by a running relay; stop it first "
                 "or use --local-port\n",
                 avPort, avPort + 1);
    return kExitPortsInUse;
  }
  IgnoredEvents events;
  HostedStations hosted;
  if (!hosted.create(loader, loop, events, 1)) return kExitNoModule;
  ControlStation& station = *hosted.get(0);
  StationBank bank;
  // The command's station is hosted in slot 0 of the bank; its settings go there too.
  bank.attach(0, &station);
  station.setAvLocalPort(command.options.localPortBase + 2 * command.station);
  station.setLocalPort(command.options.localPortBase + 2 * command.station + 1);
  SettingsRecords records;
  readSettingsFile(command.options.configPath, records);
  SettingsTable settings;
  settings.set(0, records[command.station]);
  EventLog log(command.options.logPath);
  if (command.verbose) log.setMirror(stdout);
  std::atomic<bool> quit{true};
  StationSupervisor supervisor(bank, settings, log, quit);
  const StationCommandResult result =
      command.mode == StationhubCommand::Mode::kTest ? supervisor.test(0) : supervisor.reboot(0);
  std::printf("%s\n", result.text.c_str());
  if (!result.detail.empty()) std::fprintf(stderr, "stationhub: %s\n", result.detail.c_str());
  if (command.mode == StationhubCommand::Mode::kReboot && result.ok)
    bank.with(0, [](StationControl& c) { c.vsUnlink(); });
  return result.ok ? 0 : 1;
}

// The first line of a password file; empty when it cannot be read.
std::string readPasswordFile(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "r");
  char line[256] = {};
  const bool read = file != nullptr && std::fgets(line, sizeof(line), file) != nullptr;
  if (file != nullptr) std::fclose(file);
  std::string password = read ? line : "";
  while (!password.empty() && (password.back() == '\n' || password.back() == '\r'))
    password.pop_back();
  return password;
}

// The HTTP side (--http) with its live pages, bound before the relay starts so
// that a taken port ends the program before it touches its stations.
std::unique_ptr<http::StatusServer> startStatusServer(RelayServer& relay,
                                                      const StationhubCommand& command,
                                                      const std::string& rtspUrl,
                                                      const events::EventCatalog* events,
                                                      live::LiveHub& liveHub) {
  relay.snapshots().enable();
  http::StatusSources sources = http::sourcesOf(relay);
  sources.rtspUrl = rtspUrl;
  sources.events = events;
  auto status = std::make_unique<http::StatusServer>(sources);
  std::string error;
  if (!command.httpCert.empty() && !status->setTls(command.httpCert, command.httpKey, error)) {
    std::fprintf(stderr, "stationhub: %s\n", error.c_str());
    return nullptr;
  }
  if (!command.httpUser.empty()) {
    const std::string password = readPasswordFile(command.httpPasswordFile);
    if (password.empty()) {
      std::fprintf(stderr, "stationhub: cannot read a password from --http-password-file %s\n",
                   command.httpPasswordFile.c_str());
      return nullptr;
    }
    status->setAuth(command.httpUser, password);
  }
  status->addRoutes([&liveHub](httplib::Server& server) { liveHub.registerRoutes(server); });
  status->addFigures(&liveHub);
  status->holdUntilServe();
  if (!status->start(command.httpHost, command.httpPort, error)) {
    std::fprintf(stderr, "stationhub: %s\n", error.c_str());
    return nullptr;
  }
  const bool v6 = command.httpHost.find(':') != std::string::npos;
  const char* scheme = status->tls() ? "https" : "http";
  std::printf("stationhub: status page on %s://%s%s%s:%d/, live pages on /live\n", scheme,
              v6 ? "[" : "", command.httpHost.c_str(), v6 ? "]" : "", status->port());
  if (rtsp::beyondLoopback(command.httpHost)) {
    if (command.httpUser.empty())
      std::fprintf(stderr,
                   "stationhub: the status and live pages on %s://%s:%d/ are open to the "
                   "network: anyone who reaches them can watch and talk; --http-user and "
                   "--http-password-file ask for a password\n",
                   scheme, command.httpHost.c_str(), status->port());
    else if (!status->tls())
      std::fprintf(stderr,
                   "stationhub: the HTTP password goes over the network readable by anyone "
                   "on the way; --http-cert and --http-key serve HTTPS\n");
  }
  std::fflush(stdout);
  relay.addStreamTap(&liveHub);
  return status;
}

// The RTSP side (--rtsp), bound before the relay starts like the HTTP side.
std::unique_ptr<rtsp::RtspServer> startRtspServer(RelayServer& relay,
                                                  const StationhubCommand& command) {
  rtsp::RtspOptions options;
  options.host = command.rtspHost;
  options.port = command.rtspPort;
  if (!command.rtspUser.empty()) {
    const std::string password = readPasswordFile(command.rtspPasswordFile);
    if (password.empty()) {
      std::fprintf(stderr, "stationhub: cannot read a password from --rtsp-password-file %s\n",
                   command.rtspPasswordFile.c_str());
      return nullptr;
    }
    options.user = command.rtspUser;
    options.password = password;
  }
  auto server = std::make_unique<rtsp::RtspServer>(relay.settings(), relay.stats());
  std::string error;
  if (!server->start(options, error)) {
    std::fprintf(stderr, "stationhub: %s\n", error.c_str());
    return nullptr;
  }
  std::printf("stationhub: RTSP on %s/STATION/CHANNEL, e.g. open %s/0/0 in VLC or ffplay\n",
              server->urlBase().c_str(), server->urlBase().c_str());
  if (options.user.empty() && rtsp::beyondLoopback(options.host)) {
    std::fprintf(stderr,
                 "stationhub: the RTSP streams on %s are open to the network: anyone who "
                 "reaches it can watch; --rtsp-user and --rtsp-password-file ask for a "
                 "password\n",
                 server->urlBase().c_str());
  }
  std::fflush(stdout);
  relay.addStreamTap(server.get());
  return server;
}

// The motion events (--events), started before the relay so that a folder
// that cannot be used ends the program before it touches its stations.
std::unique_ptr<events::MotionEvents> startMotionEvents(RelayServer& relay,
                                                        const StationhubCommand& command) {
  events::EventOptions options;
  options.dir = command.eventsDir;
  options.quietMs = static_cast<int64_t>(command.eventQuiet * 1000 + 0.5);
  options.prerollMs = static_cast<int64_t>(command.eventPreroll * 1000 + 0.5);
  options.maxMs = static_cast<int64_t>(command.eventMax * 1000 + 0.5);
  options.keepBytes = command.eventsKeepBytes;
  options.keepDays = command.eventsKeepDays;
  EventLog& log = relay.log();
  auto motion = std::make_unique<events::MotionEvents>(
      options, [&log](const std::string& line) { log.write(line); });
  std::string error;
  if (!motion->start(error)) {
    std::fprintf(stderr, "stationhub: %s\n", error.c_str());
    return nullptr;
  }
  relay.addStreamTap(motion.get());
  return motion;
}

int runRelay(const StationhubCommand& command, control::ModuleLoader& loader,
             platform::EventLoop& loop, QApplication& app) {
  RelayServer relay(loop, command.options);
  // On a terminal, or when asked, every log line is printed as well.
  if (command.verbose || isatty(STDOUT_FILENO) == 1) relay.log().setMirror(stdout);
  HostedStations hosted;
  if (!hosted.create(loader, loop, relay, kLinkedStations)) return kExitNoModule;
  for (int s = 0; s < kLinkedStations; ++s) relay.attachStation(s, hosted.get(s));
  std::unique_ptr<rtsp::RtspServer> rtspServer;
  if (!command.rtspHost.empty() && !(rtspServer = startRtspServer(relay, command)))
    return kExitCannotBind;
  // The tap goes before the RTSP side does, however the run ends.
  struct TapRelease {
    RelayServer& relay;
    StationEvents* server;
    ~TapRelease() {
      if (server) relay.removeStreamTap(server);
    }
  } tapRelease{relay, rtspServer.get()};
  std::unique_ptr<events::MotionEvents> motion;
  if (!command.eventsDir.empty() && !(motion = startMotionEvents(relay, command)))
    return kExitEventsFolder;
  TapRelease motionRelease{relay, motion.get()};
  std::unique_ptr<events::EventCatalog> catalog;
  if (motion) catalog = std::make_unique<events::EventCatalog>(command.eventsDir);
  // The live pages' hub outlives the status server that serves its routes;
  // its tap goes before it does.
  auto liveHub =
      std::make_unique<live::LiveHub>(relay.settings(), relay.supervisor(), relay.stations());
  TapRelease liveTapRelease{relay, liveHub.get()};
  std::unique_ptr<http::StatusServer> status;
  if (!command.httpHost.empty() &&
      !(status = startStatusServer(relay, command, rtspServer ? rtspServer->urlBase() : "",
                                   catalog.get(), *liveHub)))
    return kExitCannotBind;
  // With a window, the window makes the start and hosts the link controls.
  std::unique_ptr<CStationhubDlg> window;
  if (!command.headless) {
    std::array<QWidget*, kLinkedStations> links{};
    for (int s = 0; s < kLinkedStations; ++s) links[s] = &hosted.get(s)->control();
    window = std::make_unique<CStationhubDlg>(relay, links, StationhubTray::available());
  }
  // A port that cannot be bound ends the program after "Failed to create socket.", with the
  // port and the reason on standard error and in the log, and an exit code a service manager
  // takes for a failure.
  if (!(window ? window->start() : relay.start())) return kExitCannotBind;
  if (status) status->serve();
  if (rtspServer) {
    rtspServer->run();
    relay.log().write("+RTSP: open " + rtspServer->urlBase() + "/STATION/CHANNEL in VLC");
  }

  bool ended = false;
  // The window's STOP and then Exit, or as they would do without it.
  auto end = [&] {
    if (ended) return;
    ended = true;
    if (window) {
      window->stopAndExit();
      return;
    }
    relay.stop();
    relay.exit();
  };
  QTimer signalWatch;
  std::unique_ptr<QSocketNotifier> signalNotifier;
  auto onSignalled = [&] {
    if (!platform::endSignalCame()) return;
    signalWatch.stop();
    if (signalNotifier) signalNotifier->setEnabled(false);
    end();
    app.quit();
  };
  // Caught since the start (runStationhub); this is the same pipe.
  const int signalPipe = platform::catchEndSignals();
  if (signalPipe != -1) {
    // A signal that came before the notifier left its byte in the pipe, which
    // is then readable at once.
    signalNotifier = std::make_unique<QSocketNotifier>(signalPipe, QSocketNotifier::Read);
    QObject::connect(signalNotifier.get(), &QSocketNotifier::activated, onSignalled);
  } else {
    QObject::connect(&signalWatch, &QTimer::timeout, onSignalled);
    signalWatch.start(50);
  }
  app.exec();
  // Should the event loop ever end for another reason, the workers still
  // need the quit flag before they can be joined.
  end();
  // Exit ends every RTSP session.
  if (rtspServer) rtspServer->stop();
  // STOP ended the events' clips; the writer thread ends with its index.
  if (motion) motion->stop();
  // The live streams end with the HTTP side, then the encoders.
  if (status) status->stop();
  liveHub->stop();
  // The controls go before the relay: no worker thread may still be calling one.
  relay.joinWorkers();
  return 0;
}

}  // namespace

std::string defaultConfigPath() {
  return xdgFolder("XDG_CONFIG_HOME", ".config") + "/Stationhub.cfg";
}
std::string defaultLogPath() {
  return xdgFolder("XDG_STATE_HOME", ".local/state") + "/Stationhub.log";
}

namespace {

// "500M", "20G", "1048576": bytes, with a binary unit; nothing for another text.
std::optional<int64_t> parseByteCount(const std::string& text) {
  if (text.empty()) return std::nullopt;
  int shift = 0;
  std::string digits = text;
  switch (text.back()) {
    case 'K':
      shift = 10;
      break;
    case 'M':
      shift = 20;
      break;
    case 'G':
      shift = 30;
      break;
    case 'T':
      shift = 40;
      break;
    default:
      break;
  }
  if (shift > 0) digits.pop_back();
  const auto value = platform::parseInt(digits, 1, (1L << 52) >> shift);
  if (!value) return std::nullopt;
  return static_cast<int64_t>(*value) << shift;
}

// The program's command line, its options read into `command`.
void declareOptions(platform::CommandLine& line, StationhubCommand& command) {
  line.flag("--headless", "run without the window and tray icon (servers, tests)",
            command.headless);
  line.text("--config", "FILE",
            "settings file (default: $XDG_CONFIG_HOME/stationhub/Stationhub.cfg)",
            command.options.configPath);
  line.text("--log", "FILE", "event log (default: $XDG_STATE_HOME/stationhub/Stationhub.log)",
            command.options.logPath);
  line.port("--relay-port", "N", "port for requests and streams (default 25500)",
            command.options.relayPort, 0);
  line.port("--uplink-port", "N", "first uplink port; station s uses N + s (default 25501)",
            command.options.uplinkBasePort, 0);
  line.port("--local-port", "N",
            "first local port of the station links: station s uses N + 2s\n"
            "for its stream and N + 2s + 1 for its replies (default 24001)",
            command.options.localPortBase, 0);
  line.text("--bind", "ADDRESS", "bind the relay and uplink ports to ADDRESS (default: all)",
            command.options.bindAddress);
  line.text("--module-dir", "DIR", "look for control modules in DIR after the program's folder",
            command.moduleFolder);
  line.flag("--verbose",
            "print every log line to standard output too (always done\n"
            "when standard output is a terminal)",
            command.verbose);
  line.custom("--http", "[HOST:]PORT",
              "serve the status page (/), /status.json, /metrics and\n"
              "/snapshot/STATION/CHANNEL.jpg over HTTP, read-only; a port\n"
              "alone serves on 127.0.0.1 (default: no HTTP)",
              "a port or HOST:PORT", [&command](const std::string& text) {
                return http::parseHttpAddress(text, command.httpHost, command.httpPort);
              });
  line.custom("--rtsp", "[HOST:]PORT",
              "serve every channel over RTSP as rtsp://HOST:PORT/STATION/CHANNEL\n"
              "for stock players and recorders; a port alone serves on\n"
              "127.0.0.1, port 0 one the system picks (default: no RTSP)",
              "a port or HOST:PORT", [&command](const std::string& text) {
                return rtsp::parseRtspAddress(text, command.rtspHost, command.rtspPort);
              });
  line.text("--http-cert", "FILE",
            "serve the HTTP side over HTTPS with this certificate chain\n"
            "(PEM); browsers give the live pages' microphone only to\n"
            "HTTPS pages or localhost",
            command.httpCert);
  line.text("--http-key", "FILE", "the private key of --http-cert (PEM)", command.httpKey);
  line.text("--http-user", "NAME",
            "ask for this user name on every page and stream (HTTP basic\n"
            "authentication; use with --http-cert beyond this machine)",
            command.httpUser);
  line.text("--http-password-file", "FILE", "the HTTP user's password: the first line of FILE",
            command.httpPasswordFile);
  line.text("--rtsp-user", "NAME", "ask RTSP players for this user name (digest authentication)",
            command.rtspUser);
  line.text("--rtsp-password-file", "FILE", "the RTSP user's password: the first line of FILE",
            command.rtspPasswordFile);
  line.text("--events", "DIR",
            "keep a clip of every motion the video servers flag in DIR,\n"
            "with an index (events.db); with --http, see /events (default: none)",
            command.eventsDir);
  line.seconds("--event-quiet", "SECONDS",
               "an event ends after this long without a flagged frame;\nalso the clip's "
               "post-roll (default 10)",
               {0, 3600, true}, command.eventQuiet);
  line.seconds("--event-preroll", "SECONDS",
               "a clip starts with the key frame at least this long before\nthe motion "
               "(default 5)",
               {0, 60}, command.eventPreroll);
  line.seconds("--event-max", "SECONDS",
               "a longer event is cut into clips of at most this long\n(default 300)", {1, 86400},
               command.eventMax);
  line.custom("--events-keep-bytes", "N[K|M|G|T]",
              "delete the oldest clips once the clips hold more than N bytes\n(default: no "
              "limit)",
              "a number of bytes, e.g. 500M or 20G", [&command](const std::string& text) {
                const auto bytes = parseByteCount(text);
                if (bytes) command.eventsKeepBytes = *bytes;
                return bytes.has_value();
              });
  line.integer("--events-keep-days", "D", "delete clips older than D days (default: no limit)", 1,
               36500, command.eventsKeepDays);
  line.notes(
      "Commands, for a relay that is not running (they use the same ports):\n"
      "  test STATION          configure the station and report whether its server is ready\n"
      "  reboot STATION        configure, link and reset the station's server\n"
      "Both print the result and end with 0 on success, 1 otherwise.\n"
      "Settings without the window (see stationhub config --help):\n"
      "  config show           the settings of stations 0 to 3\n"
      "  config set STATION KEY=VALUE...\n"
      "                        change a station, e.g. set 0 address=192.168.1.20 used=1\n"
      "                        channels=0,1");
  line.exitCode(0, "ended normally (relay stopped; test or reboot succeeded)");
  line.exitCode(1, "test or reboot: the station's server is not ready or did not reboot");
  line.exitCode(kExitUsage, "no desktop without --headless");
  line.exitCode(kExitNoModule, "the Vidara control module is missing");
  line.exitCode(kExitCannotBind,
                "a relay or uplink port cannot be bound (\"Failed to create socket.\"; the\n"
                "port and the reason are printed and logged; usually another relay holds it),\n"
                "or the --http or --rtsp address cannot be served");
  line.exitCode(kExitPortsInUse,
                "test or reboot: the station's local ports are in use by a running relay");
  line.exitCode(kExitEventsFolder, "the --events folder or its index cannot be used");
}

platform::CommandLine makeCommandLine() {
  return platform::CommandLine(
      "stationhub",
      {"stationhub [--headless] [options]", "stationhub test STATION [options]",
       "stationhub reboot STATION [options]", "stationhub config [--config FILE] show|set ..."},
      "\n"
      "Relays live video and audio from up to four Vidara video servers (stations 0 to 3) to\n"
      "the clients that log in on UDP port 25500, and passes clients' MP3 audio from UDP ports\n"
      "25501-25516 to the stations. Lives in the desktop's notification area; a click on its\n"
      "icon opens the window. Runs until Exit in the window (while stopped), or SIGINT or\n"
      "SIGTERM, which stop the stations and end the program (changed settings written,\n"
      "\"+Program Exit!!\" logged).");
}

}  // namespace

std::string stationhubHelp() {
  platform::CommandLine line = makeCommandLine();
  StationhubCommand unused;
  declareOptions(line, unused);
  return line.help();
}

std::optional<StationhubCommand> parseStationhubCommand(const std::vector<std::string>& args,
                                                        std::string& error) {
  StationhubCommand command;
  size_t first = 0;
  if (!args.empty() && (args[0] == "test" || args[0] == "reboot")) {
    command.mode =
        args[0] == "test" ? StationhubCommand::Mode::kTest : StationhubCommand::Mode::kReboot;
    if (args.size() < 2 || args[1].size() != 1 || args[1][0] < '0' || args[1][0] > '3') {
      error = args[0] + " needs a station from 0 to 3";
      return std::nullopt;
    }
    command.station = args[1][0] - '0';
    first = 2;
  }
  platform::CommandLine line = makeCommandLine();
  declareOptions(line, command);
  switch (line.read({args.begin() + static_cast<std::ptrdiff_t>(first), args.end()})) {
    case platform::CommandLine::Outcome::kHelp:
      command.mode = StationhubCommand::Mode::kHelp;
      return command;
    case platform::CommandLine::Outcome::kError:
      error = line.error();
      return std::nullopt;
    case platform::CommandLine::Outcome::kRun:
      break;
  }
  if (command.options.uplinkBasePort + 15 > 65535) {
    error = "--uplink-port leaves no room for sixteen ports";
    return std::nullopt;
  }
  if (command.options.localPortBase + 7 > 65535) {
    error = "--local-port leaves no room for eight ports";
    return std::nullopt;
  }
  if (command.httpUser.empty() != command.httpPasswordFile.empty()) {
    error = "--http-user and --http-password-file go together";
    return std::nullopt;
  }
  if (command.httpCert.empty() != command.httpKey.empty()) {
    error = "--http-cert and --http-key go together";
    return std::nullopt;
  }
  if ((!command.httpUser.empty() || !command.httpCert.empty()) && command.httpHost.empty()) {
    error = "--http-user and --http-cert need --http";
    return std::nullopt;
  }
  if (command.rtspUser.empty() != command.rtspPasswordFile.empty()) {
    error = "--rtsp-user and --rtsp-password-file go together";
    return std::nullopt;
  }
  if (!command.rtspUser.empty() && command.rtspHost.empty()) {
    error = "--rtsp-user needs --rtsp";
    return std::nullopt;
  }
  for (const char* option : {"--event-quiet", "--event-preroll", "--event-max",
                             "--events-keep-bytes", "--events-keep-days"}) {
    if (command.eventsDir.empty() && line.given(option)) {
      error = std::string(option) + " needs --events";
      return std::nullopt;
    }
  }
  if (command.options.configPath.empty()) command.options.configPath = defaultConfigPath();
  if (command.options.logPath.empty()) command.options.logPath = defaultLogPath();
  return command;
}

int runStationhub(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Setting up without the window needs neither Qt nor the modules.
  if (!args.empty() && args[0] == "config")
    return runConfigCommand({args.begin() + 1, args.end()}, defaultConfigPath(), stdout, stderr);
  std::string error;
  const auto command = parseStationhubCommand(args, error);
  if (!command) {
    std::fprintf(stderr, "stationhub: %s (see stationhub --help)\n", error.c_str());
    return kExitUsage;
  }
  if (command->mode == StationhubCommand::Mode::kHelp) {
    std::fputs(stationhubHelp().c_str(), stdout);
    return 0;
  }
  // SIGINT and SIGTERM end the relay cleanly from the first moment of the
  // start, not only once the window thread runs: loading Qt and the modules
  // takes most of a second, and a signal then used to end the process at once
  // (exit 143, no settings written, no last log line). The handler only
  // notes the signal; the event loop acts on it once the relay has started.
  // A mask inherited from the parent (a service manager, a shell script)
  // would keep them pending for good, so they are unblocked there. A socket
  // notifier on the pipe wakes the loop only when one came; without a pipe a
  // timer looks at the flag.
  if (command->mode == StationhubCommand::Mode::kRelay) platform::catchEndSignals();
  signal(SIGPIPE, SIG_IGN);
  makeParentFolder(command->options.configPath);
  makeParentFolder(command->options.logPath);

  // The hosted controls are widgets; without a window (headless, commands)
  // they live on Qt's offscreen platform.
  const bool windowed = command->mode == StationhubCommand::Mode::kRelay && !command->headless;
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
    if (!windowed) {
      qputenv("QT_QPA_PLATFORM", "offscreen");
    } else if (qEnvironmentVariableIsEmpty("DISPLAY") &&
               qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
      std::fputs(
          "stationhub: no desktop to show the window on (DISPLAY and WAYLAND_DISPLAY are "
          "unset); run with --headless\n",
          stderr);
      return kExitUsage;
    }
  }
  platform::setRuntimeFolderWhenUnset();
  QApplication app(argc, argv);
  platform::installQtMessagePresenter();

  platform::QtEventLoop loop;
  control::ModuleLoader loader;
  if (!command->moduleFolder.empty()) loader.setModuleFolder(command->moduleFolder);
  if (command->mode == StationhubCommand::Mode::kRelay)
    return runRelay(*command, loader, loop, app);
  return runCommand(*command, loader, loop);
}

}  // namespace stationhub::relay
