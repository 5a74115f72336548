#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/codec_id.h>
#include <libavutil/pixfmt.h>
}

#include "media/MediaOwner.h"
#include "platform/FfmpegHandles.h"

struct AVCodec;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;

namespace stationhub::media {

// Finds the decoder for a codec; libavcodec's registry unless a test swaps it.
using DecoderLookup = const AVCodec* (*)(AVCodecID id);

// The decoder-and-display chain of one video channel: libavcodec's MPEG-4
// video decoder (the video server's "divx" stream) and libswscale, built for
// one picture size at each video header. Every frame pushed is copied into
// one buffer of width x height x 3 bytes made at Build and decoded; each
// picture is converted by libswscale straight into the pixels of the owner's
// video window, which then draws them. The last decoded picture is kept (a
// reference to the decoder's own buffer, no copy) and converted again only
// when a snapshot asks for it.
//
// Results: 0 success; 1 no decoder (Build), not built or frame larger than the
// buffer (Push), no video window (Resize); negative: the failing library call's
// result (an AVERROR code).
//
// Window thread only.
class VideoPipeline {
 public:
  // The largest width or height the pipeline builds a display for.
  static constexpr int kMaxDimension = 4096;
  // The pixels pictures are converted to for display and snapshots: bytes B,
  // G, R, A with A 255, what a 32-bit RGB image holds on a little-endian
  // host, so that the window draws them as they are.
  static constexpr AVPixelFormat kPictureFormat = AV_PIX_FMT_BGRA;

  VideoPipeline();
  ~VideoPipeline();
  VideoPipeline(const VideoPipeline&) = delete;
  VideoPipeline& operator=(const VideoPipeline&) = delete;

  void setDecoderLookup(DecoderLookup lookup) { lookup_ = lookup; }

  int Build(int width, int height, MediaOwner& owner);
  int Push(const uint8_t* data, uint32_t length);
  int Resize(int cx, int cy);
  int Teardown();
  // Writes the picture on display as a JPEG file of quality 70 (created or
  // replaced). True only when the whole file was written; false when no
  // display is built, no picture has been shown yet, or the file could not be
  // written, and snapshotError() says which. A file left incomplete by a
  // failed write is removed.
  bool CatchImage(const char* file);
  // Why the last CatchImage returned false ("" after a success).
  const std::string& snapshotError() const { return snapshotError_; }
  // The last decoded picture as a JPEG of quality 70 in `out`, converted now
  // (the display path keeps no converted copy). False when there is no
  // picture or it cannot be converted or encoded.
  bool EncodeLastPicture(std::vector<uint8_t>& out);

  bool built() const { return context_ != nullptr; }
  // Bytes one pushed frame may hold: width x height x 3 while built, else 0.
  uint32_t frameCapacity() const { return built() ? frameCapacity_ : 0; }
  bool hasPicture() const { return hasPicture_; }
  int width() const { return width_; }
  int height() const { return height_; }
  int lastResult() const { return lastResult_; }

 private:
  int fail(int result);
  int showFrame();
  // Converts the last decoded picture to width x height pixels of
  // kPictureFormat at `pixels`; false when libswscale cannot.
  bool convertLast(platform::ScalerPtr& scaler, uint8_t* pixels, int stride);

  DecoderLookup lookup_;
  int lastResult_ = 0;
  MediaOwner* owner_ = nullptr;
  VideoWindow* videoWindow_ = nullptr;
  platform::CodecContextPtr context_;
  platform::PacketPtr packet_;
  platform::FramePtr frame_;
  // The last decoded picture, held by reference for the snapshot.
  platform::FramePtr last_;
  // Conversions for the display and for snapshots (cached contexts).
  platform::ScalerPtr displayScaler_;
  platform::ScalerPtr snapshotScaler_;
  int width_ = 0;
  int height_ = 0;
  uint32_t frameCapacity_ = 0;
  // The one input buffer (frame bytes plus the decoder's zeroed padding);
  // allocated at Build, reused for every frame.
  std::vector<uint8_t> sample_;
  bool hasPicture_ = false;
  std::string snapshotError_;
};

}  // namespace stationhub::media
