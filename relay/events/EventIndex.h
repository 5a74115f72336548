#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "link/RelayProtocol.h"
#include "relay/StationControl.h"

struct sqlite3;

namespace stationhub::relay::events {

// What became of a clip. Stored as the number.
enum class ClipState : int {
  kWriting = 0,   // being written now
  kComplete = 1,  // ended as it should (quiet time, --event-max, the station lost, the relay ended)
  kCutShort = 2,  // the relay ended without closing it (a crash, SIGKILL, a power cut)
  kDiskFull = 3,  // a write failed (a full disk): the clip holds what was written before
  kAdopted = 4,   // a clip file found in the folder without a row, taken in at start
};
const char* clipStateName(ClipState state);

// One row of the index: one clip. An event longer than --event-max has a
// row for each of its clips (part 1, 2, ...).
struct EventRow {
  int64_t id = 0;
  int station = 0;
  int channel = 0;
  int64_t startMs = 0;  // the first flagged frame (ms since 1970)
  int64_t endMs = 0;    // the last flagged frame
  std::string file;     // the clip's name in the events folder
  int64_t bytes = 0;
  int64_t flaggedFrames = 0;
  ClipState state = ClipState::kWriting;
  int part = 1;
  bool hasThumbnail = false;
};

// Which rows a listing shows: -1 for any station or channel.
struct EventFilter {
  int station = -1;
  int channel = -1;
  // The local day asked for, [start, end) in ms since 1970 (localDayRange).
  std::optional<std::pair<int64_t, int64_t>> day;
};

inline constexpr const char* kIndexFileName = "events.db";

// The index's one writing connection (SQLite, WAL journal), used by the
// events' writer thread only.
//
// A damaged index (not a database, or one that fails SQLite's quick check)
// is never deleted: open() renames it, with its journal files, to
// "events.db.damaged-MS" and starts a new one, which reconciliation then
// fills from the clips in the folder.
class EventIndex {
 public:
  EventIndex() = default;
  ~EventIndex();
  EventIndex(const EventIndex&) = delete;
  EventIndex& operator=(const EventIndex&) = delete;

  // Opens or creates DIR/events.db. `setAside` receives the name a damaged
  // index was given ("" when none was). False, with the reason, when no
  // index can be had at all.
  bool open(const std::string& dir, std::string& error, std::string& setAside);
  void close();
  bool isOpen() const { return db_ != nullptr; }

  // The new row's id, 0 on failure.
  int64_t insert(const EventRow& row);
  // Everything a writer changes as a clip grows and ends.
  bool update(const EventRow& row);
  bool setThumbnail(int64_t id, const std::vector<uint8_t>& jpeg);
  bool remove(int64_t id);
  // Every row, oldest start first.
  std::vector<EventRow> all();
  const std::string& lastError() const { return lastError_; }

 private:
  bool exec(const char* sql);
  bool openAt(const std::string& path, std::string& error);

  sqlite3* db_ = nullptr;
  std::string lastError_;
};

// The readers' side, for the HTTP threads: each call opens a read-only
// connection of its own, which WAL lets read while the writer writes.
class EventCatalog {
 public:
  explicit EventCatalog(std::string dir) : dir_(std::move(dir)) {}

  struct Page {
    std::vector<EventRow> rows;  // newest first
    int64_t total = 0;           // rows that match the filter
  };
  bool list(const EventFilter& filter, int64_t offset, int limit, Page& out) const;
  std::optional<EventRow> find(int64_t id) const;
  bool thumbnail(int64_t id, std::vector<uint8_t>& jpeg) const;
  // Clips and their bytes per station and channel.
  struct ChannelTotals {
    int64_t events = 0;
    int64_t bytes = 0;
  };
  using Totals =
      std::array<std::array<ChannelTotals, link::kChannels>, static_cast<size_t>(kLinkedStations)>;
  bool totals(Totals& out) const;
  // The local days that have events, newest first (for the page's filter).
  std::vector<std::string> days() const;

  const std::string& dir() const { return dir_; }
  // The clip's path; empty for a name that is not a plain file name.
  std::string clipPath(const EventRow& row) const;

 private:
  sqlite3* openReadOnly() const;
  const std::string dir_;
};

}  // namespace stationhub::relay::events
