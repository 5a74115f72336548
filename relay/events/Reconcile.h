#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "relay/events/EventIndex.h"

namespace stationhub::relay::events {

// A file found in the events folder at start.
struct FileOnDisk {
  std::string name;
  int64_t bytes = 0;
  int64_t modifiedMs = 0;
};

// What start-up does to make the index and the folder agree:
// - a row whose clip is gone (deleted by hand) is dropped;
// - a row still marked as being written is from a run that ended without
//   closing it: it becomes cut short, with the file's size, and its end no
//   earlier than its start;
// - a row whose size differs from its file's takes the file's;
// - a clip file (by its name) without a row is adopted: a row with the
//   name's station, channel and start, its last change as its end, no
//   flagged frames and no thumbnail; an empty one is left alone, as it holds
//   no picture;
// - any other file is ignored, and said; the index's own files are not.
struct ReconcilePlan {
  std::vector<int64_t> drop;
  std::vector<EventRow> update;
  std::vector<EventRow> adopt;
  std::vector<std::string> ignored;
};

ReconcilePlan reconcile(const std::vector<EventRow>& rows, const std::vector<FileOnDisk>& files);

// The regular files of the folder (not its subfolders).
std::vector<FileOnDisk> listFolder(const std::string& dir);

}  // namespace stationhub::relay::events
