#include "relay/http/SnapshotJpeg.h"

#include "media/MediaOwner.h"
#include "media/VideoPipeline.h"

namespace stationhub::relay::http {

bool decodeSnapshotJpeg(const SnapshotCache::Frames& frames, std::vector<uint8_t>& jpeg) {
  media::NoWindowOwner owner;
  media::VideoPipeline pipeline;
  if (pipeline.Build(frames.width, frames.height, owner) != 0) return false;
  size_t begin = 0;
  for (const size_t end : frames.ends) {
    // A frame the decoder refuses leaves the last good picture in place.
    pipeline.Push(frames.bytes.data() + begin, static_cast<uint32_t>(end - begin));
    begin = end;
  }
  return pipeline.EncodeLastPicture(jpeg);
}

}  // namespace stationhub::relay::http
