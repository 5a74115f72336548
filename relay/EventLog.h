#pragma once

#include <netinet/in.h>

#include <array>
#include <cstdint>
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

// The kinds of line a request from the network writes, each summarised on its own.
enum class RequestLine : int { kLogin = 0, kLogout = 1, kAudioOut = 2 };

// Stationhub's event log: a text file only ever appended to, one line per
// event, "YYYY/MM/DD HH/MM/SS message". Callable from any thread.
//
// Lines about requests (writeFrom) are bounded per source address: within one
// second of the clock, the first kSourceLinesPerSecond lines of one kind from
// one address are written, and the rest become one line once that second is
// over, "+---------------... and 812 more LOGIN lines from 127.0.0.9". An
// honest client writes a line when it starts or stops a stream, so even a host
// that starts a whole wall of viewers at once stays far below the bound; only
// a flood is summarised, and the file grows by a few kilobytes a second at
// most under one.
class EventLog {
 public:
  static constexpr int kSourceLinesPerSecond = 20;
  // Sources tracked in one second; lines from further addresses share one
  // more entry, summarised as "from other addresses".
  static constexpr int kTrackedSources = 64;

  explicit EventLog(std::string path, LocalClock clock = systemLocalTime);

  // Appends one line. The file is opened and closed for every line, so an
  // operator may move or delete it while the relay runs (logrotate without
  // copytruncate). When it cannot be opened, "Can NOT open log file" is shown
  // and the line is lost.
  void write(std::string_view message);
  // printf-style convenience for the lines that carry values.
  void writef(const char* format, ...) __attribute__((format(printf, 2, 3)));

  // A line about a request of `kind` from `source`, within the bound above.
  void writeFrom(RequestLine kind, in_addr source, const char* format, ...)
      __attribute__((format(printf, 4, 5)));
  // A request of `kind` from `source` that was ignored and writes no line of
  // its own; it is told in the source's summary of that second.
  void countIgnored(RequestLine kind, in_addr source);
  // Writes the summaries of seconds that are over. A line from the same
  // kind of request does this by itself; the relay's 2-second expiry tick
  // calls it so that a flood that stopped is summarised all the same.
  void flushSummaries();

  const std::string& path() const { return path_; }
  // Also prints every line, as written to the file, to `mirror` (for example
  // stdout on a terminal); nullptr, the default, prints nothing. Set before
  // the first line is written.
  void setMirror(std::FILE* mirror) { mirror_ = mirror; }

 private:
  // One source's lines of one kind in one second.
  struct SourceCount {
    uint32_t address = 0;  // network order
    bool shared = false;   // the entry of the addresses beyond kTrackedSources
    int kind = -1;         // -1 while unused
    int64_t second = 0;
    int written = 0;
    int more = 0;     // lines not written, ignored requests among them
    int ignored = 0;  // requests that wrote no line at all
  };

  // Caller holds mutex_. Appends one stamped line; false when the file could not be opened.
  bool append(const std::tm& t, std::string_view message);
  // Caller holds mutex_: the summaries of every second before `second`;
  // counts the lines that could not be written.
  void flushBefore(const std::tm& t, int64_t second, int& lost);
  // Caller holds mutex_: the entry of (source, kind) for `second`.
  SourceCount& countFor(uint32_t address, RequestLine kind, int64_t second);

  const std::string path_;
  const LocalClock clock_;
  std::FILE* mirror_ = nullptr;
  // Held across open-write-close so lines from different threads never mix.
  std::mutex mutex_;
  // The tracked sources, then one shared entry per kind; guarded by mutex_.
  static constexpr int kKinds = 3;
  std::array<SourceCount, kTrackedSources + kKinds> counts_{};
};

}  // namespace stationhub::relay
