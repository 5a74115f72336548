// Stream headers and frames through the MediaSink in live mode: the header
// checks, the decoder's display built for whatever size a header names, the
// MPEG-4 decoder fed whatever a frame holds, and snapshots of what it showed.
// The owner's window exists and is visible but has no picture window, as for
// a control whose video window is not there.
//
// Input: records, each an operation byte, a size (u16) and that many bytes:
//   op % 5 == 0  video header    op % 5 == 1  audio header
//   op % 5 == 2  video frame     op % 5 == 3  audio frame
//   op % 5 == 4  a snapshot to /dev/null (pictures up to 640 x 480)
#include "fuzz/FuzzInput.h"
#include "media/MediaOwner.h"
#include "media/MediaSink.h"
#include "platform/ManualEventLoop.h"

extern "C" {
#include <libavutil/log.h>
}

namespace {

using namespace stationhub;

class WindowlessOwner : public media::MediaOwner {
 public:
  bool windowExists() const override { return true; }
  bool windowVisible() const override { return true; }
  void windowClientSize(int& width, int& height) const override {
    width = 320;
    height = 240;
  }
  void invalidateWindow() override {}
  media::VideoWindow* videoWindow() override { return nullptr; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static WindowlessOwner owner;
  static platform::ManualEventLoop loop;
  static media::MediaSink* sink = [] {
    av_log_set_level(AV_LOG_QUIET);
    return new media::MediaSink(owner, loop);
  }();
  sink->Open();
  fuzz::FuzzInput in(data, size);
  while (!in.empty()) {
    const uint8_t op = in.u8() % 5;
    const auto bytes = in.bytes(in.u16());
    const auto* p = bytes.data();
    const auto n = static_cast<uint32_t>(bytes.size());
    switch (op) {
      case 0:
        sink->PutHeader(true, p, n);
        break;
      case 1:
        sink->PutHeader(false, p, n);
        break;
      case 2:
        sink->PutData(true, 1, 1, p, n);
        break;
      case 3:
        sink->PutData(false, 1, 0, p, n);
        break;
      case 4: {
        const media::VideoPipeline& pipeline = sink->pipeline();
        if (pipeline.width() <= 640 && pipeline.height() <= 480) sink->CatchImage("/dev/null");
        break;
      }
    }
  }
  sink->Close();
  return 0;
}
