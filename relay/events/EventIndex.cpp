/*
 * Keeps the recorded-clip index in an SQLite file. EventIndex holds one read-write connection that
 * creates the table, checks the file on open, and inserts, updates and removes rows. EventCatalog
 * opens a fresh read-only connection for each query and closes it on return. Both read rows
 * through the same column list and rowOf, so those two must stay in step, and WAL mode lets the
 * catalog's readers run while the index writes. A file that fails to open or check is renamed
 * aside with its journal files, and a new empty index is made in its place.
 */
#include "relay/events/EventIndex.h"

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <system_error>

namespace stationhub::relay::events {

namespace {

// file is UNIQUE, so inserting a second row for the same clip file fails and insert returns 0.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS events("
    " id INTEGER PRIMARY KEY,"
    " station INTEGER NOT NULL,"
    " channel INTEGER NOT NULL,"
    " start_ms INTEGER NOT NULL,"
    " end_ms INTEGER NOT NULL,"
    " file TEXT NOT NULL UNIQUE,"
    " bytes INTEGER NOT NULL,"
    " flagged INTEGER NOT NULL,"
    " state INTEGER NOT NULL,"
    " part INTEGER NOT NULL,"
    " thumbnail BLOB);"
    "CREATE INDEX IF NOT EXISTS events_start ON events(start_ms);";

// The last column reads as 0 or 1, so listings learn whether a thumbnail exists without loading
// the blob; rowOf reads these columns by position in this order.
constexpr const char* kColumns =
    "id, station, channel, start_ms, end_ms, file, bytes, flagged, state, part, "
    "thumbnail IS NOT NULL";

// One prepared statement, finalized however the call ends.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) {
    // With no database the statement stays null, so ok() is false and every caller returns its
    // failure value; a failed prepare does the same.
    if (db != nullptr) sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr);
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  bool ok() const { return stmt_ != nullptr; }
  sqlite3_stmt* get() { return stmt_; }
  void bind(int at, int64_t value) { sqlite3_bind_int64(stmt_, at, value); }
  void bind(int at, const std::string& text) {
    sqlite3_bind_text(stmt_, at, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  }
  int step() { return sqlite3_step(stmt_); }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

EventRow rowOf(sqlite3_stmt* s) {
  EventRow r;
  r.id = sqlite3_column_int64(s, 0);
  r.station = sqlite3_column_int(s, 1);
  r.channel = sqlite3_column_int(s, 2);
  r.startMs = sqlite3_column_int64(s, 3);
  r.endMs = sqlite3_column_int64(s, 4);
  const unsigned char* file = sqlite3_column_text(s, 5);
  r.file = file != nullptr ? reinterpret_cast<const char*>(file) : "";
  r.bytes = sqlite3_column_int64(s, 6);
  r.flaggedFrames = sqlite3_column_int64(s, 7);
  const int state = sqlite3_column_int(s, 8);
  // A stored state outside the five enum values reads as cut short rather than as an unnamed
  // enumerator.
  r.state = state >= 0 && state <= 4 ? static_cast<ClipState>(state) : ClipState::kCutShort;
  r.part = sqlite3_column_int(s, 9);
  r.hasThumbnail = sqlite3_column_int(s, 10) != 0;
  return r;
}

// The WHERE clause of a filter; its values are bound, never written into the text.
std::string whereOf(const EventFilter& f) {
  // WHERE 1 lets each filter begin with AND whichever comes first. Parameter numbers are fixed per
  // field, so bindFilter binds by the same numbers and list can use ?5 and ?6 whatever clauses are
  // present.
  std::string where = " WHERE 1";
  if (f.station >= 0) where += " AND station = ?1";
  if (f.channel >= 0) where += " AND channel = ?2";
  if (f.day) where += " AND start_ms >= ?3 AND start_ms < ?4";
  return where;
}

void bindFilter(Statement& s, const EventFilter& f) {
  if (f.station >= 0) s.bind(1, f.station);
  if (f.channel >= 0) s.bind(2, f.channel);
  if (f.day) {
    s.bind(3, f.day->first);
    s.bind(4, f.day->second);
  }
}

// Wall-clock milliseconds, used only to give a set-aside file a distinct suffix.
int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

const char* clipStateName(ClipState state) {
  switch (state) {
    case ClipState::kWriting:
      return "writing";
    case ClipState::kComplete:
      return "complete";
    case ClipState::kCutShort:
      return "cut short";
    case ClipState::kDiskFull:
      return "disk full";
    case ClipState::kAdopted:
      return "adopted";
  }
  return "unknown";
}

EventIndex::~EventIndex() {
  close();
}

void EventIndex::close() {
  if (db_ != nullptr) sqlite3_close(db_);
  db_ = nullptr;
}

bool EventIndex::exec(const char* sql) {
  char* message = nullptr;
  // sqlite3_exec's own message is kept when there is one, otherwise the connection's last error.
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
  lastError_ = message != nullptr ? message : sqlite3_errmsg(db_);
  sqlite3_free(message);
  return false;
}

// Opens the file and checks it whole; false when it is no sound index.
bool EventIndex::openAt(const std::string& path, std::string& error) {
  close();
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    error = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
    close();
    return false;
  }
  // A statement waits up to 2 s for a lock held by another connection before failing as busy.
  sqlite3_busy_timeout(db_, 2000);
  // WAL: readers (the HTTP side) never wait for the writer; NORMAL sync loses
  // at most the last transactions in a power cut, never the database.
  bool ok = exec("PRAGMA journal_mode=WAL") && exec("PRAGMA synchronous=NORMAL");
  if (ok) {
    Statement check(db_, "PRAGMA quick_check");
    // For a sound file, quick_check's first row reads ok; otherwise its rows describe the problems
    // found.
    ok = check.ok() && check.step() == SQLITE_ROW &&
         std::string(reinterpret_cast<const char*>(sqlite3_column_text(check.get(), 0))) == "ok";
    if (!ok) lastError_ = "the quick check failed";
  }
  // The schema runs only after the check, and IF NOT EXISTS leaves an existing table and its rows
  // as they are.
  ok = ok && exec(kSchema);
  if (!ok) {
    error = lastError_;
    close();
  }
  return ok;
}

bool EventIndex::open(const std::string& dir, std::string& error, std::string& setAside) {
  setAside.clear();
  const std::string path = dir + "/" + kIndexFileName;
  // Any failure of openAt leads here, whether the file is damaged, is not an SQLite file, or
  // cannot be opened at all.
  if (openAt(path, error)) return true;
  // Damaged (or not an index at all): kept under another name, never deleted.
  const std::string aside = path + ".damaged-" + std::to_string(nowMs());
  std::error_code ec;
  std::filesystem::rename(path, aside, ec);
  if (ec) {
    error += "; cannot set the index aside: " + ec.message();
    return false;
  }
  // The WAL and shared-memory files move with the index, so the new index does not start from the
  // old file's journal; failures to move them are ignored.
  for (const char* journal : {"-wal", "-shm"}) {
    std::error_code ignored;
    if (std::filesystem::exists(path + journal, ignored))
      std::filesystem::rename(path + journal, aside + journal, ignored);
  }
  setAside = aside;
  // The retry creates a new empty file at the old path; setAside tells the caller where the old
  // one went.
  return openAt(path, error);
}

int64_t EventIndex::insert(const EventRow& row) {
  Statement s(db_,
              "INSERT INTO events(station, channel, start_ms, end_ms, file, bytes, flagged, "
              "state, part) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
  if (!s.ok()) return 0;
  s.bind(1, row.station);
  s.bind(2, row.channel);
  s.bind(3, row.startMs);
  s.bind(4, row.endMs);
  s.bind(5, row.file);
  s.bind(6, row.bytes);
  s.bind(7, row.flaggedFrames);
  s.bind(8, static_cast<int64_t>(row.state));
  s.bind(9, row.part);
  if (s.step() != SQLITE_DONE) {
    lastError_ = sqlite3_errmsg(db_);
    return 0;
  }
  // 0 means failure, since ids that SQLite assigns to an INTEGER PRIMARY KEY start at 1.
  return sqlite3_last_insert_rowid(db_);
}

bool EventIndex::update(const EventRow& row) {
  // Station, channel, file and part stay as inserted; only timing, size, flag count and state
  // change. An id with no row still returns true.
  Statement s(db_,
              "UPDATE events SET start_ms = ?2, end_ms = ?3, bytes = ?4, flagged = ?5, state = ?6 "
              "WHERE id = ?1");
  if (!s.ok()) return false;
  s.bind(1, row.id);
  s.bind(2, row.startMs);
  s.bind(3, row.endMs);
  s.bind(4, row.bytes);
  s.bind(5, row.flaggedFrames);
  s.bind(6, static_cast<int64_t>(row.state));
  return s.step() == SQLITE_DONE;
}

bool EventIndex::setThumbnail(int64_t id, const std::vector<uint8_t>& jpeg) {
  Statement s(db_, "UPDATE events SET thumbnail = ?2 WHERE id = ?1");
  if (!s.ok()) return false;
  s.bind(1, id);
  // SQLITE_TRANSIENT makes SQLite copy the bytes before the call returns.
  sqlite3_bind_blob(s.get(), 2, jpeg.data(), static_cast<int>(jpeg.size()), SQLITE_TRANSIENT);
  return s.step() == SQLITE_DONE;
}

bool EventIndex::remove(int64_t id) {
  // As with update, an id with no row still returns true.
  Statement s(db_, "DELETE FROM events WHERE id = ?1");
  if (!s.ok()) return false;
  s.bind(1, id);
  return s.step() == SQLITE_DONE;
}

std::vector<EventRow> EventIndex::all() {
  std::vector<EventRow> rows;
  // Oldest first, with id breaking ties between clips that start in the same millisecond.
  Statement s(db_,
              (std::string("SELECT ") + kColumns + " FROM events ORDER BY start_ms, id").c_str());
  while (s.ok() && s.step() == SQLITE_ROW) rows.push_back(rowOf(s.get()));
  return rows;
}

// ---- readers ----------------------------------------------------------------

sqlite3* EventCatalog::openReadOnly() const {
  sqlite3* db = nullptr;
  const std::string path = dir_ + "/" + kIndexFileName;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    // The handle is closed even on failure, since sqlite3_open_v2 can leave one allocated.
    sqlite3_close(db);
    return nullptr;
  }
  sqlite3_busy_timeout(db, 2000);
  return db;
}

namespace {
struct Connection {
  sqlite3* db;
  ~Connection() { sqlite3_close(db); }
};
}  // namespace

bool EventCatalog::list(const EventFilter& filter, int64_t offset, int limit, Page& out) const {
  Connection c{openReadOnly()};
  if (c.db == nullptr) return false;
  const std::string where = whereOf(filter);
  {
    // The count runs in its own scope, so its statement is finalized before the page query is
    // prepared.
    Statement count(c.db, ("SELECT COUNT(*) FROM events" + where).c_str());
    if (!count.ok()) return false;
    bindFilter(count, filter);
    if (count.step() != SQLITE_ROW) return false;
    out.total = sqlite3_column_int64(count.get(), 0);
  }
  // Newest first, with id as a tie-break so that pages neither repeat nor skip rows with an equal
  // start.
  Statement s(c.db, (std::string("SELECT ") + kColumns + " FROM events" + where +
                     " ORDER BY start_ms DESC, id DESC LIMIT ?5 OFFSET ?6")
                        .c_str());
  if (!s.ok()) return false;
  bindFilter(s, filter);
  s.bind(5, limit);
  s.bind(6, offset);
  out.rows.clear();
  while (s.step() == SQLITE_ROW) out.rows.push_back(rowOf(s.get()));
  return true;
}

std::optional<EventRow> EventCatalog::find(int64_t id) const {
  Connection c{openReadOnly()};
  Statement s(c.db, (std::string("SELECT ") + kColumns + " FROM events WHERE id = ?1").c_str());
  if (!s.ok()) return std::nullopt;
  s.bind(1, id);
  if (s.step() != SQLITE_ROW) return std::nullopt;
  return rowOf(s.get());
}

bool EventCatalog::thumbnail(int64_t id, std::vector<uint8_t>& jpeg) const {
  Connection c{openReadOnly()};
  // A row without a thumbnail yields nothing, so the call returns false for it just as for a
  // missing id.
  Statement s(c.db, "SELECT thumbnail FROM events WHERE id = ?1 AND thumbnail IS NOT NULL");
  if (!s.ok()) return false;
  s.bind(1, id);
  if (s.step() != SQLITE_ROW) return false;
  const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(s.get(), 0));
  jpeg.assign(data, data + sqlite3_column_bytes(s.get(), 0));
  return !jpeg.empty();
}

bool EventCatalog::totals(Totals& out) const {
  // Cleared first, so a station or channel with no rows reads as zero clips and zero bytes.
  out = {};
  Connection c{openReadOnly()};
  Statement s(c.db, "SELECT station, channel, COUNT(*), SUM(bytes) FROM events GROUP BY 1, 2");
  if (!s.ok()) return false;
  while (s.step() == SQLITE_ROW) {
    const int station = sqlite3_column_int(s.get(), 0);
    const int channel = sqlite3_column_int(s.get(), 1);
    // Rows whose station or channel lies outside the Totals table are skipped rather than written
    // out of bounds.
    if (station < 0 || station >= kLinkedStations || channel < 0 || channel >= link::kChannels)
      continue;
    out[static_cast<size_t>(station)][static_cast<size_t>(channel)] = {
        sqlite3_column_int64(s.get(), 2), sqlite3_column_int64(s.get(), 3)};
  }
  return true;
}

std::vector<std::string> EventCatalog::days() const {
  std::vector<std::string> out;
  Connection c{openReadOnly()};
  // SQLite turns each start into a local date text; the result holds distinct days, newest first,
  // at most 90.
  Statement s(c.db,
              "SELECT DISTINCT date(start_ms / 1000, 'unixepoch', 'localtime') FROM events "
              "ORDER BY 1 DESC LIMIT 90");
  while (s.ok() && s.step() == SQLITE_ROW)
    out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 0)));
  return out;
}

std::string EventCatalog::clipPath(const EventRow& row) const {
  // Rows name files of this folder only.
  if (row.file.empty() || row.file.find('/') != std::string::npos || row.file[0] == '.') return {};
  // An empty result means the row names no file in this folder.
  return dir_ + "/" + row.file;
}

}  // namespace stationhub::relay::events
