#pragma once

#include <cstdio>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace stationhub::relay {

// Local broken-down time; injectable so tests can fix the moment of writing.
using LocalClock = std::function<std::tm()>;
// The system's local time.
std::tm systemLocalTime();

// Stationhub's event log: a text file only ever appended to, one line per
// event, "YYYY/MM/DD HH/MM/SS message". Callable from any thread.
class EventLog {
 public:
  explicit EventLog(std::string path, LocalClock clock = systemLocalTime);

  // Appends one line. The file is opened and closed for every line, so an
  // operator may move or delete it while the relay runs. When it cannot be
  // opened, "Can NOT open log file" is shown and the line is lost.
  void write(std::string_view message);
  // printf-style convenience for the lines that carry values.
  void writef(const char* format, ...) __attribute__((format(printf, 2, 3)));

  const std::string& path() const { return path_; }
  // Also prints every line, as written to the file, to `mirror` (for example
  // stdout on a terminal); nullptr, the default, prints nothing. Set before
  // the first line is written.
  void setMirror(std::FILE* mirror) { mirror_ = mirror; }

 private:
  const std::string path_;
  const LocalClock clock_;
  std::FILE* mirror_ = nullptr;
  // Held across open-write-close so lines from different threads never mix.
  std::mutex mutex_;
};

}  // namespace stationhub::relay
