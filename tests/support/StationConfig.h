#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "link/RelayProtocol.h"

namespace stationhub::testing {

// A used station of the relay's settings file: its video server's address
// and its line of settings as the file holds them ("1 2 3 0 0 1 0 0 0").
struct ConfiguredStation {
  std::string address;
  std::string settings;
};

// Writes the relay's settings file with `stations` first and the rest of the
// sixteen unused, as the relay's and the programs' end-to-end tests start it.
inline void writeStationConfig(const std::filesystem::path& file,
                               const std::vector<ConfiguredStation>& stations) {
  std::ofstream cfg(file);
  for (const ConfiguredStation& s : stations) cfg << s.address << "\n" << s.settings << "\n";
  for (size_t s = stations.size(); s < static_cast<size_t>(link::kStations); ++s)
    cfg << "0.0.0.0\n0 2 3 0 0 0 0 0 0\n";
  cfg << "\n";
}

}  // namespace stationhub::testing
