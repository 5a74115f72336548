#include "relay/StationSettings.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace stationhub::relay {
namespace {

// Reads the next whitespace-delimited word; false at the end of the file.
bool readWord(std::FILE* file, std::string& word) {
  word.clear();
  int c;
  while ((c = std::fgetc(file)) != EOF && std::isspace(c)) {
  }
  if (c == EOF) return false;
  do {
    word.push_back(static_cast<char>(c));
  } while ((c = std::fgetc(file)) != EOF && !std::isspace(c));
  return true;
}

// A field that is not a whole decimal integer keeps its default.
void readInt(std::FILE* file, int& field) {
  std::string word;
  if (!readWord(file, word)) return;
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(word.c_str(), &end, 10);
  if (end == word.c_str() || *end != '\0' || errno == ERANGE || value < INT32_MIN ||
      value > INT32_MAX)
    return;
  field = static_cast<int>(value);
}

}  // namespace

bool StationSettings::operator==(const StationSettings& o) const {
  return std::strcmp(address, o.address) == 0 && used == o.used &&
         iFramePosition == o.iFramePosition && quantizationPosition == o.quantizationPosition &&
         frameRatePosition == o.frameRatePosition && videoMode == o.videoMode &&
         std::memcmp(channelEnable, o.channelEnable, sizeof(channelEnable)) == 0;
}

bool ReadSettingsFile(const std::string& path, SettingsRecords& records) {
  records.fill(StationSettings{});
  std::FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) return false;
  std::string word;
  for (StationSettings& s : records) {
    if (readWord(file, word)) {
      const size_t n = std::min<size_t>(word.size(), kMaxAddressText);
      std::memcpy(s.address, word.data(), n);
      s.address[n] = '\0';
    }
    readInt(file, s.used);
    readInt(file, s.iFramePosition);
    readInt(file, s.quantizationPosition);
    readInt(file, s.frameRatePosition);
    readInt(file, s.videoMode);
    for (int& enable : s.channelEnable) readInt(file, enable);
  }
  std::fclose(file);
  return true;
}

bool WriteSettingsFile(const std::string& path, const SettingsRecords& records) {
  std::FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr) return false;
  for (const StationSettings& s : records) {
    std::fprintf(file, "%s\n", s.address);
    std::fprintf(file, "%d %d %d %d %d %d %d %d %d\n", s.used, s.iFramePosition,
                 s.quantizationPosition, s.frameRatePosition, s.videoMode, s.channelEnable[0],
                 s.channelEnable[1], s.channelEnable[2], s.channelEnable[3]);
  }
  std::fprintf(file, "\n");
  const bool failed = std::ferror(file) != 0;
  return std::fclose(file) == 0 && !failed;
}

SettingsTable::SettingsTable() {
  for (auto& p : pacing_) p.store(link::PacingInterval(0, 0));
}

StationSettings SettingsTable::get(int station) const {
  std::lock_guard lock(mutex_);
  return records_[station];
}

void SettingsTable::set(int station, const StationSettings& settings) {
  std::lock_guard lock(mutex_);
  records_[station] = settings;
  pacing_[station].store(link::PacingInterval(settings.frameRatePosition, settings.videoMode));
}

SettingsRecords SettingsTable::all() const {
  std::lock_guard lock(mutex_);
  return records_;
}

void SettingsTable::setAll(const SettingsRecords& records) {
  std::lock_guard lock(mutex_);
  records_ = records;
  for (int s = 0; s < link::kStations; ++s)
    pacing_[s].store(link::PacingInterval(records[s].frameRatePosition, records[s].videoMode));
}

}  // namespace stationhub::relay
