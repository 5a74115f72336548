// Snapshot decoding as the status server runs it for /snapshot/S/C.jpg: a
// channel's cached frames (key frame first) through libavcodec's MPEG-4
// decoder, and the last picture encoded as a JPEG.
//
// Input: width and height (u16 each, % 4200, so that sizes past the decoder's
// limit come up too), then frames: size (u16 % 6000), bytes.
// A snapshot that is made is one JPEG of the video header's picture size.
#include <turbojpeg.h>

#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "fuzz/FuzzInput.h"
#include "relay/SnapshotCache.h"
#include "relay/http/SnapshotJpeg.h"

namespace {

using namespace stationhub;
using fuzz::fail;

constexpr const char* kName = "snapshot_jpeg";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The decoder's complaints about broken input would drown the fuzzer's lines.
  av_log_set_level(AV_LOG_QUIET);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::FuzzInput in(data, size);
  relay::SnapshotCache::Frames frames;
  frames.width = in.u16() % 4200;
  frames.height = in.u16() % 4200;
  // Large pictures take long to decode and encode; the fuzzer keeps to sizes
  // a video server sends, and to the edges of the limit with tiny frames.
  if (static_cast<long>(frames.width) * frames.height > 1024L * 768L) {
    if (size > 64) return 0;
  }
  while (!in.empty()) {
    const auto frame = in.bytes(in.u16() % 6000);
    frames.bytes.insert(frames.bytes.end(), frame.begin(), frame.end());
    frames.ends.push_back(frames.bytes.size());
  }
  std::vector<uint8_t> jpeg;
  if (!relay::http::decodeSnapshotJpeg(frames, jpeg)) return 0;

  static tjhandle reader = tjInitDecompress();
  int width = 0;
  int height = 0;
  int subsampling = 0;
  int colorspace = 0;
  if (jpeg.size() < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8 || jpeg[jpeg.size() - 2] != 0xFF ||
      jpeg[jpeg.size() - 1] != 0xD9)
    fail(kName, "a snapshot that is not one JPEG");
  if (tjDecompressHeader3(reader, jpeg.data(), static_cast<unsigned long>(jpeg.size()), &width,
                          &height, &subsampling, &colorspace) != 0)
    fail(kName, "a snapshot libjpeg cannot read");
  if (width != frames.width || height != frames.height)
    fail(kName, "a snapshot of another size than the header's");
  return 0;
}
