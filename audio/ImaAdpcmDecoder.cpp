/*
 * Wraps libavcodec's adpcm_ima_wav decoder to turn wave-block IMA ADPCM into interleaved 16-bit
 * samples. open() builds the context, packet and frame together in a Codec and checks the layout
 * and the sample format the decoder settled on. It installs the Codec only if every step succeeds.
 * decodeBlock() then copies each block into that one packet, sends it, and drains every frame it
 * yields into the caller's buffer, interleaving planar output. close() or a new open() frees it
 * all.
 */
#include "audio/ImaAdpcmDecoder.h"

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

#include "platform/FfmpegHandles.h"

namespace stationhub::audio {

struct ImaAdpcmDecoder::Codec {
  platform::CodecContextPtr context;
  platform::PacketPtr packet;
  platform::FramePtr frame;
  int channels = 0;
  int blockAlign = 0;
};

ImaAdpcmDecoder::ImaAdpcmDecoder() = default;
ImaAdpcmDecoder::~ImaAdpcmDecoder() = default;

bool ImaAdpcmDecoder::isOpen() const {
  return codec_ != nullptr;
}

void ImaAdpcmDecoder::close() {
  codec_.reset();
}

bool ImaAdpcmDecoder::open(int channels, int sampleRate, int blockAlign) {
  close();
  // The layout needs a 4-byte head for each channel plus at least one byte of codes, so stereo
  // needs blockAlign above 8.
  if (channels < 1 || channels > 2 || sampleRate <= 0 || blockAlign <= 4 * channels) return false;
  const AVCodec* decoder = avcodec_find_decoder(AV_CODEC_ID_ADPCM_IMA_WAV);
  if (decoder == nullptr) return false;
  auto c = std::make_unique<Codec>();
  c->context.reset(avcodec_alloc_context3(decoder));
  c->packet.reset(av_packet_alloc());
  c->frame.reset(av_frame_alloc());
  // Returning here before codec_ is assigned lets the unique_ptr free whatever was made, and the
  // decoder stays closed because close() already ran.
  if (!c->context || !c->packet || !c->frame) return false;
  c->context->sample_rate = sampleRate;
  av_channel_layout_default(&c->context->ch_layout, channels);
  c->context->block_align = blockAlign;
  c->context->bits_per_coded_sample = 4;
  if (avcodec_open2(c->context.get(), decoder, nullptr) < 0) return false;
  // decodeBlock copies only 16-bit samples, packed or planar, so any other output format is
  // refused here.
  if (c->context->sample_fmt != AV_SAMPLE_FMT_S16 && c->context->sample_fmt != AV_SAMPLE_FMT_S16P)
    return false;
  // One packet buffer, padded as libavcodec wants, takes every block in turn.
  if (av_new_packet(c->packet.get(), blockAlign) < 0) return false;
  c->channels = channels;
  c->blockAlign = blockAlign;
  codec_ = std::move(c);
  return true;
}

size_t ImaAdpcmDecoder::decodeBlock(const uint8_t* data, size_t size, int16_t* out,
                                    size_t maxFrames) {
  if (!codec_) return 0;
  Codec& c = *codec_;
  // A piece too short for the block head has no sound to give.
  if (size < 4u * static_cast<size_t>(c.channels)) return 0;
  // Bytes beyond one block are ignored, because the packet buffer holds exactly blockAlign bytes
  // plus padding.
  size = std::min(size, static_cast<size_t>(c.blockAlign));
  AVPacket* packet = c.packet.get();
  // The decoder has let go of the packet buffer after the previous block
  // (every frame was received), so it is written again in place.
  if (av_buffer_is_writable(packet->buf) == 0) {
    av_packet_unref(packet);
    if (av_new_packet(packet, c.blockAlign) < 0) return 0;
  }
  std::memcpy(packet->data, data, size);
  // Zeroing the rest of the block and the padding keeps stale bytes of the previous block from
  // following a short piece.
  std::memset(packet->data + size, 0,
              static_cast<size_t>(c.blockAlign) - size + AV_INPUT_BUFFER_PADDING_SIZE);
  packet->size = static_cast<int>(size);
  if (avcodec_send_packet(c.context.get(), packet) < 0) return 0;
  const int channels = c.channels;
  size_t frames = 0;
  AVFrame* frame = c.frame.get();
  while (avcodec_receive_frame(c.context.get(), frame) == 0) {
    // Frames past maxFrames are dropped. With maxFrames 100 and two frames of 64 samples, the
    // first copies 64 and the second copies 36.
    const size_t n = std::min<size_t>(static_cast<size_t>(frame->nb_samples), maxFrames - frames);
    int16_t* to = out + frames * static_cast<size_t>(channels);
    if (frame->format == AV_SAMPLE_FMT_S16P) {
      for (int ch = 0; ch < channels; ++ch) {
        const auto* plane = reinterpret_cast<const int16_t*>(frame->extended_data[ch]);
        // In planar output, sample i of plane ch goes to index i*channels+ch, so in stereo the
        // right channel's sample 3 lands at index 7.
        for (size_t i = 0; i < n; ++i) to[i * static_cast<size_t>(channels) + ch] = plane[i];
      }
    } else {
      std::memcpy(to, frame->data[0], n * sizeof(int16_t) * static_cast<size_t>(channels));
    }
    frames += n;
    // Unreferencing each frame lets the decoder reuse its buffers. The loop ends when the decoder
    // wants more input.
    av_frame_unref(frame);
  }
  return frames;
}

}  // namespace stationhub::audio
