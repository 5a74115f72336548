#pragma once

#include <cstdint>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace stationhub::media::testing {

// Real MPEG-4 video (ISO/IEC 14496-2) frames made with libavcodec's encoder, for feeding a
// decoder: the left half of the picture red, the right half blue, with a key
// frame (led by its stream headers) every `keyInterval` frames.
struct EncodedFrame {
  std::vector<uint8_t> data;
  bool key;
};

inline std::vector<EncodedFrame> encodeTestFrames(int width, int height, int count,
                                                  int keyInterval = 10) {
  std::vector<EncodedFrame> out;
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MPEG4);
  if (!codec) return out;
  AVCodecContext* c = avcodec_alloc_context3(codec);
  c->width = width;
  c->height = height;
  c->pix_fmt = AV_PIX_FMT_YUV420P;
  c->time_base = {1, 25};
  c->framerate = {25, 1};
  c->gop_size = keyInterval;
  c->max_b_frames = 0;
  c->codec_tag = MKTAG('d', 'i', 'v', 'x');
  c->flags |= AV_CODEC_FLAG_QSCALE;
  c->global_quality = FF_QP2LAMBDA * 3;
  if (avcodec_open2(c, codec, nullptr) < 0) {
    avcodec_free_context(&c);
    return out;
  }
  AVFrame* f = av_frame_alloc();
  f->format = c->pix_fmt;
  f->width = width;
  f->height = height;
  av_frame_get_buffer(f, 0);
  AVPacket* p = av_packet_alloc();
  for (int n = 0; n <= count; ++n) {
    if (n < count) {
      av_frame_make_writable(f);
      // Red (Y 81, U 90, V 240) on the left, blue (Y 41, U 240, V 110) on the right.
      for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
          f->data[0][y * f->linesize[0] + x] = x < width / 2 ? 81 : 41;
      for (int y = 0; y < height / 2; ++y)
        for (int x = 0; x < width / 2; ++x) {
          const bool left = x < width / 4;
          f->data[1][y * f->linesize[1] + x] = left ? 90 : 240;
          f->data[2][y * f->linesize[2] + x] = left ? 240 : 110;
        }
      f->pts = n;
      avcodec_send_frame(c, f);
    } else {
      avcodec_send_frame(c, nullptr);
    }
    while (avcodec_receive_packet(c, p) == 0) {
      out.push_back(
          {std::vector<uint8_t>(p->data, p->data + p->size), (p->flags & AV_PKT_FLAG_KEY) != 0});
      av_packet_unref(p);
    }
  }
  av_packet_free(&p);
  av_frame_free(&f);
  avcodec_free_context(&c);
  return out;
}

}  // namespace stationhub::media::testing
