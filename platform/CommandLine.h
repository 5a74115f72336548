#pragma once

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace stationhub::platform {

// Strict number parsing for the programs' command lines: the whole text must
// be the number. Leading blanks, a leading '+', trailing characters ("1x"),
// an empty text and values out of range are all refused, so that a typing
// error is a usage error and never a different number.

// A decimal integer in [min, max].
inline std::optional<long> ParseInt(const std::string& text, long min, long max) {
  if (text.empty() || (text[0] != '-' && (text[0] < '0' || text[0] > '9'))) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || end != text.c_str() + text.size() || value < min || value > max)
    return std::nullopt;
  return value;
}

// A duration in seconds: a finite decimal number >= 0 ("2", "0.5"). "nan",
// "inf", negative values, hexadecimal and exponents are refused.
inline std::optional<double> ParseSeconds(const std::string& text) {
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if ((c < '0' || c > '9') && c != '.') return std::nullopt;
  }
  errno = 0;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (errno != 0 || end != text.c_str() + text.size() || !std::isfinite(value) || value < 0)
    return std::nullopt;
  return value;
}

// A UDP or TCP port, 0 to 65535.
inline std::optional<int> ParsePort(const std::string& text) {
  const auto value = ParseInt(text, 0, 65535);
  if (!value) return std::nullopt;
  return static_cast<int>(*value);
}

// Qt warns on standard error when XDG_RUNTIME_DIR is unset (under sudo, cron,
// a container) and then uses a folder in /tmp. Call before the QApplication:
// when unset, sets it to /tmp/runtime-UID, made private to this user, so that
// the program starts quietly. A folder there that is not this user's own with
// mode 0700 is left alone (the variable stays unset and Qt says why).
inline void SetRuntimeFolderWhenUnset() {
  const char* current = std::getenv("XDG_RUNTIME_DIR");
  if (current != nullptr && current[0] != '\0') return;
  const std::string folder = "/tmp/runtime-" + std::to_string(::getuid());
  ::mkdir(folder.c_str(), 0700);
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid() ||
      (info.st_mode & 0777) != 0700)
    return;
  ::setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
}

}  // namespace stationhub::platform
