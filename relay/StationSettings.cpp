/*
 * Reads and writes the settings text, which holds an address line and a line of nine integers for
 * each station, and keeps the records in memory. Reading takes only a regular file of bounded size
 * and labels each line as empty, numbers or address. It then pairs lines with stations while
 * tolerating missing, blank or extra lines, and turns each departure into a finding;
 * loadSettingsFile also keeps a copy of a file that produced findings. Writing formats all records
 * and replaces the file through a new file and a rename. SettingsTable holds the records under a
 * mutex, beside an atomic pacing interval per station derived from its frame-rate position and
 * video mode.
 */
#include "relay/StationSettings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "platform/FileDescriptor.h"

namespace stationhub::relay {
namespace {

// Newline is absent because the text is split into lines on it first; a '\r' left by CRLF line
// ends counts as a blank.
constexpr std::string_view kBlanks = " \t\v\f\r";
constexpr int kNumberFields = 9;
// Listed in the order numberField maps indices and the number line holds values; used only to word
// findings.
constexpr const char* kFieldNames[kNumberFields] = {"used",
                                                    "I-frame position",
                                                    "quantization position",
                                                    "frame-rate position",
                                                    "video mode",
                                                    "channel enable 0",
                                                    "channel enable 1",
                                                    "channel enable 2",
                                                    "channel enable 3"};

// Fields 5 to 8 map to channelEnable[0] to [3]; callers pass only 0 to kNumberFields - 1.
int* numberField(StationSettings& s, int field) {
  switch (field) {
    case 0:
      return &s.used;
    case 1:
      return &s.iFramePosition;
    case 2:
      return &s.quantizationPosition;
    case 3:
      return &s.frameRatePosition;
    case 4:
      return &s.videoMode;
    default:
      return &s.channelEnable[field - 5];
  }
}

// Runs of blanks count as one separator, and leading or trailing blanks give no empty word: "
// a\tb " yields "a" and "b". The views point into line's text.
std::vector<std::string_view> splitWords(std::string_view line) {
  std::vector<std::string_view> words;
  size_t at = line.find_first_not_of(kBlanks);
  while (at != std::string_view::npos) {
    // For the last word find_first_of returns npos, which min clamps to the line's end.
    const size_t end = std::min(line.find_first_of(kBlanks, at), line.size());
    words.push_back(line.substr(at, end - at));
    at = line.find_first_not_of(kBlanks, end);
  }
  return words;
}

// A whole decimal integer in the range of int, as "%d" reads it (a sign allowed).
bool parseInteger(std::string_view word, int& value) {
  if (word.empty()) return false;
  // strtoll needs a terminated string. An embedded NUL would make "12\0x" stop at that NUL and
  // pass the end check as 12, so such words are refused first.
  const std::string text(word);
  if (text.find('\0') != std::string::npos) return false;
  char* end = nullptr;
  errno = 0;
  const long long parsed = std::strtoll(text.c_str(), &end, 10);
  // The bounds are checked on the long long result: "2147483648" parses but is refused, and a
  // value beyond long long sets ERANGE.
  if (end == text.c_str() || *end != '\0' || errno == ERANGE || parsed < INT32_MIN ||
      parsed > INT32_MAX)
    return false;
  value = static_cast<int>(parsed);
  return true;
}

bool hasControlCharacter(std::string_view word) {
  return std::any_of(word.begin(), word.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    // Only bytes below 0x20 and DEL count; bytes from 0x80 up are allowed in an address.
    return u < 0x20 || u == 0x7f;
  });
}

// A word as it may stand in a log line: control and non-ASCII bytes as \xNN,
// at most 32 characters of it.
std::string quoted(std::string_view word) {
  constexpr size_t kShown = 32;
  std::string out = "\"";
  for (size_t i = 0; i < word.size() && i < kShown; ++i) {
    const auto u = static_cast<unsigned char>(word[i]);
    // Quotes and backslashes are escaped as well, so the shown word cannot end or disturb the
    // surrounding quotes: '"' becomes \x22.
    if (u < 0x20 || u >= 0x7f || u == '"' || u == '\\') {
      char hex[5];
      std::snprintf(hex, sizeof(hex), "\\x%02x", u);
      out += hex;
    } else {
      out += static_cast<char>(u);
    }
  }
  // The limit counts input bytes, not output: a 40-byte word shows its first 32 bytes (escapes
  // expanded), then "...".
  if (word.size() > kShown) out += "...";
  return out + "\"";
}

enum class Shape { kEmpty, kNumbers, kAddress };

// A single word is always an address, even "8". With two or more words, more than half must parse:
// "1 2 x" (2 of 3) is numbers, while "1 x" (1 of 2) is an address.
Shape shapeOf(std::string_view line) {
  const std::vector<std::string_view> words = splitWords(line);
  if (words.empty()) return Shape::kEmpty;
  if (words.size() < 2) return Shape::kAddress;
  int integers = 0;
  int ignored = 0;
  for (std::string_view w : words) integers += parseInteger(w, ignored) ? 1 : 0;
  return 2 * static_cast<size_t>(integers) > words.size() ? Shape::kNumbers : Shape::kAddress;
}

// Pairs lines with stations as the header describes and collects the findings.
class SettingsTextReader {
 public:
  // A final '\n' adds no empty last line, while "a\n\nb" gives "a", "", "b". The lines are views
  // into text, which must outlive the reader. Shapes are computed once, so the lookahead in
  // readAddress and readNumbers is cheap.
  SettingsTextReader(std::string_view text, SettingsRecords& records) : records_(records) {
    size_t at = 0;
    while (at < text.size()) {
      const size_t end = std::min(text.find('\n', at), text.size());
      lines_.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    shapes_.reserve(lines_.size());
    for (std::string_view line : lines_) shapes_.push_back(shapeOf(line));
  }

  std::vector<std::string> read() {
    // Every record starts at the defaults, so a station or field that is not read keeps its
    // default, and the values named in findings are those defaults.
    records_.fill(StationSettings{});
    for (int station = 0; station < link::kStations; ++station) {
      if (!readAddress(station)) {
        // station is the first station without an address line, so the message names the range
        // that was never read.
        if (station == link::kStations - 1)
          report("the file ends at line %zu; station 15 uses the defaults", lines_.size());
        else
          report("the file ends at line %zu; stations %d to 15 use the defaults", lines_.size(),
                 station);
        return std::move(findings_);
      }
      readNumbers(station);
    }
    // After the last station only empty lines belong (the final one, or none).
    size_t first = 0;
    size_t last = 0;
    for (size_t i = next_; i < lines_.size(); ++i) {
      if (shapes_[i] == Shape::kEmpty) continue;
      if (first == 0) first = i + 1;
      last = i + 1;
    }
    if (first != 0) report("%s: text after station 15 ignored", lineRange(first, last).c_str());
    return std::move(findings_);
  }

 private:
  static std::string lineRange(size_t first, size_t last) {
    return first == last ? "line " + std::to_string(first)
                         : "lines " + std::to_string(first) + " to " + std::to_string(last);
  }

  bool followedByNumbers(size_t i) const {
    return i + 1 < lines_.size() && shapes_[i + 1] == Shape::kNumbers;
  }

  // False when the file ends before the station's address.
  bool readAddress(int station) {
    const size_t firstSkipped = next_;
    // Empty lines are skipped unless the next line is a number line. In that case the empty line
    // stands where this station's address belongs and is taken as an empty address below.
    while (next_ < lines_.size() && shapes_[next_] == Shape::kEmpty && !followedByNumbers(next_))
      ++next_;
    if (next_ >= lines_.size()) return false;
    if (next_ > firstSkipped) {
      report("%s: empty, skipped", lineRange(firstSkipped + 1, next_).c_str());
    }
    StationSettings& s = records_[station];
    const size_t line = next_ + 1;
    switch (shapes_[next_]) {
      case Shape::kEmpty:
        report("line %zu (station %d address): empty; \"%s\" used", line, station, s.address);
        ++next_;
        return true;
      // next_ is not advanced, so the address keeps its default.
      case Shape::kNumbers:
        // Left for readNumbers, which takes it as this station's number line.
        report(
            "line %zu (station %d): address line missing; \"%s\" used, the line read as the "
            "station's numbers",
            line, station, s.address);
        return true;
      case Shape::kAddress:
        break;
    }
    const std::vector<std::string_view> words = splitWords(lines_[next_]);
    // An address-shaped line has at least one word, since a blank-only line is empty-shaped. Only
    // the first word is used.
    const std::string_view word = words[0];
    if (hasControlCharacter(word)) {
      report("line %zu (station %d address): %s holds control characters; \"%s\" used", line,
             station, quoted(word).c_str(), s.address);
    } else {
      // At most kMaxAddressText bytes are copied and a NUL is written after them, so s.address
      // must hold one more char. The cut counts bytes, not characters.
      const size_t n = std::min<size_t>(word.size(), kMaxAddressText);
      std::memcpy(s.address, word.data(), n);
      s.address[n] = '\0';
      if (word.size() > n)
        report("line %zu (station %d address): longer than %d characters; cut to %s", line, station,
               kMaxAddressText, quoted(s.address).c_str());
    }
    if (words.size() > 1)
      report("line %zu (station %d address): text after the address ignored", line, station);
    ++next_;
    return true;
  }

  void readNumbers(int station) {
    if (next_ >= lines_.size()) {
      report("line %zu (station %d numbers): missing; defaults used", next_ + 1, station);
      return;
    }
    // The lookahead passes all empty lines. If a number line follows, they are skipped; otherwise
    // only this one empty line is taken as the number line, leaving the rest for the next
    // station's address.
    if (shapes_[next_] == Shape::kEmpty) {
      size_t after = next_;
      while (after < lines_.size() && shapes_[after] == Shape::kEmpty) ++after;
      if (after < lines_.size() && shapes_[after] == Shape::kNumbers) {
        report("%s: empty, skipped", lineRange(next_ + 1, after).c_str());
        next_ = after;
      } else {
        report("line %zu (station %d numbers): empty; defaults used", next_ + 1, station);
        ++next_;
        return;
      }
    } else if (shapes_[next_] == Shape::kAddress && followedByNumbers(next_)) {
      report(
          "line %zu (station %d numbers): missing; defaults used, the line read as station "
          "%d's address",
          next_ + 1, station, station + 1);
      return;
    }
    // Any other line, including an address-shaped one not followed by numbers, is consumed as this
    // station's numbers.
    const size_t line = next_ + 1;
    const std::vector<std::string_view> words = splitWords(lines_[next_++]);
    StationSettings& s = records_[station];
    std::string damage;
    const auto add = [&](const std::string& what) {
      damage += (damage.empty() ? "" : ", ") + what;
    };
    for (int field = 0; field < kNumberFields; ++field) {
      int* value = numberField(s, field);
      if (field >= static_cast<int>(words.size())) {
        add(std::string(kFieldNames[field]) + " missing, " + std::to_string(*value) + " used");
      } else if (!parseInteger(words[field], *value)) {
        add(std::string(kFieldNames[field]) + " " + quoted(words[field]) + " unreadable, " +
            std::to_string(*value) + " used");
      }
    }
    // extra is 0 unless the line has more than nine words, so eleven words report "2 extra words
    // ignored".
    if (const size_t extra = words.size() > kNumberFields ? words.size() - kNumberFields : 0)
      add(std::to_string(extra) + (extra == 1 ? " extra word ignored" : " extra words ignored"));
    if (!damage.empty()) report("line %zu (station %d numbers): %s", line, station, damage.c_str());
  }

  // The first vsnprintf only measures, using a copy because one call uses up a va_list. The second
  // writes into a string of that length, and the +1 lets the terminator fall on the string's own
  // trailing NUL. A negative size gives an empty finding.
  void report(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    const int size = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text(static_cast<size_t>(std::max(size, 0)), '\0');
    std::vsnprintf(text.data(), text.size() + 1, format, args);
    va_end(args);
    findings_.push_back(std::move(text));
  }

  SettingsRecords& records_;
  std::vector<std::string_view> lines_;
  std::vector<Shape> shapes_;
  size_t next_ = 0;  // The first line not yet taken.
  std::vector<std::string> findings_;
};

std::string errorText(int error) {
  return std::generic_category().message(error);
}

using platform::FileDescriptor;

// Reads a regular file of at most kMaxSettingsFileSize bytes. The file is
// opened without blocking and looked at before anything is read, so a FIFO, a
// device or a folder is refused at once rather than waited on or read forever.
SettingsReadReport::Source readSettingsBytes(const std::string& path, std::string& bytes,
                                             std::string& why) {
  // Without O_NONBLOCK, opening a FIFO would wait for a writer; O_NOCTTY keeps a terminal from
  // becoming the controlling terminal.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) {
    // A missing file is not a finding; the caller keeps the defaults and reports nothing.
    if (errno == ENOENT) return SettingsReadReport::Source::kMissing;
    why = "cannot be opened (" + errorText(errno) +
          "); all stations use the defaults, and it is not written at exit";
    return SettingsReadReport::Source::kRefused;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    why = "cannot be examined (" + errorText(errno) +
          "); all stations use the defaults, and it is not written at exit";
    return SettingsReadReport::Source::kRefused;
  }
  if (!S_ISREG(st.st_mode)) {
    why = "not a regular file; not read, all stations use the defaults, and not written at exit";
    return SettingsReadReport::Source::kRefused;
  }
  // The size is checked again while reading: a file may grow, and some
  // (those of /proc) report no size at all.
  const auto tooLarge = [&] {
    why = "larger than " + std::to_string(kMaxSettingsFileSize) +
          " bytes, so not a settings file; not read, all stations use the defaults, and not "
          "written at exit";
    return SettingsReadReport::Source::kRefused;
  };
  if (st.st_size > static_cast<off_t>(kMaxSettingsFileSize)) return tooLarge();
  // One byte more than the limit is read, so a file that grew past its stat size is caught. With a
  // limit of N, reading N + 1 bytes proves it too large without reading further.
  bytes.assign(kMaxSettingsFileSize + 1, '\0');
  size_t total = 0;
  while (total < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + total, bytes.size() - total);
    // An interrupted read is retried rather than taken as a failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      why = "cannot be read (" + errorText(errno) +
            "); all stations use the defaults, and it is not written at exit";
      bytes.clear();
      return SettingsReadReport::Source::kRefused;
    }
    if (n == 0) break;
    total += static_cast<size_t>(n);
  }
  bytes.resize(total);
  if (total > kMaxSettingsFileSize) {
    bytes.clear();
    return tooLarge();
  }
  return SettingsReadReport::Source::kFile;
}

std::string folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Writes bytes to target through a new file beside it: the new file is written,
// flushed to disk and closed, then renamed over target, and the folder is
// flushed so the rename itself survives a crash. Any failure before the rename
// removes the new file and leaves target as it was. With replace false an
// existing target is kept and the write fails with EEXIST.
bool writeFileAtomically(const std::string& target, std::string_view bytes, bool replace,
                         std::string& error) {
  // The new file takes the old one's permissions and, where allowed, its owner,
  // as writing in place kept them.
  struct stat old {};
  // Only a regular file counts as old; otherwise the new file gets mode 0666 less the umask.
  const bool hadOld = ::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode);

  static std::atomic<unsigned> counter{0};
  std::string temp;
  FileDescriptor fd;
  // O_EXCL makes a taken name fail with EEXIST, and the counter then gives the next name, up to
  // 100 tries; any other error ends the loop. O_NOFOLLOW keeps a link planted at the name from
  // being followed.
  for (int attempt = 0; attempt < 100 && !fd.valid(); ++attempt) {
    temp = target + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    fd.reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd.valid() && errno != EEXIST) break;
  }
  if (!fd.valid()) {
    error = "cannot create a new file in " + folderOf(target) + " (" + errorText(errno) + ")";
    return false;
  }
  // Every failure after creation closes and removes the new file, so no temporary file is left
  // beside target.
  const auto fail = [&](const std::string& step, int code) {
    error = step + " " + temp + " failed (" + errorText(code) + ")";
    fd.close();
    ::unlink(temp.c_str());
    return false;
  };
  if (hadOld) {
    // fchown is tried only when the owner differs, and its result is ignored. fchmod follows it
    // because a change of owner may clear the set-user-ID and set-group-ID bits.
    if (old.st_uid != ::geteuid() || old.st_gid != ::getegid())
      (void)::fchown(fd.get(), old.st_uid, old.st_gid);
    (void)::fchmod(fd.get(), old.st_mode & 07777);
  }
  size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("writing", errno);
    written += static_cast<size_t>(n);
  }
  // The data reaches disk before the rename, so after a crash target holds either the old or the
  // complete new contents.
  if (::fsync(fd.get()) != 0) return fail("flushing", errno);
  if (!fd.close()) return fail("closing", errno);
  int renamed;
  if (replace) {
    renamed = ::rename(temp.c_str(), target.c_str());
  } else {
    // RENAME_NOREPLACE fails with EEXIST when target exists, checked in the same step as the
    // rename.
    renamed = ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
    // File systems without the flag: look first, then rename.
    if (renamed != 0 && (errno == EINVAL || errno == ENOSYS)) {
      struct stat st {};
      // lstat also finds a dangling link, which counts as an existing name.
      if (::lstat(target.c_str(), &st) == 0) {
        // renamed stays nonzero, so the block below removes the new file and the caller sees
        // EEXIST.
        errno = EEXIST;
      } else {
        renamed = ::rename(temp.c_str(), target.c_str());
      }
    }
  }
  if (renamed != 0) {
    // errno is saved before unlink, which may change it, and restored so the caller can test the
    // rename's own error.
    const int code = errno;
    ::unlink(temp.c_str());
    error = "renaming " + temp + " to " + target + " failed (" + errorText(code) + ")";
    errno = code;
    return false;
  }
  // The new file is in place; a folder that cannot be flushed only weakens
  // what a crash in the next moments could undo, so it is not a failure.
  FileDescriptor folder(::open(folderOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.valid()) (void)::fsync(folder.get());
  return true;
}

// Copies a damaged file's bytes beside it under the first free name of
// damagedSettingsPath; says what became of the copy. A name already taken is
// never written over: each damaged file of each run is kept.
std::string keepDamagedCopy(const std::string& path, std::string_view bytes, std::string& keptAs) {
  std::string error;
  // Names run path.damaged, path.damaged.1, and so on up to kMaxDamagedCopies - 1.
  for (int number = 0; number < kMaxDamagedCopies; ++number) {
    const std::string copy = damagedSettingsPath(path, number);
    struct stat st {};
    if (::lstat(copy.c_str(), &st) == 0) continue;
    if (writeFileAtomically(copy, bytes, /*replace=*/false, error)) {
      keptAs = copy;
      return "the file as it was is kept as " + copy;
    }
    // EEXIST means the name was taken between the lstat and the rename, so the next number is
    // tried; any other failure stops the search.
    if (errno != EEXIST) return "the file could not be kept as " + copy + ": " + error;
  }
  return "the file could not be kept: " + std::to_string(kMaxDamagedCopies) +
         " damaged copies from earlier runs are beside it already";
}

SettingsReadReport readSettingsWithReport(const std::string& path, SettingsRecords& records,
                                          bool keepDamaged) {
  SettingsReadReport report;
  // Defaults are set before reading, so a refused or missing file leaves every station at the
  // defaults.
  records.fill(StationSettings{});
  std::string bytes;
  std::string why;
  report.source = readSettingsBytes(path, bytes, why);
  const std::string prefix = "Settings file " + path + ": ";
  if (report.source == SettingsReadReport::Source::kRefused) {
    report.findings.push_back(prefix + why);
    return report;
  }
  if (report.source != SettingsReadReport::Source::kFile) return report;
  for (std::string& finding : parseSettingsText(bytes, records))
    report.findings.push_back(prefix + finding);
  // A copy is kept only when parsing produced findings, and only when the caller asks
  // (loadSettingsFile).
  if (keepDamaged && !report.findings.empty())
    report.findings.push_back(prefix + keepDamagedCopy(path, bytes, report.keptAs));
  return report;
}

}  // namespace

bool StationSettings::operator==(const StationSettings& o) const {
  // strcmp stops at the terminator, so bytes after it in address never affect equality.
  return std::strcmp(address, o.address) == 0 && used == o.used &&
         iFramePosition == o.iFramePosition && quantizationPosition == o.quantizationPosition &&
         frameRatePosition == o.frameRatePosition && videoMode == o.videoMode &&
         std::memcmp(channelEnable, o.channelEnable, sizeof(channelEnable)) == 0;
}

std::string formatSettingsText(const SettingsRecords& records) {
  std::string text;
  // Nine ints of at most 11 characters each, eight spaces and a newline need 108 bytes, which fits
  // in 128.
  char numbers[128];
  for (const StationSettings& s : records) {
    text += s.address;
    text += '\n';
    std::snprintf(numbers, sizeof(numbers), "%d %d %d %d %d %d %d %d %d\n", s.used,
                  s.iFramePosition, s.quantizationPosition, s.frameRatePosition, s.videoMode,
                  s.channelEnable[0], s.channelEnable[1], s.channelEnable[2], s.channelEnable[3]);
    text += numbers;
  }
  // The final empty line is accepted by the reader without a finding.
  text += '\n';
  return text;
}

std::vector<std::string> parseSettingsText(std::string_view text, SettingsRecords& records) {
  return SettingsTextReader(text, records).read();
}

std::string damagedSettingsPath(const std::string& path, int number) {
  // For example, 0 gives path.damaged and 2 gives path.damaged.2.
  return number == 0 ? path + ".damaged" : path + ".damaged." + std::to_string(number);
}

SettingsReadReport loadSettingsFile(const std::string& path, SettingsRecords& records) {
  return readSettingsWithReport(path, records, /*keepDamaged=*/true);
}

SettingsReadReport inspectSettingsFile(const std::string& path, SettingsRecords& records) {
  return readSettingsWithReport(path, records, /*keepDamaged=*/false);
}

bool readSettingsFile(const std::string& path, SettingsRecords& records) {
  // True even when the text produced findings; false for a missing or refused file.
  return readSettingsWithReport(path, records, /*keepDamaged=*/false).source ==
         SettingsReadReport::Source::kFile;
}

bool writeSettingsFile(const std::string& path, const SettingsRecords& records,
                       std::string* error) {
  std::string why;
  std::string target = path;
  struct stat st {};
  // realpath names the file the link leads to, so the rename replaces that file and the link
  // stays. If realpath fails, as for a dangling link, target stays path and the link itself is
  // replaced.
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    // Replace the file the link names, in its own folder, and keep the link.
    if (char* resolved = ::realpath(path.c_str(), nullptr)) {
      target = resolved;
      std::free(resolved);
    }
  }
  // An existing target is held to the same limits as reading; a missing one is simply created.
  if (::stat(target.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode))
      why = "not a regular file";
    else if (st.st_size > static_cast<off_t>(kMaxSettingsFileSize))
      why =
          "larger than " + std::to_string(kMaxSettingsFileSize) + " bytes, so not a settings file";
  }
  // writeFileAtomically fills why on failure, so the message below names the failed step.
  if (why.empty() && writeFileAtomically(target, formatSettingsText(records), true, why))
    return true;
  if (error != nullptr) *error = "Settings file " + path + ": " + why + "; not written";
  return false;
}

SettingsTable::SettingsTable() {
  // Until set or setAll runs, every station paces as frame-rate position 0 and video mode 0.
  for (auto& p : pacing_) p.store(link::pacingInterval(0, 0));
}

StationSettings SettingsTable::get(int station) const {
  std::lock_guard lock(mutex_);
  // The caller keeps station within the table; no check is made here.
  return records_[station];
}

void SettingsTable::set(int station, const StationSettings& settings) {
  {
    std::lock_guard lock(mutex_);
    records_[station] = settings;
    // The pacing value is stored under the lock, so two concurrent set calls cannot leave it out
    // of step with the record.
    pacing_[station].store(link::pacingInterval(settings.frameRatePosition, settings.videoMode));
  }
  // The hook runs after the lock is released, so it may call get or all without deadlocking on the
  // mutex.
  if (changeHook_) changeHook_();
}

SettingsRecords SettingsTable::all() const {
  std::lock_guard lock(mutex_);
  return records_;
}

void SettingsTable::setAll(const SettingsRecords& records) {
  {
    std::lock_guard lock(mutex_);
    records_ = records;
    for (int s = 0; s < link::kStations; ++s)
      pacing_[s].store(link::pacingInterval(records[s].frameRatePosition, records[s].videoMode));
  }
  if (changeHook_) changeHook_();
}

}  // namespace stationhub::relay
