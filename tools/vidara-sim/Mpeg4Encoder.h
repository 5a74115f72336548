#pragma once

#include <cstdint>
#include <memory>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include "platform/FfmpegHandles.h"
#include "tools/vidara-sim/TestPicture.h"

namespace stationhub::vidarasim {

using platform::CodecContextPtr;
using platform::FramePtr;
using platform::PacketPtr;

struct VideoFormat {
  int width = 352;
  int height = 288;
  // Frames per second as a fraction.
  int rateNumerator = 25;
  int rateDenominator = 1;
  int keyInterval = 32;
  int quantizer = 5;
  bool operator==(const VideoFormat&) const = default;
};

// One channel's MPEG-4 Visual (ISO 14496-2) encoder (libavcodec "mpeg4"): fixed quantizer,
// no B-frames, a key frame every keyInterval frames, each key frame led by
// its own stream headers so that a receiver can join at any key frame. The
// codec context, the input picture and the packet are made once in open().
class Mpeg4Encoder {
 public:
  // Output of one encode: valid until the next call.
  struct Frame {
    const uint8_t* data = nullptr;
    int size = 0;
    bool key = false;
  };

  bool open(const VideoFormat& format, std::string* error);
  void close();
  bool isOpen() const { return context_ != nullptr; }
  const VideoFormat& format() const { return format_; }

  // The picture to paint before encode(); made writable again after each encode.
  bool picture(PlanarPicture* out);
  // Encodes the painted picture. False on an encoder error.
  bool encode(Frame* out);

 private:
  VideoFormat format_;
  CodecContextPtr context_;
  FramePtr frame_;
  PacketPtr packet_;
  int64_t pts_ = 0;
};

}  // namespace stationhub::vidarasim
