#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/CommandLine.h"
#include "relay/RelayServer.h"

namespace stationhub::relay {

// What the command line asks of the stationhub program.
// Exit codes of the program, also listed in its --help.
using platform::kExitUsage;
inline constexpr int kExitNoModule = 3;
inline constexpr int kExitCannotBind = 4;
inline constexpr int kExitPortsInUse = 5;
inline constexpr int kExitEventsFolder = 6;

struct StationhubCommand {
  enum class Mode { kRelay, kTest, kReboot, kHelp };
  Mode mode = Mode::kRelay;
  bool headless = false;
  bool verbose = false;  // mirror the log to standard output
  int station = 0;       // test and reboot
  RelayOptions options;
  std::string moduleFolder;  // searched after the program's own folder
  std::string httpHost;      // --http: the status server's address; empty: none
  int httpPort = 0;
  std::string rtspHost;  // --rtsp: the RTSP server's address; empty: none
  int rtspPort = 0;
  std::string rtspUser;
  std::string rtspPasswordFile;
  std::string eventsDir;  // --events: the motion events' folder; empty: none
  double eventQuiet = 10;
  double eventPreroll = 5;
  double eventMax = 300;
  int64_t eventsKeepBytes = 0;  // 0: no budget
  int eventsKeepDays = 0;       // 0: no age limit
  // --http-cert/--http-key: serve the HTTP side over TLS; --http-user and
  // --http-password-file: basic authentication on every page and stream.
  std::string httpCert;
  std::string httpKey;
  std::string httpUser;
  std::string httpPasswordFile;
};

// The default files: "Stationhub.cfg" in the user's configuration folder and
// "Stationhub.log" in the user's state folder (XDG), each in a "stationhub"
// subfolder.
std::string defaultConfigPath();
std::string defaultLogPath();

// Parses the arguments (without the program name). On a usage error returns
// nullopt and sets `error`.
std::optional<StationhubCommand> parseStationhubCommand(const std::vector<std::string>& args,
                                                        std::string& error);

// The --help text: what the program does, its options and exit codes.
std::string stationhubHelp();

// The program: relays until SIGINT or SIGTERM, or runs one operator command.
// Returns the process's exit code.
int runStationhub(int argc, char** argv);

}  // namespace stationhub::relay
