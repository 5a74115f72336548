#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/codec_id.h>
}

#include "media/MediaOwner.h"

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
// one buffer of width x height x 3 bytes made at Build, decoded, converted to
// 32-bit pixels in the picture buffer (also made at Build) and handed to the
// owner's video window. The picture buffer keeps the last picture shown, which
// is what a snapshot saves.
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

  bool built() const { return context_ != nullptr; }
  // Bytes one pushed frame may hold: width x height x 3 while built, else 0.
  uint32_t frameCapacity() const { return built() ? frameCapacity_ : 0; }
  bool hasPicture() const { return hasPicture_; }
  int width() const { return width_; }
  int height() const { return height_; }
  int lastResult() const { return lastResult_; }
  // The last picture shown: 32-bit B, G, R, unused; stride width x 4.
  const uint8_t* picture() const { return picture_.data(); }

 private:
  struct Deleters {
    void operator()(AVCodecContext* c) const;
    void operator()(AVFrame* f) const;
    void operator()(AVPacket* p) const;
    void operator()(SwsContext* s) const;
  };
  int fail(int result);
  int showFrame();

  DecoderLookup lookup_;
  int lastResult_ = 0;
  MediaOwner* owner_ = nullptr;
  VideoWindow* videoWindow_ = nullptr;
  std::unique_ptr<AVCodecContext, Deleters> context_;
  std::unique_ptr<AVPacket, Deleters> packet_;
  std::unique_ptr<AVFrame, Deleters> frame_;
  std::unique_ptr<SwsContext, Deleters> scaler_;
  int width_ = 0;
  int height_ = 0;
  uint32_t frameCapacity_ = 0;
  // The one input buffer (frame bytes plus the decoder's zeroed padding) and
  // the picture buffer; allocated at Build, reused for every frame.
  std::vector<uint8_t> sample_;
  std::vector<uint8_t> picture_;
  bool hasPicture_ = false;
  std::string snapshotError_;
};

}  // namespace stationhub::media
