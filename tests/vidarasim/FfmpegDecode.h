#pragma once

#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "tools/vidara-sim/Mpeg4Encoder.h"

namespace stationhub::vidarasim::testing {

// A libavcodec decoder opened for tests: MPEG-4 video, or IMA ADPCM in
// 508-byte wave blocks at 8000 Hz mono (the layout the video server sends).
inline CodecContextPtr openDecoder(AVCodecID id) {
  const AVCodec* codec = avcodec_find_decoder(id);
  if (codec == nullptr) return nullptr;
  CodecContextPtr context(avcodec_alloc_context3(codec));
  if (!context) return nullptr;
  if (id == AV_CODEC_ID_ADPCM_IMA_WAV) {
    context->sample_rate = 8000;
    av_channel_layout_default(&context->ch_layout, 1);
    context->block_align = 508;
    context->bits_per_coded_sample = 4;
  }
  if (avcodec_open2(context.get(), codec, nullptr) < 0) return nullptr;
  return context;
}

// Decodes one packet; returns the frame it gave, or null.
inline FramePtr decodeOne(AVCodecContext* context, const uint8_t* data, int size) {
  PacketPtr packet(av_packet_alloc());
  FramePtr frame(av_frame_alloc());
  if (av_new_packet(packet.get(), size) < 0) return nullptr;
  std::copy(data, data + size, packet->data);
  if (avcodec_send_packet(context, packet.get()) < 0) return nullptr;
  if (avcodec_receive_frame(context, frame.get()) < 0) return nullptr;
  return frame;
}

}  // namespace stationhub::vidarasim::testing
