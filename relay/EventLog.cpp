#include "relay/EventLog.h"

#include <cstdarg>
#include <cstdio>

#include "platform/MessageBox.h"

namespace stationhub::relay {

std::tm systemLocalTime() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local;
}

EventLog::EventLog(std::string path, LocalClock clock)
    : path_(std::move(path)), clock_(clock ? std::move(clock) : LocalClock(systemLocalTime)) {}

void EventLog::write(std::string_view message) {
  const std::tm t = clock_();
  char stamp[80];
  std::snprintf(stamp, sizeof(stamp), "%d/%02d/%02d %02d/%02d/%02d", t.tm_year + 1900, t.tm_mon + 1,
                t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  const int length = static_cast<int>(message.size());
  bool opened = false;
  {
    std::lock_guard lock(mutex_);
    if (std::FILE* file = std::fopen(path_.c_str(), "a")) {
      opened = true;
      std::fprintf(file, "%s %.*s\n", stamp, length, message.data());
      std::fclose(file);
    }
    if (mirror_ != nullptr) {
      std::fprintf(mirror_, "%s %.*s\n", stamp, length, message.data());
      std::fflush(mirror_);
    }
  }
  // Shown outside the lock: a dialog may take a while, and other threads' lines must not wait.
  if (!opened) platform::showMessageBox("Can NOT open log file");
}

void EventLog::writef(const char* format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  write(line);
}

}  // namespace stationhub::relay
