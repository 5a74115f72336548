/*
 * Deletes the oldest files of a recording's pattern until the rest fit the limit: one pass over
 * the folder sums the sizes of the matching files and gathers all but the current one, and those
 * are then removed oldest first.
 */
#include "recording/Retention.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace stationhub::recording {
namespace {

namespace fs = std::filesystem;

struct Recording {
  fs::path path;
  fs::file_time_type changed;
  uint64_t bytes;
};

}  // namespace

std::vector<std::string> enforceRetention(const SegmentNames& names, uint64_t keepBytes,
                                          const std::string& currentFile) {
  std::vector<std::string> deleted;
  std::error_code ec;
  std::vector<Recording> files;
  uint64_t total = 0;
  fs::path current;
  if (!currentFile.empty()) current = fs::weakly_canonical(currentFile, ec);
  for (fs::directory_iterator it(names.folder(), ec), end; !ec && it != end; it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    std::error_code e;
    if (!entry.is_regular_file(e) || entry.is_symlink(e)) continue;
    if (!names.matches(entry.path().filename().string())) continue;
    const uint64_t bytes = entry.file_size(e);
    if (e) continue;
    const auto changed = entry.last_write_time(e);
    if (e) continue;
    total += bytes;
    // The current file's bytes stay in the total even though it is never deleted: with it at 900
    // and keepBytes 1000, the other files may keep only 100.
    if (!current.empty() && fs::weakly_canonical(entry.path(), e) == current) continue;
    files.push_back({entry.path(), changed, bytes});
  }
  if (total <= keepBytes) return deleted;
  std::sort(files.begin(), files.end(), [](const Recording& a, const Recording& b) {
    return a.changed != b.changed ? a.changed < b.changed : a.path < b.path;
  });
  for (const Recording& r : files) {
    if (total <= keepBytes) break;
    std::error_code e;
    // A file that cannot be removed keeps its bytes in the total, and the next-oldest file goes in
    // its place.
    if (fs::remove(r.path, e)) {
      total -= r.bytes;
      deleted.push_back(r.path.string());
    }
  }
  return deleted;
}

}  // namespace stationhub::recording
