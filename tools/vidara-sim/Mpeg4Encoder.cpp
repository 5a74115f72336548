/*
 * Wraps libavcodec's MPEG-4 encoder for one picture stream. open() builds the context, frame and
 * packet in locals and moves them into the members only when every step has succeeded, so a failed
 * open leaves the encoder closed. Callers then alternate between picture(), which exposes the
 * frame's planes for painting, and encode(), which sends that frame and takes back one packet. The
 * packet's bytes stay in packet_ until the next encode.
 */
#include "tools/vidara-sim/Mpeg4Encoder.h"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/opt.h>
}

namespace stationhub::vidarasim {
namespace {

std::string avError(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof(text));
  return text;
}

}  // namespace

bool Mpeg4Encoder::open(const VideoFormat& format, std::string* error) {
  // Closing first means a reopen with a new format never keeps the old context or frame.
  close();
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MPEG4);
  if (codec == nullptr) {
    if (error) *error = "libavcodec has no MPEG-4 encoder";
    return false;
  }
  CodecContextPtr context(avcodec_alloc_context3(codec));
  FramePtr frame(av_frame_alloc());
  PacketPtr packet(av_packet_alloc());
  if (!context || !frame || !packet) {
    if (error) *error = "out of memory";
    return false;
  }
  context->width = format.width;
  context->height = format.height;
  context->pix_fmt = AV_PIX_FMT_YUV420P;
  // One tick a frame: 12.5 frames/s is a time base of 2/25 s.
  context->time_base = AVRational{format.rateDenominator, format.rateNumerator};
  context->framerate = AVRational{format.rateNumerator, format.rateDenominator};
  context->gop_size = format.keyInterval;
  context->keyint_min = format.keyInterval;
  context->max_b_frames = 0;
  // With QSCALE set, global_quality (quantizer times FF_QP2LAMBDA) asks for a fixed quantizer
  // instead of a bit rate; encode() copies the same value into each frame.
  context->flags |= AV_CODEC_FLAG_QSCALE;
  context->global_quality = FF_QP2LAMBDA * format.quantizer;
  context->thread_count = 1;
  // Scene-change detection would add key frames off the interval.
  av_opt_set_int(context->priv_data, "sc_threshold", 1000000000, 0);
  int rc = avcodec_open2(context.get(), codec, nullptr);
  if (rc < 0) {
    if (error) *error = "opening the MPEG-4 encoder failed: " + avError(rc);
    return false;
  }
  frame->format = AV_PIX_FMT_YUV420P;
  frame->width = format.width;
  frame->height = format.height;
  rc = av_frame_get_buffer(frame.get(), 0);
  if (rc < 0) {
    if (error) *error = "allocating the picture failed: " + avError(rc);
    return false;
  }
  format_ = format;
  context_ = std::move(context);
  frame_ = std::move(frame);
  packet_ = std::move(packet);
  pts_ = 0;
  return true;
}

void Mpeg4Encoder::close() {
  packet_.reset();
  frame_.reset();
  context_.reset();
}

bool Mpeg4Encoder::picture(PlanarPicture* out) {
  // av_frame_make_writable can give the frame new buffers while the encoder still holds the old
  // ones, so the plane pointers are fetched fresh on each call.
  if (!context_ || av_frame_make_writable(frame_.get()) < 0) return false;
  for (int i = 0; i < 3; ++i) {
    out->planes[i] = frame_->data[i];
    out->strides[i] = frame_->linesize[i];
  }
  out->width = format_.width;
  out->height = format_.height;
  return true;
}

bool Mpeg4Encoder::encode(Frame* out) {
  if (!context_) return false;
  av_packet_unref(packet_.get());
  frame_->pts = pts_++;
  frame_->quality = context_->global_quality;
  // Clearing pict_type leaves the choice of key frames to the gop_size and keyint_min set in
  // open().
  frame_->pict_type = AV_PICTURE_TYPE_NONE;
  if (avcodec_send_frame(context_.get(), frame_.get()) < 0) return false;
  // One packet is taken per frame sent, and a negative result from either call ends the encode
  // with false.
  if (avcodec_receive_packet(context_.get(), packet_.get()) < 0) return false;
  out->data = packet_->data;
  out->size = packet_->size;
  out->key = (packet_->flags & AV_PKT_FLAG_KEY) != 0;
  return true;
}

}  // namespace stationhub::vidarasim
