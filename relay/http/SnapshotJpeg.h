#pragma once

#include <cstdint>
#include <vector>

#include "relay/SnapshotCache.h"

namespace stationhub::relay::http {

// Decodes a channel's cached frames (key frame first) with libavcodec's MPEG-4
// decoder, as the viewer's pipeline does, and encodes the last picture as the
// snapshot JPEG (quality 70) at the video header's picture size. False when
// the frames gave no picture.
bool decodeSnapshotJpeg(const SnapshotCache::Frames& frames, std::vector<uint8_t>& jpeg);

}  // namespace stationhub::relay::http
