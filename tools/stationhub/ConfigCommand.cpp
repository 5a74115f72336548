/*
 * Implements "stationhub config", which reads show or set words with a platform::CommandLine,
 * checks them all and only then touches the settings file. For show it prints the file's station
 * table; for set it changes one station's record and writes all four back. makeConfigLine ties the
 * parser to a ConfigRequest, so the help text and the parsing come from one declaration. A bad
 * action, station or value ends with kExitUsage before any read. A refused or unwritable file ends
 * with 1.
 */
#include "tools/stationhub/ConfigCommand.h"

#include <filesystem>
#include <system_error>

#include "platform/CommandLine.h"
#include "relay/StationSettings.h"
#include "relay/StationSettingsEdit.h"

namespace stationhub::relay {
namespace {

// Filled in by the parser; configPath stays empty when no --config was given, and the default path
// is used then.
struct ConfigRequest {
  std::string configPath;
  std::string action;
  std::string station;
  std::vector<std::string> assignments;
};

// The returned line keeps references into `request` and writes into it on read, so `request` must
// outlive every read of the line.
platform::CommandLine makeConfigLine(ConfigRequest& request) {
  platform::CommandLine line(
      "stationhub config",
      {"stationhub config [--config FILE] show",
       "stationhub config [--config FILE] set STATION KEY=VALUE..."},
      "\n"
      "Shows or sets the settings of stations 0 to 3 as the window does, in the settings\n"
      "file a relay reads at start. A relay reads the file when it starts: restart a running\n"
      "one to use what was set (a relay never writes over settings it did not change).");
  line.text("--config", "FILE",
            "settings file (default: $XDG_CONFIG_HOME/stationhub/Stationhub.cfg;\n"
            "the service's is /etc/stationhub/Stationhub.cfg)",
            request.configPath);
  line.positional("show|set", request.action);
  line.positional("STATION", request.station, false);
  line.rest(request.assignments);
  line.notes(
      "Keys of set, with the values the window offers:\n"
      "  address=IPV4-OR-HOST   the station's video server\n"
      "  used=1|0               whether the station takes part in runs\n"
      "  mode=ntsc|pal          video mode\n"
      "  rate=FRAMES/S          30 15 7.5 3.75 1.875 0.9375 (NTSC), 25 12.5 6.25 3.125 1.5625\n"
      "                         0.78125 (PAL)\n"
      "  quant=4..29            quantization\n"
      "  iframe=N               I-frame interval: 8 16 32 64 128 256\n"
      "  channels=LIST          enabled channels, e.g. 0,1 (or none)\n"
      "Example: stationhub config set 0 address=192.168.1.20 used=1 channels=0,1");
  line.exitCode(0, "shown or set");
  line.exitCode(1, "the settings file could not be read or written (the reason is printed)");
  return line;
}

void printFindings(const SettingsReadReport& report, std::FILE* err) {
  for (const std::string& finding : report.findings)
    std::fprintf(err, "stationhub config: %s\n", finding.c_str());
}

}  // namespace

std::string configCommandHelp() {
  ConfigRequest unused;
  return makeConfigLine(unused).help();
}

int runConfigCommand(const std::vector<std::string>& args, const std::string& defaultPath,
                     std::FILE* out, std::FILE* err) {
  ConfigRequest request;
  platform::CommandLine line = makeConfigLine(request);
  switch (line.read(args)) {
    case platform::CommandLine::Outcome::kHelp:
      std::fputs(line.help().c_str(), out);
      return 0;
    case platform::CommandLine::Outcome::kError:
      std::fprintf(err, "%s\n", line.errorLine(line.error()).c_str());
      return platform::kExitUsage;
    case platform::CommandLine::Outcome::kRun:
      break;
  }
  // Options after the assignments are read too: "set 0 used=1 --config F".
  std::vector<std::string> assignments;
  for (size_t i = 0; i < request.assignments.size(); ++i) {
    const std::string& word = request.assignments[i];
    // "--config" counts as the option only when a word follows it; as the last word it is kept as
    // an assignment and checked like one.
    if (word == "--config" && i + 1 < request.assignments.size()) {
      request.configPath = request.assignments[++i];
    } else if (word.rfind("--config=", 0) == 0) {
      // 9 is the length of "--config=", so "--config=/tmp/s.cfg" gives "/tmp/s.cfg".
      request.configPath = word.substr(9);
    } else {
      assignments.push_back(word);
    }
  }
  // An empty --config value also falls back to the default path.
  if (request.configPath.empty()) request.configPath = defaultPath;
  const std::string& path = request.configPath;

  auto usage = [&](const std::string& message) {
    std::fprintf(err, "%s\n", line.errorLine(message).c_str());
    return platform::kExitUsage;
  };
  const bool show = request.action == "show";
  if (!show && request.action != "set")
    return usage("\"" + request.action + "\" is not show or set");
  if (show && (!request.station.empty() || !assignments.empty()))
    return usage("show takes no station or values");
  int station = -1;
  if (!show) {
    // The station must be exactly one digit below '0' + kEditedStations: "2" gives 2, while "10"
    // fails on its size and "-1" on its first character.
    if (request.station.size() != 1 || request.station[0] < '0' ||
        request.station[0] >= '0' + kEditedStations)
      return usage("set needs a station from 0 to 3");
    station = request.station[0] - '0';
    if (assignments.empty()) return usage("set needs at least one KEY=VALUE");
    // Every value is checked before the file is touched.
    StationSettings scratch;
    for (const std::string& assignment : assignments)
      if (const auto problem = applyStationSetting(scratch, assignment)) return usage(*problem);
  }

  SettingsRecords records;
  // Reading for show leaves no copy of a damaged file behind; set keeps one,
  // as the relay does, since the file it writes no longer holds what was lost.
  const SettingsReadReport report =
      show ? inspectSettingsFile(path, records) : loadSettingsFile(path, records);
  // A refused file ends the command with 1, and for set nothing is written.
  if (report.source == SettingsReadReport::Source::kRefused) {
    // The finding names the file and why it was refused.
    printFindings(report, err);
    if (!show) std::fputs("stationhub config: nothing written\n", err);
    return 1;
  }
  // A file that was read but not refused may still have findings, and they are printed before the
  // table.
  printFindings(report, err);

  if (show) {
    std::fprintf(out, "Settings file: %s%s\n", path.c_str(),
                 report.source == SettingsReadReport::Source::kMissing
                     ? " (not there yet: every station has the defaults)"
                     : "");
    std::fputs(formatStationTable(records).c_str(), out);
    if (!anyStationUsed(records))
      std::fputs(
          "No station is used. Add one with: stationhub config set 0 address=ADDRESS used=1 "
          "channels=0,1\n",
          out);
    return 0;
  }

  // `station` is in range here: the set path checked it above.
  StationSettings& edited = records[static_cast<size_t>(station)];
  // The problems are dropped because each assignment already passed on the scratch record; they
  // are applied to the real record in the order they were given.
  for (const std::string& assignment : assignments) (void)applyStationSetting(edited, assignment);
  std::error_code ec;
  const auto parent = std::filesystem::path(path).parent_path();
  // A folder that cannot be created is not reported here; the write below then fails and prints
  // its own error.
  if (!parent.empty()) std::filesystem::create_directories(parent, ec);
  std::string error;
  if (!writeSettingsFile(path, records, &error)) {
    std::fprintf(err, "stationhub config: %s\n", error.c_str());
    return 1;
  }
  std::fprintf(out, "Settings file: %s\n", path.c_str());
  std::fputs(formatStationTable(records).c_str(), out);
  std::fputs("A running relay uses these settings once it is restarted.\n", out);
  return 0;
}

}  // namespace stationhub::relay
