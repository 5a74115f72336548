#include "media/VideoPipeline.h"

#include <sys/stat.h>
#include <turbojpeg.h>

#include <cerrno>

#include <cstdio>
#include <cstring>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

namespace stationhub::media {
namespace {

constexpr int kJpegQuality = 70;
constexpr int kPictureBytesPerPixel = 4;

const AVCodec* defaultLookup(AVCodecID id) {
  return avcodec_find_decoder(id);
}

struct TurboJpegHandle {
  tjhandle handle = tjInitCompress();
  ~TurboJpegHandle() {
    if (handle) tjDestroy(handle);
  }
};
struct TurboJpegBuffer {
  unsigned char* data = nullptr;
  ~TurboJpegBuffer() { tjFree(data); }
};

}  // namespace

VideoPipeline::VideoPipeline() : lookup_(&defaultLookup) {}

VideoPipeline::~VideoPipeline() {
  // The owner's video window may be gone by now; only the decoder goes here.
  videoWindow_ = nullptr;
  Teardown();
}

int VideoPipeline::fail(int result) {
  lastResult_ = result;
  // What a failed Build obtained is released at once rather than kept until
  // the next Build: every handle has an owner that frees it.
  Teardown();
  return result;
}

int VideoPipeline::Build(int width, int height, MediaOwner& owner) {
  Teardown();
  // Sizes come from the stream's header. A size of 0, or one so large that the
  // buffer of width x height x 3 bytes would take gigabytes, cannot be a
  // picture of the video server and builds no display.
  if (width <= 0 || height <= 0 || width > kMaxDimension || height > kMaxDimension ||
      av_image_check_size(static_cast<unsigned>(width), static_cast<unsigned>(height), 0, nullptr) <
          0) {
    return fail(AVERROR(EINVAL));
  }
  // The decoder is whichever MPEG-4 video (ISO/IEC 14496-2) decoder the lookup gives; no name is
  // matched.
  const AVCodec* decoder = lookup_ ? lookup_(AV_CODEC_ID_MPEG4) : nullptr;
  if (decoder == nullptr) {
    lastResult_ = 0;
    return 1;
  }
  context_.reset(avcodec_alloc_context3(decoder));
  if (!context_) return fail(AVERROR(ENOMEM));
  context_->width = width;
  context_->height = height;
  context_->coded_width = width;
  context_->coded_height = height;
  context_->codec_tag = MKTAG('d', 'i', 'v', 'x');
  // One frame in, one picture out, on the calling thread.
  context_->thread_count = 1;
  context_->flags |= AV_CODEC_FLAG_LOW_DELAY;
  int rc = avcodec_open2(context_.get(), decoder, nullptr);
  if (rc < 0) return fail(rc);
  packet_.reset(av_packet_alloc());
  frame_.reset(av_frame_alloc());
  last_.reset(av_frame_alloc());
  if (!packet_ || !frame_ || !last_) return fail(AVERROR(ENOMEM));

  width_ = width;
  height_ = height;
  frameCapacity_ = static_cast<uint32_t>(width) * static_cast<uint32_t>(height) * 3u;
  sample_.assign(frameCapacity_ + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  hasPicture_ = false;

  owner_ = &owner;
  videoWindow_ = owner.videoWindow();
  if (videoWindow_) {
    int w = 0, h = 0;
    owner.windowClientSize(w, h);
    videoWindow_->open(width, height);
    videoWindow_->setPosition(0, 0, w, h);
  }
  lastResult_ = 0;
  return 0;
}

int VideoPipeline::Push(const uint8_t* data, uint32_t length) {
  if (!built() || length > frameCapacity_) return 1;
  // An empty frame (a host may pass no bytes at address 0) is refused as the
  // decoder refuses an empty packet, and nothing is read.
  if (length == 0 || data == nullptr) return lastResult_ = AVERROR(EINVAL);
  // The frame goes to the start of the one buffer; the packet is given the
  // frame's own length (the decoder needs it), and the padding behind the
  // frame stays as the decoder wants it: zero.
  std::memcpy(sample_.data(), data, length);
  std::memset(sample_.data() + length, 0, AV_INPUT_BUFFER_PADDING_SIZE);
  packet_->data = sample_.data();
  packet_->size = static_cast<int>(length);
  packet_->pts = AV_NOPTS_VALUE;
  int rc = avcodec_send_packet(context_.get(), packet_.get());
  packet_->data = nullptr;
  packet_->size = 0;
  if (rc < 0) return lastResult_ = rc;
  for (;;) {
    rc = avcodec_receive_frame(context_.get(), frame_.get());
    if (rc == AVERROR(EAGAIN)) break;
    if (rc < 0) return lastResult_ = rc;
    // The new picture replaces the one kept for a snapshot; only references
    // move, the decoder's buffer stays where it is.
    av_frame_unref(last_.get());
    av_frame_move_ref(last_.get(), frame_.get());
    hasPicture_ = true;
    rc = showFrame();
    if (rc < 0) return lastResult_ = rc;
  }
  return lastResult_ = 0;
}

bool VideoPipeline::convertLast(platform::ScalerPtr& scaler, uint8_t* pixels, int stride) {
  // A stream whose pictures differ in size from its header is scaled to the
  // header's size, so the picture always has width x height pixels.
  const AVFrame& picture = *last_;
  scaler.reset(sws_getCachedContext(scaler.release(), picture.width, picture.height,
                                    static_cast<AVPixelFormat>(picture.format), width_, height_,
                                    kPictureFormat, SWS_BILINEAR, nullptr, nullptr, nullptr));
  if (!scaler) return false;
  uint8_t* dst[4] = {pixels, nullptr, nullptr, nullptr};
  int dstStride[4] = {stride, 0, 0, 0};
  sws_scale(scaler.get(), picture.data, picture.linesize, 0, picture.height, dst, dstStride);
  return true;
}

int VideoPipeline::showFrame() {
  if (videoWindow_ == nullptr) return 0;
  // Converted straight into the window's own picture, which it draws as it is.
  int stride = 0;
  uint8_t* pixels = videoWindow_->pictureBuffer(stride);
  if (pixels == nullptr) return 0;
  if (!convertLast(displayScaler_, pixels, stride)) return AVERROR(EINVAL);
  videoWindow_->present();
  return 0;
}

int VideoPipeline::Resize(int cx, int cy) {
  if (!built() || videoWindow_ == nullptr) return 1;
  videoWindow_->setPosition(0, 0, cx, cy);
  return 0;
}

int VideoPipeline::Teardown() {
  if (videoWindow_) videoWindow_->close();
  videoWindow_ = nullptr;
  owner_ = nullptr;
  displayScaler_.reset();
  snapshotScaler_.reset();
  last_.reset();
  frame_.reset();
  packet_.reset();
  context_.reset();
  frameCapacity_ = 0;
  hasPicture_ = false;
  return 0;
}

bool VideoPipeline::EncodeLastPicture(std::vector<uint8_t>& out) {
  if (!built() || !hasPicture_) return false;
  const size_t stride = static_cast<size_t>(width_) * kPictureBytesPerPixel;
  std::vector<uint8_t> pixels(stride * static_cast<size_t>(height_));
  if (!convertLast(snapshotScaler_, pixels.data(), static_cast<int>(stride))) return false;
  TurboJpegHandle jpeg;
  if (!jpeg.handle) return false;
  TurboJpegBuffer encoded;
  unsigned long size = 0;
  if (tjCompress2(jpeg.handle, pixels.data(), width_, static_cast<int>(stride), height_, TJPF_BGRX,
                  &encoded.data, &size, TJSAMP_420, kJpegQuality, 0) != 0) {
    return false;
  }
  out.assign(encoded.data, encoded.data + size);
  return true;
}

// A snapshot that was not written says so: the caller is told false and why,
// rather than "taken" with no file or half a file behind it.
bool VideoPipeline::CatchImage(const char* file) {
  snapshotError_.clear();
  if (!built() || !hasPicture_) {
    snapshotError_ = "no picture on display";
    return false;
  }
  std::vector<uint8_t> out;
  if (!EncodeLastPicture(out)) {
    snapshotError_ = "the picture could not be encoded as JPEG";
    return false;
  }
  const size_t size = out.size();
  std::FILE* f = std::fopen(file, "wb");
  if (f == nullptr) {
    snapshotError_ = std::string("cannot write ") + file + ": " + std::strerror(errno);
    return false;
  }
  // A short write or a failed flush (a full disk shows only there) leaves an
  // incomplete file. It is removed when it is a regular file of its own; a
  // device or a pipe given as the path is left alone.
  struct stat st {};
  const bool regular = ::fstat(::fileno(f), &st) == 0 && S_ISREG(st.st_mode);
  int error = 0;
  if (std::fwrite(out.data(), 1, size, f) != size) error = errno;
  if (std::fflush(f) != 0 && error == 0) error = errno;
  if (std::fclose(f) != 0 && error == 0) error = errno;
  if (error != 0) {
    if (regular) std::remove(file);
    snapshotError_ = std::string("cannot write ") + file + ": " + std::strerror(error);
    return false;
  }
  return true;
}

}  // namespace stationhub::media
