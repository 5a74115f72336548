#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "recording/Segmenter.h"

namespace stationhub::recording {

// Retention by size for a continuous recording: once all files of the
// recording's pattern together pass `keepBytes`, the oldest go (by last
// change, then by name) until the rest fit, never the file being written.
// Every regular file whose name is the pattern's is counted and may be
// deleted, whatever it holds: a recording cut short by a full disk may lack
// its header and is the recording's all the same. Nothing else in the folder
// is touched. Returns the files deleted, oldest first.
std::vector<std::string> enforceRetention(const SegmentNames& names, uint64_t keepBytes,
                                          const std::string& currentFile);

}  // namespace stationhub::recording
