#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace stationhub::relay::events {

// A clip's file name tells its station, channel and start:
// "s0-ch1-20261216T011500.123Z.avi", the start in UTC to the millisecond, so
// that names sort by time within a channel and no clock change makes two alike.
struct ClipName {
  int station = 0;
  int channel = 0;
  int64_t startMs = 0;  // milliseconds since 1970 (UTC)
};

std::string clipFileName(const ClipName& name);
// The parts of a name made by clipFileName; nothing for any other name.
std::optional<ClipName> parseClipFileName(std::string_view fileName);

// "2026-12-16" and "2026-12-16 01:15:00" in local time, for pages and filters.
std::string localDay(int64_t ms);
std::string localTime(int64_t ms);
// The local day "YYYY-MM-DD" as [start, end) in ms since 1970, from its
// midnight to the next (23 or 25 hours on a clock change); nothing for another text.
std::optional<std::pair<int64_t, int64_t>> localDayRange(std::string_view day);

}  // namespace stationhub::relay::events
