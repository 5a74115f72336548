#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "recording/Segmenter.h"

namespace stationhub::recording {

// Retention by size for a continuous recording: once all files of the
// recording's pattern together pass `keepBytes`, the oldest go (by last
// change, then by name) until the rest fit, never the file being written.
// Only files that are the pattern's and that are AVI recordings (a regular
// file that starts "RIFF" ... "AVI ") are counted and deleted, so nothing
// else in the folder is touched. Returns the files deleted, oldest first.
std::vector<std::string> enforceRetention(const SegmentNames& names, uint64_t keepBytes,
                                          const std::string& currentFile);

}  // namespace stationhub::recording
