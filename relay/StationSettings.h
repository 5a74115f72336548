#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "link/RelayProtocol.h"

namespace stationhub::relay {

inline constexpr int kMaxAddressText = 29;
// A settings file is under 1 KiB. Anything larger than this is not one: it is
// neither read nor written over.
inline constexpr size_t kMaxSettingsFileSize = 64 * 1024;

// The settings of one station.
struct StationSettings {
  char address[kMaxAddressText + 1] = "0.0.0.0";
  int used = 0;
  int iFramePosition = 2;        // 8, 16, 32, 64, 128, 256
  int quantizationPosition = 3;  // shown as position + 4
  int frameRatePosition = 0;     // 0..5
  int videoMode = 0;             // 0 NTSC, 1 PAL
  int channelEnable[4] = {0, 0, 0, 0};

  bool operator==(const StationSettings& other) const;
};

using SettingsRecords = std::array<StationSettings, link::kStations>;

// The settings text as the program writes it: for each station its address
// line and its line of nine numbers, then one empty line (33 lines).
std::string formatSettingsText(const SettingsRecords& records);

// Reads settings text line by line, so that a damaged line costs only its own
// station's fields and never moves a value into another station. Every station
// starts with the defaults; a field that cannot be read keeps its default.
// Values are taken as read, without range checks (an out-of-range frame-rate
// position leaves the pacing interval open, as the fan-out expects); an
// address longer than 29 characters is cut to 29. A file the program wrote
// reads back into the values it was written from, its addresses being words.
//
// How the lines are paired with stations. Lines end at "\n" (a "\r" before it
// is a blank like a space). A line is empty when it holds only blanks; it is a
// number line when it holds two or more words and most of them are decimal
// integers; any other line is an address line. For each station in turn:
//  - address: the next line. An address line gives the address: its first
//    word (more words are reported and ignored; a word with control characters
//    such as NUL gives the default). An empty line followed by a number line is
//    the station's empty address line (default address); an empty line
//    followed by anything else is an extra line and is skipped. A number line
//    here means the address line is missing: default address, and that line
//    is the station's number line.
//  - numbers: the next line. A number line gives the nine fields in order
//    (fewer: the missing ones keep their defaults; more: the rest is ignored;
//    a word that is not a whole decimal integer keeps its field's default).
//    Empty lines followed by a number line are extra lines and are skipped; an
//    empty line otherwise is the station's empty number line (defaults). An
//    address line followed by a number line means the number line is missing
//    (defaults) and that line belongs to the next station; otherwise it is read
//    as this station's (damaged) number line.
// So an empty, short, long or garbled line, one missing line and extra empty
// lines anywhere cost at most the station they stand in. Empty lines after the
// sixteenth station (the final one, none or more) end the file; anything else
// there is reported and ignored. A file that ends early leaves the stations
// it does not reach with the defaults.
//
// Returns the findings: one message for each line that did not read as the
// program writes it, saying what was used instead, in the form
// "line 7 (station 3 address): empty; \"0.0.0.0\" used". No findings means
// every field was read as written (blanks around words and "\r" before line
// ends aside). Messages hold printable characters only.
std::vector<std::string> parseSettingsText(std::string_view text, SettingsRecords& records);

// What reading the settings file came to.
struct SettingsReadReport {
  enum class Source {
    kFile,     // read; findings (if any) tell what was damaged
    kMissing,  // no such file: every station has the defaults
    kRefused,  // not read (not a regular file, over 64 KiB, unreadable): defaults, and
               // the file is never written over (it may hold what the user typed)
  };
  Source source = Source::kMissing;
  // For the event log, each a line "Settings file PATH: ...": why the file was
  // refused, or each damaged line and what was used instead, then where the
  // file as it was is kept.
  std::vector<std::string> findings;
  // The copy of a damaged file beside it, empty when none was made.
  std::string keptAs;

  bool damaged() const { return source == Source::kFile && !findings.empty(); }
};

// Where a damaged settings file is kept: beside it, with ".damaged" added, and
// ".damaged.1", ".damaged.2", ... for the damaged files of later runs while the
// earlier copies are still there (at most kMaxDamagedCopies).
inline constexpr int kMaxDamagedCopies = 100;
std::string damagedSettingsPath(const std::string& path, int number = 0);

// Reads the settings file at start. Only a regular file is read (opened
// without blocking, so a FIFO or a device never stops the start) and at most
// 64 KiB of it; anything else is refused and read as a missing file. When
// reading finds damage, the file as it was is copied beside it under the first
// free name of damagedSettingsPath: an earlier copy is never overwritten, since
// the file written at exit no longer holds what it lost.
SettingsReadReport loadSettingsFile(const std::string& path, SettingsRecords& records);
// The same reading with the findings, but no copy of a damaged file is made:
// for showing a file without changing anything beside it.
SettingsReadReport inspectSettingsFile(const std::string& path, SettingsRecords& records);
// The same reading without the findings and without the copy. Returns false
// when the file was missing or refused.
bool readSettingsFile(const std::string& path, SettingsRecords& records);

// Writes all sixteen records, two lines each, then one empty line (33 lines).
// The text goes to a new file in the same folder, which is flushed to disk and
// then renamed over the old one, so a crash or a full disk leaves the old file
// whole. A path that exists and is not a regular file, or is a file over
// 64 KiB, is never written over. A path that is a symbolic link keeps its link:
// the file it names is replaced (a link to nothing is replaced by the file).
// The new file keeps the old one's permissions. A crash may leave a
// "PATH.tmp-PID-N" file behind, beside a whole old file. Returns false, with
// the reason in *error when given, when the file was not written; the old file
// is then as it was.
bool writeSettingsFile(const std::string& path, const SettingsRecords& records,
                       std::string* error = nullptr);

// The sixteen records as the running relay shares them: the main thread
// writes, the readiness poller and link thread read copies, and the fan-out
// reads each station's pacing interval without a lock (it builds pacing
// packets under the client-table lock, which allows no other lock inside).
class SettingsTable {
 public:
  SettingsTable();
  StationSettings get(int station) const;
  void set(int station, const StationSettings& settings);
  SettingsRecords all() const;
  void setAll(const SettingsRecords& records);
  uint16_t pacingInterval(int station) const { return pacing_[station].load(); }
  // Called on the writer's thread after every set() or setAll(), outside the
  // table's lock: the station supervisor's idle loops learn of a change in use.
  // Set or cleared only while no other thread writes (the supervisor does so
  // when it is made and destroyed).
  void setChangeHook(std::function<void()> hook) { changeHook_ = std::move(hook); }

 private:
  std::function<void()> changeHook_;
  mutable std::mutex mutex_;
  SettingsRecords records_{};  // Guarded by mutex_.
  // Follows records_ on every write.
  std::array<std::atomic<uint16_t>, link::kStations> pacing_;
};

}  // namespace stationhub::relay
