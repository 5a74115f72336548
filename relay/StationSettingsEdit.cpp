/*
 * Turns an operator's "key=value" text into a checked change of one station's settings, and
 * renders the first four stations as a readable table. applyStationSetting parses each value with
 * the local helpers for whole numbers, decimal numbers and address words, edits a copy, and writes
 * the copy back only after the value passes. A rejected edit therefore leaves the settings
 * untouched. The table goes through the text helpers, which show a stored position outside the
 * window's lists as "position N" instead of indexing past a list.
 */
#include "relay/StationSettingsEdit.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace stationhub::relay {
namespace {

// Only digits are taken, so there is no sign or blank, and "007" gives 7. At most nine digits
// keeps the value below 10^9, so the int cannot overflow. An empty text gives no value.
std::optional<int> wholeNumber(std::string_view text) {
  if (text.empty() || text.size() > 9) return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// The character check keeps signs, exponents and blanks away from strtod. strtod must then use up
// the whole copy, so "1.2.3" and "." are refused. The copy supplies the terminating NUL that a
// string_view lacks.
std::optional<double> decimalNumber(std::string_view text) {
  if (text.empty() || text.size() > 16) return std::nullopt;
  for (char c : text)
    if ((c < '0' || c > '9') && c != '.') return std::nullopt;
  const std::string copy(text);
  char* end = nullptr;
  const double value = std::strtod(copy.c_str(), &end);
  if (end != copy.c_str() + copy.size()) return std::nullopt;
  return value;
}

// What the settings file can hold as an address: one word a resolver takes,
// a dotted IPv4 address or a host name, at most 29 characters.
bool isAddressWord(std::string_view text) {
  // The 29-character bound is what lets applyStationSetting copy the word and its NUL into
  // address[30].
  if (text.empty() || text.size() > static_cast<size_t>(kMaxAddressText) || text[0] == '-')
    return false;
  for (char c : text) {
    const bool fits = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '.' || c == '-';
    if (!fits) return false;
  }
  return true;
}

// Lists the enabled channel numbers, so {1,0,1,0} gives "0,2". With none enabled it gives "none",
// the same word the channels key accepts.
std::string channelList(const StationSettings& s) {
  std::string list;
  for (int c = 0; c < 4; ++c) {
    if (s.channelEnable[c] == 0) continue;
    if (!list.empty()) list += ',';
    list += static_cast<char>('0' + c);
  }
  return list.empty() ? "none" : list;
}

// Only the NTSC list's size is checked, which also covers the PAL list because both hold six
// entries. Any videoMode other than 1 shows the NTSC rate.
std::string frameRateText(const StationSettings& s) {
  if (s.frameRatePosition < 0 || s.frameRatePosition >= static_cast<int>(kNtscFrameRates.size()))
    return "position " + std::to_string(s.frameRatePosition);
  return s.videoMode == 1 ? kPalFrameRates[s.frameRatePosition]
                          : kNtscFrameRates[s.frameRatePosition];
}

std::string quantizationText(const StationSettings& s) {
  if (s.quantizationPosition < 0 || s.quantizationPosition >= kQuantizationEntries)
    return "position " + std::to_string(s.quantizationPosition);
  return std::to_string(s.quantizationPosition + kQuantizationShownMin);
}

std::string iFrameText(const StationSettings& s) {
  if (s.iFramePosition < 0 || s.iFramePosition >= kIFrameEntries)
    return "position " + std::to_string(s.iFramePosition);
  // Position 2 gives 8 << 2 = 32.
  return std::to_string(8 << s.iFramePosition);
}

}  // namespace

std::optional<std::string> applyStationSetting(StationSettings& settings,
                                               std::string_view assignment) {
  const size_t equals = assignment.find('=');
  if (equals == std::string_view::npos)
    return "\"" + std::string(assignment) + "\" is not KEY=VALUE";
  const std::string_view key = assignment.substr(0, equals);
  const std::string_view value = assignment.substr(equals + 1);
  const std::string shown(value);
  // Each branch writes only to this copy, and the caller's settings change only at the final
  // assignment, after every check has passed.
  StationSettings edited = settings;
  if (key == "address") {
    if (!isAddressWord(value))
      return "address=\"" + shown +
             "\": an IPv4 address or host name of letters, digits, '.' and '-', at most 29 "
             "characters";
    std::memcpy(edited.address, value.data(), value.size());
    edited.address[value.size()] = '\0';
  } else if (key == "used") {
    if (value != "0" && value != "1") return "used=" + shown + ": 1 or 0";
    edited.used = value == "1" ? 1 : 0;
  } else if (key == "mode") {
    if (value == "ntsc" || value == "NTSC") {
      edited.videoMode = 0;
    } else if (value == "pal" || value == "PAL") {
      edited.videoMode = 1;
    } else {
      return "mode=" + shown + ": ntsc or pal";
    }
  } else if (key == "rate") {
    const auto rate = decimalNumber(value);
    int position = -1;
    // A rate from either list is accepted. "12.5" gives PAL position 1 and "7.5" gives NTSC
    // position 2, while videoMode is left as it was. No value appears in both lists, so at most
    // one position matches.
    for (size_t i = 0; rate && i < kNtscFrameRates.size(); ++i) {
      if (std::fabs(*rate - std::atof(kNtscFrameRates[i])) < 1e-9 ||
          std::fabs(*rate - std::atof(kPalFrameRates[i])) < 1e-9)
        position = static_cast<int>(i);
    }
    if (position < 0)
      return "rate=" + shown +
             ": frames a second, one of 30 15 7.5 3.75 1.875 0.9375 (NTSC) or 25 12.5 6.25 3.125 "
             "1.5625 0.78125 (PAL)";
    edited.frameRatePosition = position;
  } else if (key == "quant") {
    const auto q = wholeNumber(value);
    // quant=10 stores position 6. The accepted range is 4 to 29, because 4 + 26 is excluded.
    if (!q || *q < kQuantizationShownMin || *q >= kQuantizationShownMin + kQuantizationEntries)
      return "quant=" + shown + ": a whole number from 4 to 29";
    edited.quantizationPosition = *q - kQuantizationShownMin;
  } else if (key == "iframe") {
    const auto interval = wholeNumber(value);
    int position = -1;
    // iframe=64 matches at i = 3, since 8 << 3 = 64.
    for (int i = 0; interval && i < kIFrameEntries; ++i)
      if (*interval == 8 << i) position = i;
    if (position < 0) return "iframe=" + shown + ": one of 8 16 32 64 128 256";
    edited.iFramePosition = position;
  } else if (key == "channels") {
    int enable[4] = {0, 0, 0, 0};
    if (value != "none") {
      size_t at = 0;
      // The list replaces every earlier enable. "0,2" enables channels 0 and 2, and a repeat such
      // as "1,1" is harmless. An empty item, as in "0,," or a trailing comma, fails the size
      // check.
      while (true) {
        const size_t comma = value.find(',', at);
        const std::string_view item =
            value.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at);
        if (item.size() != 1 || item[0] < '0' || item[0] > '3')
          return "channels=" + shown + ": channel numbers from 0 to 3 separated by commas, or none";
        enable[item[0] - '0'] = 1;
        if (comma == std::string_view::npos) break;
        at = comma + 1;
      }
    }
    std::memcpy(edited.channelEnable, enable, sizeof(enable));
  } else {
    return "unknown key \"" + std::string(key) + "\"; " + stationSettingKeysHelp();
  }
  settings = edited;
  return std::nullopt;
}

std::string stationSettingKeysHelp() {
  return "keys: address=IPV4-OR-HOST used=1|0 mode=ntsc|pal rate=FRAMES/S quant=4..29 "
         "iframe=8|16|32|64|128|256 channels=0,1,2,3|none";
}

std::string formatStationTable(const SettingsRecords& records) {
  std::string table =
      "station  used  address                        mode  rate/s   quant  iframe  "
      "channels\n";
  // Only the first kEditedStations (four) records get a row. The file's other stations are not
  // shown.
  for (int s = 0; s < kEditedStations; ++s) {
    const StationSettings& r = records[static_cast<size_t>(s)];
    const std::string mode = r.videoMode == 0   ? "ntsc"
                             : r.videoMode == 1 ? "pal"
                                                : "mode " + std::to_string(r.videoMode);
    char line[256];
    // The widths are minimums, so a wider "position N" or "mode N" text pushes the later columns
    // right. Anything past 255 characters is cut by snprintf.
    std::snprintf(line, sizeof line, "%-7d  %-4s  %-29s  %-4s  %-7s  %-5s  %-6s  %s\n", s,
                  r.used ? "yes" : "no", r.address, mode.c_str(), frameRateText(r).c_str(),
                  quantizationText(r).c_str(), iFrameText(r).c_str(), channelList(r).c_str());
    table += line;
  }
  return table;
}

bool anyStationUsed(const SettingsRecords& records) {
  // A used flag on station 4 or above does not count here.
  for (int s = 0; s < kEditedStations; ++s)
    if (records[static_cast<size_t>(s)].used != 0) return true;
  return false;
}

}  // namespace stationhub::relay
