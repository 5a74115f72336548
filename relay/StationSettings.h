#pragma once

#include <array>
#include <atomic>
#include <mutex>
#include <string>

#include "link/RelayProtocol.h"

namespace stationhub::relay {

inline constexpr int kMaxAddressText = 29;

// The settings of one station.
struct StationSettings {
  char address[kMaxAddressText + 1] = "0.0.0.0";
  int used = 0;
  int iFramePosition = 2;        // 8, 16, 32, 64, 128, 256
  int quantizationPosition = 3;  // shown as position + 4
  int frameRatePosition = 0;     // 0..5
  int videoMode = 0;             // 0 NTSC, 1 PAL
  int channelEnable[4] = {0, 0, 0, 0};

  bool operator==(const StationSettings& other) const;
};

using SettingsRecords = std::array<StationSettings, link::kStations>;

// Reads the settings file. A missing file gives every station the defaults; a
// short or damaged file gives each field that cannot be read its default.
// Values are taken as read, without range checks; addresses are cut to 29
// characters. Returns false when the file could not be opened.
bool ReadSettingsFile(const std::string& path, SettingsRecords& records);
// Writes all sixteen records, two lines each, then one empty line (33 lines).
// Returns false when the file cannot be created or written.
bool WriteSettingsFile(const std::string& path, const SettingsRecords& records);

// The sixteen records as the running relay shares them: the main thread
// writes, the readiness poller and link thread read copies, and the fan-out
// reads each station's pacing interval without a lock (it builds pacing
// packets under the client-table lock, which allows no other lock inside).
class SettingsTable {
 public:
  SettingsTable();
  StationSettings get(int station) const;
  void set(int station, const StationSettings& settings);
  SettingsRecords all() const;
  void setAll(const SettingsRecords& records);
  uint16_t pacingInterval(int station) const { return pacing_[station].load(); }

 private:
  mutable std::mutex mutex_;
  SettingsRecords records_{};  // Guarded by mutex_.
  // Follows records_ on every write.
  std::array<std::atomic<uint16_t>, link::kStations> pacing_;
};

}  // namespace stationhub::relay
