/*
 * Builds and parses clip file names that carry a station, a channel and a start time in UTC to the
 * millisecond. It also turns millisecond times into local day and time texts, and turns a local
 * day text back into a millisecond range. parseClipFileName accepts only what clipFileName would
 * produce, by rebuilding the name and comparing the two.
 */
#include "relay/events/ClipName.h"

#include <cstdio>
#include <ctime>

namespace stationhub::relay::events {

std::string clipFileName(const ClipName& name) {
  // Integer division drops the milliseconds, which are printed separately from startMs % 1000; a
  // startMs of 1500 gives second 1 and .500.
  const time_t seconds = static_cast<time_t>(name.startMs / 1000);
  tm utc{};
  gmtime_r(&seconds, &utc);
  char text[64];
  std::snprintf(text, sizeof(text), "s%d-ch%d-%04d%02d%02dT%02d%02d%02d.%03dZ.avi", name.station,
                name.channel, utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour,
                utc.tm_min, utc.tm_sec, static_cast<int>(name.startMs % 1000));
  return text;
}

std::optional<ClipName> parseClipFileName(std::string_view fileName) {
  // Exactly the form above (checked by making the name again at the end):
  // anything else, a copy or a rename, is not ours.
  if (fileName.size() > 64) return std::nullopt;
  const std::string text(fileName);
  int station = 0, channel = 0, year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0,
      milli = 0, used = 0;
  // %n stores how many characters were read and is not one of the 9 conversions counted; comparing
  // it with the length rejects any text after .avi.
  if (std::sscanf(text.c_str(), "s%1d-ch%1d-%4d%2d%2dT%2d%2d%2d.%3dZ.avi%n", &station, &channel,
                  &year, &month, &day, &hour, &minute, &second, &milli, &used) != 9 ||
      used != static_cast<int>(text.size()))
    return std::nullopt;
  // These checks only keep timegm away from far-off values; a day 31 in a 30-day month passes here
  // and is caught by the rebuild below.
  if (station > 3 || channel > 3 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 ||
      minute > 59 || second > 60)
    return std::nullopt;
  tm utc{};
  utc.tm_year = year - 1900;
  utc.tm_mon = month - 1;
  utc.tm_mday = day;
  utc.tm_hour = hour;
  utc.tm_min = minute;
  utc.tm_sec = second;
  // timegm reads the fields as UTC, matching gmtime_r in clipFileName, so the local zone plays no
  // part.
  const time_t seconds = timegm(&utc);
  ClipName out{station, channel, static_cast<int64_t>(seconds) * 1000 + milli};
  // A name whose fields were out of range comes back as another name.
  if (clipFileName(out) != text) return std::nullopt;
  return out;
}

namespace {
tm localOf(int64_t ms) {
  const time_t seconds = static_cast<time_t>(ms / 1000);
  tm local{};
  localtime_r(&seconds, &local);
  return local;
}
}  // namespace

std::string localDay(int64_t ms) {
  const tm t = localOf(ms);
  char text[32];
  std::snprintf(text, sizeof(text), "%04d-%02d-%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
  return text;
}

std::string localTime(int64_t ms) {
  const tm t = localOf(ms);
  char text[48];
  std::snprintf(text, sizeof(text), "%04d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1,
                t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  return text;
}

std::optional<std::pair<int64_t, int64_t>> localDayRange(std::string_view day) {
  // Only four digits, a dash, two digits, a dash and two digits are read further; any other text
  // gives nothing.
  if (day.size() != 10 || day[4] != '-' || day[7] != '-') return std::nullopt;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (day[i] < '0' || day[i] > '9') return std::nullopt;
  const auto num = [&](size_t at, size_t n) {
    int v = 0;
    for (size_t i = 0; i < n; ++i) v = v * 10 + (day[at + i] - '0');
    return v;
  };
  tm t{};
  t.tm_year = num(0, 4) - 1900;
  t.tm_mon = num(5, 2) - 1;
  t.tm_mday = num(8, 2);
  // -1 lets mktime decide whether summer time applies at each midnight, so a clock-change day
  // spans 23 or 25 hours.
  t.tm_isdst = -1;
  if (t.tm_mon < 0 || t.tm_mon > 11 || t.tm_mday < 1 || t.tm_mday > 31) return std::nullopt;
  tm next = t;
  ++next.tm_mday;  // mktime carries it into the next month or year
  const time_t start = mktime(&t);
  const time_t end = mktime(&next);
  if (start == static_cast<time_t>(-1) || end == static_cast<time_t>(-1)) return std::nullopt;
  // 2026-02-31 would be taken as a day in March.
  if (t.tm_mday != num(8, 2)) return std::nullopt;
  return std::pair<int64_t, int64_t>{static_cast<int64_t>(start) * 1000,
                                     static_cast<int64_t>(end) * 1000};
}

}  // namespace stationhub::relay::events
