#include "relay/http/SnapshotJpeg.h"

#include "media/VideoPipeline.h"

namespace stationhub::relay::http {
namespace {

// The pipeline's owner for a decode with no window to show it in.
class NoWindowOwner : public media::MediaOwner {
 public:
  bool windowExists() const override { return false; }
  bool windowVisible() const override { return false; }
  void windowClientSize(int& width, int& height) const override { width = height = 0; }
  void invalidateWindow() override {}
  media::VideoWindow* videoWindow() override { return nullptr; }
};

}  // namespace

bool decodeSnapshotJpeg(const SnapshotCache::Frames& frames, std::vector<uint8_t>& jpeg) {
  NoWindowOwner owner;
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
