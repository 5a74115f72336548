#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace stationhub::relay {

// "stationhub config": shows and sets the stations' settings without the
// window, through the same reading and writing as the relay. `args` are the
// arguments after "config". Returns the exit code: 0 done, kExitUsage for a
// bad command or value (nothing written), 1 when the settings file could not
// be read or written.
int runConfigCommand(const std::vector<std::string>& args, const std::string& defaultPath,
                     std::FILE* out, std::FILE* err);

// The help text of the config command.
std::string configCommandHelp();

}  // namespace stationhub::relay
