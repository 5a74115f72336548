/*
 * Stamps event lines with the local clock and appends them to the log file, and to the mirror when
 * one is set. writeFrom and countIgnored read the clock under mutex_. They first let flushBefore
 * summarise and clear past seconds, then count the line in the entry countFor returns. Failed
 * opens are counted under the lock and shown by showLost after it is released.
 */
#include "relay/EventLog.h"

#include <arpa/inet.h>

#include <cstdarg>
#include <cstdio>

#include "platform/MessageBox.h"

namespace stationhub::relay {
namespace {

// One number per second of the local clock, growing with it.
int64_t secondOf(const std::tm& t) {
  // Every month counts as 31 days, so this is not a true second count. It still grows: day 31 of
  // month m gives (y·12+m)·31+31, and day 1 of month m+1 gives that plus 1. Only equality and
  // order are used.
  const int64_t day = (static_cast<int64_t>(t.tm_year) * 12 + t.tm_mon) * 31 + t.tm_mday;
  return ((day * 24 + t.tm_hour) * 60 + t.tm_min) * 60 + t.tm_sec;
}

const char* kindName(int kind) {
  switch (static_cast<RequestLine>(kind)) {
    case RequestLine::kLogin:
      return "LOGIN";
    case RequestLine::kLogout:
      return "LOGOUT";
    case RequestLine::kAudioOut:
      return "AudioOut";
  }
  // A value outside the enum falls through to a generic name.
  return "request";
}

void showLost(int lost) {
  // Shown outside the lock: a dialog may take a while, and other threads' lines must not wait.
  for (int i = 0; i < lost; ++i) platform::showMessageBox("Can NOT open log file");
}

}  // namespace

std::tm systemLocalTime() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local;
}

EventLog::EventLog(std::string path, LocalClock clock)
    : path_(std::move(path)), clock_(clock ? std::move(clock) : LocalClock(systemLocalTime)) {}

bool EventLog::append(const std::tm& t, std::string_view message) {
  char stamp[80];
  std::snprintf(stamp, sizeof(stamp), "%d/%02d/%02d %02d/%02d/%02d", t.tm_year + 1900, t.tm_mon + 1,
                t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  // %.*s takes the length as int, so the message need not end in a NUL.
  const int length = static_cast<int>(message.size());
  bool opened = false;
  if (std::FILE* file = std::fopen(path_.c_str(), "a")) {
    opened = true;
    std::fprintf(file, "%s %.*s\n", stamp, length, message.data());
    std::fclose(file);
  }
  // The mirror gets the line even when the file failed to open; only the file's result is
  // returned.
  if (mirror_ != nullptr) {
    std::fprintf(mirror_, "%s %.*s\n", stamp, length, message.data());
    std::fflush(mirror_);
  }
  return opened;
}

void EventLog::write(std::string_view message) {
  const std::tm t = clock_();
  bool opened;
  {
    std::lock_guard lock(mutex_);
    opened = append(t, message);
  }
  showLost(opened ? 0 : 1);
}

void EventLog::writef(const char* format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  // Longer output is cut to 511 characters.
  std::vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  write(line);
}

void EventLog::flushBefore(const std::tm& t, int64_t second, int& lost) {
  for (SourceCount& c : counts_) {
    // Unused entries and those of the current second stay. Every other entry is reset below, and
    // is summarised first only if lines were held back.
    if (c.kind < 0 || c.second == second) continue;
    if (c.more > 0) {
      char from[INET_ADDRSTRLEN] = "";
      const in_addr address{c.address};
      ::inet_ntop(AF_INET, &address, from, sizeof(from));
      char line[160];
      int n = std::snprintf(line, sizeof(line), "+---------------... and %d more %s lines from %s",
                            c.more, kindName(c.kind), c.shared ? "other addresses" : from);
      // The suffix is added only if the first part fit, so n is a valid offset.
      if (c.ignored > 0 && n > 0 && n < static_cast<int>(sizeof(line)))
        std::snprintf(line + n, sizeof(line) - static_cast<size_t>(n), " (%d of them ignored)",
                      c.ignored);
      if (!append(t, line)) ++lost;
    }
    c = SourceCount{};
  }
}

EventLog::SourceCount& EventLog::countFor(uint32_t address, RequestLine kind, int64_t second) {
  const int k = static_cast<int>(kind);
  SourceCount* unused = nullptr;
  for (int i = 0; i < kTrackedSources; ++i) {
    SourceCount& c = counts_[static_cast<size_t>(i)];
    if (c.kind == k && c.address == address && c.second == second) return c;
    if (c.kind < 0 && unused == nullptr) unused = &c;
  }
  SourceCount& shared = counts_[static_cast<size_t>(kTrackedSources + k)];
  SourceCount& c = unused != nullptr ? *unused : shared;
  // flushBefore ran first, so any entry in use belongs to this second. A shared entry in use keeps
  // its first address and sums every later one.
  if (c.kind < 0) {
    c.address = address;
    c.shared = &c == &shared;
    c.kind = k;
    c.second = second;
  }
  return c;
}

void EventLog::writeFrom(RequestLine kind, in_addr source, const char* format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  int lost = 0;
  {
    std::lock_guard lock(mutex_);
    const std::tm t = clock_();
    const int64_t second = secondOf(t);
    flushBefore(t, second, lost);
    SourceCount& c = countFor(source.s_addr, kind, second);
    // Example: 25 lines of one kind from one address in one second write 20 and leave more at 5,
    // which a call in a later second reports.
    if (c.written < kSourceLinesPerSecond) {
      ++c.written;
      if (!append(t, line)) ++lost;
    } else {
      ++c.more;
    }
  }
  showLost(lost);
}

void EventLog::countIgnored(RequestLine kind, in_addr source) {
  int lost = 0;
  {
    std::lock_guard lock(mutex_);
    const std::tm t = clock_();
    const int64_t second = secondOf(t);
    flushBefore(t, second, lost);
    SourceCount& c = countFor(source.s_addr, kind, second);
    // An ignored request counts in both more and ignored, so the summary's total includes it.
    ++c.more;
    ++c.ignored;
  }
  showLost(lost);
}

void EventLog::flushSummaries() {
  int lost = 0;
  {
    std::lock_guard lock(mutex_);
    const std::tm t = clock_();
    flushBefore(t, secondOf(t), lost);
  }
  showLost(lost);
}

}  // namespace stationhub::relay
