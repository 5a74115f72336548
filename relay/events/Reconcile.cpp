/*
 * Works out, as a plan and without touching the disk or the index, how the index rows and the
 * folder's files must change to agree, and lists the folder's regular files with their sizes and
 * modification times as input for it. Rows are matched to files by exact file name. A file matched
 * by any row is claimed and is never adopted, even if several rows name it.
 */
#include "relay/events/Reconcile.h"

#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "relay/events/ClipName.h"

namespace stationhub::relay::events {

namespace {
bool isIndexFile(const std::string& name) {
  return name.rfind(kIndexFileName, 0) == 0;  // events.db, its journals, damaged ones set aside
}
}  // namespace

ReconcilePlan reconcile(const std::vector<EventRow>& rows, const std::vector<FileOnDisk>& files) {
  ReconcilePlan plan;
  std::map<std::string, const FileOnDisk*> byName;
  for (const FileOnDisk& f : files) byName[f.name] = &f;
  std::map<std::string, bool> claimed;
  for (const EventRow& row : rows) {
    const auto found = byName.find(row.file);
    if (found == byName.end()) {
      plan.drop.push_back(row.id);
      continue;
    }
    claimed[row.file] = true;
    const FileOnDisk& file = *found->second;
    EventRow changed = row;
    if (row.state == ClipState::kWriting) changed.state = ClipState::kCutShort;
    changed.bytes = file.bytes;
    if (changed.endMs < changed.startMs) changed.endMs = changed.startMs;
    // Only real differences go into the plan, so a row that already agrees with its file yields
    // nothing.
    if (changed.state != row.state || changed.bytes != row.bytes || changed.endMs != row.endMs)
      plan.update.push_back(changed);
  }
  for (const FileOnDisk& file : files) {
    if (claimed.count(file.name) != 0 || isIndexFile(file.name)) continue;
    const auto name = parseClipFileName(file.name);
    if (!name || file.bytes == 0) {
      plan.ignored.push_back(file.name);
      continue;
    }
    EventRow row;
    row.station = name->station;
    row.channel = name->channel;
    row.startMs = name->startMs;
    // The end is the later of the file's last change and the name's start, so a file changed
    // before its named start gets a zero-length span, not a negative one.
    row.endMs = file.modifiedMs > name->startMs ? file.modifiedMs : name->startMs;
    row.file = file.name;
    row.bytes = file.bytes;
    row.state = ClipState::kAdopted;
    plan.adopt.push_back(row);
  }
  return plan;
}

std::vector<FileOnDisk> listFolder(const std::string& dir) {
  std::vector<FileOnDisk> out;
  std::error_code ec;
  // With the error code, a folder that cannot be opened yields no entries instead of throwing, and
  // the result is empty.
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    struct stat st {};
    // A symbolic link is not followed: the folder's own files only.
    if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // The time is kept in whole milliseconds: 12 s and 345678901 ns give 12345.
    out.push_back({entry.path().filename().string(), static_cast<int64_t>(st.st_size),
                   static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000});
  }
  return out;
}

}  // namespace stationhub::relay::events
