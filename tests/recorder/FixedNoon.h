#pragma once

#include <ctime>

namespace stationhub::recording {

// 12:00:00 local time on a fixed day, so that the names a pattern makes are known.
inline std::time_t noon() {
  std::tm t{};
  t.tm_year = 2024 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 5;
  t.tm_hour = 12;
  t.tm_isdst = -1;
  return std::mktime(&t);
}

}  // namespace stationhub::recording
