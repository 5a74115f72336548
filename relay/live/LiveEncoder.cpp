/*
 * Transcodes one channel's MPEG-4 pictures to H.264 and its IMA ADPCM sound to mono AAC, and muxes
 * both as fragmented MP4 into an in-memory buffer through a custom AVIO write callback. open()
 * builds the MPEG-4 decoder and the x264 encoder, then the optional sound chain, then the muxer,
 * in that order because the muxer copies its stream parameters from the codec contexts; the header
 * the muxer writes becomes the init segment. video() decodes each frame, restamps it on the
 * arrival clock, encodes it and forces a fragment out to the sink after each packet. audio()
 * decodes, downmixes, resamples into a FIFO and encodes whole AAC frames, whose packets wait in
 * the muxer for the next picture's fragment. close() frees everything and resets the timing state,
 * so open() can run again.
 */
#include "relay/live/LiveEncoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <array>
#include <cstdio>

#include "audio/ImaAdpcmDecoder.h"
#include "media/RecordingStreams.h"

namespace stationhub::relay::live {
namespace {

// The 90 kHz base of the video track, in both the encoder and the stream; nanosecond times reach
// it through toBase.
constexpr AVRational kVideoBase{1, 90000};
// How far a track's timestamps may stray from the arrival clock before they
// are brought back.
constexpr int64_t kDriftNs = 250'000'000;
// Samples of one ADPCM block at most, and of resampled sound in hand.
constexpr size_t kBlockFrames = 4096;

// Nanoseconds into units of `base`, rounded by av_rescale_q; for example 40 ms at 1/90000 gives
// 3600.
int64_t toBase(int64_t ns, AVRational base) {
  return av_rescale_q(ns, AVRational{1, 1'000'000'000}, base);
}

}  // namespace

struct LiveEncoder::Impl {
  LiveSettings settings;
  AVCodecContext* decoder = nullptr;
  AVCodecContext* video = nullptr;
  AVCodecContext* aac = nullptr;
  SwrContext* resampler = nullptr;
  AVAudioFifo* fifo = nullptr;
  AVFormatContext* mux = nullptr;
  AVStream* videoStream = nullptr;
  AVStream* audioStream = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* picture = nullptr;
  AVFrame* sound = nullptr;
  audio::ImaAdpcmDecoder adpcm;
  int audioChannels = 0;
  int inputRate = 0;
  // One block's samples as up to two interleaved channels; after the downmix, the first `frames`
  // entries are mono.
  std::array<int16_t, kBlockFrames * 2> pcm{};
  // Room for resampling upward: 8 kHz to 48 kHz makes six output samples for each input one.
  std::array<float, kBlockFrames * 8> resampled{};

  int width = 0;
  int height = 0;
  // 25 frames a second until open() sets the real frame length from the rate.
  int64_t frameNs = 40'000'000;
  bool haveKey = false;
  bool keyWanted = true;
  // lastVideoPts keeps the video stamps strictly rising; nextVideoNs is the arrival-clock time
  // given to the next picture, -1 before the first.
  int64_t lastVideoPts = -1;
  int64_t nextVideoNs = -1;
  // The next AAC frame's first sample, in samples at the output rate; -1
  // until the first block.
  int64_t nextAudioPts = -1;
  int64_t lastAudioPts = -1;

  // init holds what the muxer wrote for its header; out collects the muxer's bytes between
  // flushes.
  std::vector<uint8_t> init;
  std::vector<uint8_t> out;
  std::string codecs;

  // AVIO write callback: appends every byte the muxer writes to `out`, and returning `size`
  // reports all of them taken.
  static int write(void* opaque, uint8_t* data, int size) {
    auto* self = static_cast<Impl*>(opaque);
    self->out.insert(self->out.end(), data, data + size);
    return size;
  }

  bool openVideo(int rateNum, int rateDen);
  bool openAudio(int rate, int channels);
  bool openMux();
  void encodeAudio(bool flush);
  void writePacket(AVStream* stream, AVCodecContext* from);
  void close();
};

// The decoder runs one thread with low delay, so each packet yields its picture at once; the
// encoder is opened at the size stored by open().
bool LiveEncoder::Impl::openVideo(int rateNum, int rateDen) {
  const AVCodec* mpeg4 = avcodec_find_decoder(AV_CODEC_ID_MPEG4);
  const AVCodec* x264 = avcodec_find_encoder_by_name("libx264");
  if (mpeg4 == nullptr || x264 == nullptr) return false;
  decoder = avcodec_alloc_context3(mpeg4);
  decoder->thread_count = 1;
  decoder->flags |= AV_CODEC_FLAG_LOW_DELAY;
  if (avcodec_open2(decoder, mpeg4, nullptr) < 0) return false;

  video = avcodec_alloc_context3(x264);
  video->width = width;
  video->height = height;
  video->pix_fmt = AV_PIX_FMT_YUV420P;
  video->time_base = kVideoBase;
  video->framerate = AVRational{rateNum, rateDen};
  // Key frame every keySeconds of frames, at least 1; for example 2 * 30000 / 1001 gives 59 in
  // integer arithmetic.
  video->gop_size = std::max(1, settings.keySeconds * rateNum / std::max(1, rateDen));
  video->max_b_frames = 0;
  video->bit_rate = settings.videoBitRate;
  video->rc_max_rate = settings.videoMaxRate;
  video->rc_buffer_size = static_cast<int>(settings.videoBuffer);
  video->thread_count = 1;
  // A global header puts the parameter sets into extradata, which the MP4 muxer writes into the
  // init segment.
  video->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  av_opt_set(video->priv_data, "preset", settings.preset, 0);
  av_opt_set(video->priv_data, "tune", "zerolatency", 0);
  av_opt_set_int(video->priv_data, "forced-idr", 1, 0);
  if (avcodec_open2(video, x264, nullptr) < 0) return false;
  // avc1.PPCCLL from the avcC record the encoder made.
  if (video->extradata_size >= 4 && video->extradata[0] == 1) {
    char text[32];
    std::snprintf(text, sizeof(text), "avc1.%02x%02x%02x", video->extradata[1], video->extradata[2],
                  video->extradata[3]);
    codecs = text;
  } else {
    // Fixed string, used when extradata is not an avcC record starting with 1.
    codecs = "avc1.64001f";
  }
  // One frame, reused for every decoded picture.
  picture = av_frame_alloc();
  return true;
}

// With one channel, packed and planar float have the same layout, which lets the packed-float FIFO
// feed the planar AAC frame straight into data[0].
bool LiveEncoder::Impl::openAudio(int rate, int channels) {
  if (!adpcm.open(channels, rate, media::recording::kImaAdpcmBlockAlign)) return false;
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
  if (codec == nullptr) return false;
  aac = avcodec_alloc_context3(codec);
  aac->sample_fmt = AV_SAMPLE_FMT_FLTP;
  aac->sample_rate = settings.audioRate;
  av_channel_layout_default(&aac->ch_layout, 1);
  aac->bit_rate = settings.audioBitRate;
  aac->time_base = AVRational{1, settings.audioRate};
  aac->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  if (avcodec_open2(aac, codec, nullptr) < 0) return false;
  AVChannelLayout mono;
  av_channel_layout_default(&mono, 1);
  if (swr_alloc_set_opts2(&resampler, &mono, AV_SAMPLE_FMT_FLT, settings.audioRate, &mono,
                          AV_SAMPLE_FMT_S16, rate, 0, nullptr) < 0 ||
      swr_init(resampler) < 0)
    return false;
  // Starts with room for eight AAC frames.
  fifo = av_audio_fifo_alloc(AV_SAMPLE_FMT_FLT, 1, aac->frame_size * 8);
  sound = av_frame_alloc();
  // The frame holds exactly one encoder frame of samples, which is the unit encodeAudio reads from
  // the FIFO.
  sound->nb_samples = aac->frame_size;
  sound->format = AV_SAMPLE_FMT_FLTP;
  sound->sample_rate = settings.audioRate;
  av_channel_layout_copy(&sound->ch_layout, &aac->ch_layout);
  if (av_frame_get_buffer(sound, 0) < 0) return false;
  // Set only once the whole sound chain opened; audio() downmixes when audioChannels is 2.
  inputRate = rate;
  audioChannels = channels;
  return true;
}

// Must follow openVideo and openAudio, since both streams take their parameters from the codec
// contexts.
bool LiveEncoder::Impl::openMux() {
  if (avformat_alloc_output_context2(&mux, nullptr, "mp4", nullptr) < 0) return false;
  constexpr int kIoBuffer = 65536;
  auto* buffer = static_cast<uint8_t*>(av_malloc(kIoBuffer));
  // Write-only AVIO with no seek callback: the fragmented movflags below keep the muxer from
  // needing to seek back.
  mux->pb = avio_alloc_context(buffer, kIoBuffer, 1, this, nullptr, &Impl::write, nullptr);
  mux->flags |= AVFMT_FLAG_CUSTOM_IO;
  videoStream = avformat_new_stream(mux, nullptr);
  avcodec_parameters_from_context(videoStream->codecpar, video);
  videoStream->time_base = kVideoBase;
  if (aac != nullptr) {
    audioStream = avformat_new_stream(mux, nullptr);
    avcodec_parameters_from_context(audioStream->codecpar, aac);
    audioStream->time_base = aac->time_base;
    // Added to the codecs string only when there is a sound track.
    codecs += ",mp4a.40.2";
  }
  AVDictionary* options = nullptr;
  // A fragment when we say (after each picture), no sample tables in the
  // moov, and offsets from each moof: what Media Source Extensions take.
  av_dict_set(&options, "movflags", "frag_custom+empty_moov+default_base_moof", 0);
  const int result = avformat_write_header(mux, &options);
  av_dict_free(&options);
  if (result < 0) return false;
  // The flush pushes the header bytes into out; the swap moves them into init and leaves out empty
  // for the fragments.
  avio_flush(mux->pb);
  init.swap(out);
  out.clear();
  return true;
}

// Rescales the stamps from the encoder's base to the stream's base, which avformat_write_header
// may have changed; av_write_frame does no interleaving, so the packet goes into the current
// fragment at once.
void LiveEncoder::Impl::writePacket(AVStream* stream, AVCodecContext* from) {
  av_packet_rescale_ts(packet, from->time_base, stream->time_base);
  packet->stream_index = stream->index;
  av_write_frame(mux, packet);
}

void LiveEncoder::Impl::encodeAudio(bool flush) {
  (void)flush;
  // Only whole encoder frames are encoded; the rest waits in the FIFO for the next block. Each
  // frame's pts advances by frame_size, so samples follow without gaps.
  while (av_audio_fifo_size(fifo) >= aac->frame_size) {
    av_frame_make_writable(sound);
    void* planes[1] = {sound->data[0]};
    av_audio_fifo_read(fifo, planes, aac->frame_size);
    sound->pts = nextAudioPts;
    nextAudioPts += aac->frame_size;
    if (avcodec_send_frame(aac, sound) < 0) continue;
    while (avcodec_receive_packet(aac, packet) == 0) {
      // A packet not past the last one written is dropped, so the sound track's time never goes
      // back.
      if (packet->pts <= lastAudioPts) {
        av_packet_unref(packet);
        continue;
      }
      lastAudioPts = packet->pts;
      writePacket(audioStream, aac);
      av_packet_unref(packet);
    }
  }
}

// Works on a partly opened Impl, because each free takes a null pointer; the custom AVIO buffer is
// freed by hand before its context. settings is kept, so a later open() uses the same values.
void LiveEncoder::Impl::close() {
  if (mux != nullptr) {
    if (mux->pb != nullptr) {
      av_freep(&mux->pb->buffer);
      avio_context_free(&mux->pb);
    }
    avformat_free_context(mux);
    mux = nullptr;
  }
  videoStream = audioStream = nullptr;
  avcodec_free_context(&decoder);
  avcodec_free_context(&video);
  avcodec_free_context(&aac);
  swr_free(&resampler);
  if (fifo != nullptr) av_audio_fifo_free(fifo);
  fifo = nullptr;
  av_packet_free(&packet);
  av_frame_free(&picture);
  av_frame_free(&sound);
  adpcm.close();
  init.clear();
  out.clear();
  codecs.clear();
  width = height = 0;
  haveKey = false;
  keyWanted = true;
  lastVideoPts = -1;
  nextVideoNs = -1;
  nextAudioPts = -1;
  lastAudioPts = -1;
}

// Only keeps the settings; nothing is made until open().
LiveEncoder::LiveEncoder(LiveSettings settings) : impl_(std::make_unique<Impl>()) {
  impl_->settings = settings;
}

LiveEncoder::~LiveEncoder() {
  impl_->close();
}

bool LiveEncoder::open(int width, int height, int rateNum, int rateDen, int audioRate,
                       int audioChannels) {
  Impl& m = *impl_;
  // Closes first, so a reopen at a new size or rate starts from nothing.
  m.close();
  if (width <= 0 || height <= 0 || rateNum <= 0 || rateDen <= 0) return false;
  m.width = width;
  m.height = height;
  // For example 30000/1001 gives 1e9 * 1001 / 30000 = 33,366,666 ns.
  m.frameNs = 1'000'000'000LL * rateDen / rateNum;
  m.packet = av_packet_alloc();
  m.out.reserve(1 << 20);
  // The sound chain is opened only with audioRate > 0; without it, aac stays null and openMux adds
  // no sound track. Any failure closes everything, so isOpen() stays false.
  if (!m.openVideo(rateNum, rateDen) || (audioRate > 0 && !m.openAudio(audioRate, audioChannels)) ||
      !m.openMux()) {
    m.close();
    return false;
  }
  return true;
}

void LiveEncoder::close() {
  impl_->close();
}

bool LiveEncoder::isOpen() const {
  // mux stays set only after a fully successful open(), because every failure goes through
  // close().
  return impl_->mux != nullptr;
}

bool LiveEncoder::hasAudio() const {
  return impl_->audioStream != nullptr;
}

int LiveEncoder::width() const {
  return impl_->width;
}

int LiveEncoder::height() const {
  return impl_->height;
}

const std::vector<uint8_t>& LiveEncoder::initSegment() const {
  return impl_->init;
}

const std::string& LiveEncoder::codecs() const {
  return impl_->codecs;
}

void LiveEncoder::requestKeyFrame() {
  impl_->keyWanted = true;
}

void LiveEncoder::frameLost() {
  impl_->haveKey = false;
}

bool LiveEncoder::video(const uint8_t* data, size_t size, bool key, int64_t arrivalNs,
                        const FragmentSink& sink) {
  Impl& m = *impl_;
  if (!isOpen() || size == 0) return false;
  if (key) m.haveKey = true;
  // Frames before a key frame, or after a loss, are skipped while still reporting success.
  if (!m.haveKey) return true;
  // The packet borrows the caller's bytes; it has no buffer of its own, so the unref after sending
  // only clears its fields.
  m.packet->data = const_cast<uint8_t*>(data);
  m.packet->size = static_cast<int>(size);
  m.packet->flags = key ? AV_PKT_FLAG_KEY : 0;
  const int sent = avcodec_send_packet(m.decoder, m.packet);
  av_packet_unref(m.packet);
  if (sent < 0) {
    // After a refusal, decoding waits for the next key frame.
    m.haveKey = false;
    return false;
  }
  bool ok = true;
  while (avcodec_receive_frame(m.decoder, m.picture) == 0) {
    // A picture of another size or format than the one opened is dropped, and false is returned.
    if (m.picture->width != m.width || m.picture->height != m.height ||
        m.picture->format != AV_PIX_FMT_YUV420P) {
      av_frame_unref(m.picture);
      ok = false;
      continue;
    }
    // Pictures follow the frame rate, each lasting until the next one's
    // time, so that the track has no gaps and the muxer's durations hold. A
    // station that falls behind the clock by more than kDriftNs is brought
    // forward to it; one that runs ahead gets half-length frames until it is
    // back (time never runs backwards in the track).
    if (m.nextVideoNs < 0 || arrivalNs - m.nextVideoNs > kDriftNs) m.nextVideoNs = arrivalNs;
    // For example, with 40 ms frames and an arrival at 1.3 s: a nextVideoNs of 1.0 s lags by more
    // than 250 ms and is moved to 1.3 s; a nextVideoNs of 1.6 s is ahead by 300 ms, so this
    // picture lasts only 20 ms.
    const int64_t step = m.nextVideoNs - arrivalNs > kDriftNs ? m.frameNs / 2 : m.frameNs;
    int64_t pts = toBase(m.nextVideoNs, kVideoBase);
    // Rounding or a reset may give a stamp not past the last one; it is moved one tick past it.
    if (pts <= m.lastVideoPts) pts = m.lastVideoPts + 1;
    m.nextVideoNs += step;
    // The picture lasts until the next picture's time, at least one tick.
    const int64_t duration = std::max<int64_t>(1, toBase(m.nextVideoNs, kVideoBase) - pts);
    m.lastVideoPts = pts;
    m.picture->pts = pts;
    m.picture->pict_type = m.keyWanted ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    m.keyWanted = false;
    const int encoded = avcodec_send_frame(m.video, m.picture);
    av_frame_unref(m.picture);
    if (encoded < 0) continue;
    while (avcodec_receive_packet(m.video, m.packet) == 0) {
      const bool isKey = (m.packet->flags & AV_PKT_FLAG_KEY) != 0;
      m.packet->duration = duration;
      m.writePacket(m.videoStream, m.video);
      av_packet_unref(m.packet);
      // With frag_custom, writing a null packet closes the fragment: a moof and mdat holding this
      // picture and the sound muxed since the last fragment. avio_flush moves the bytes into out
      // for the sink.
      av_write_frame(m.mux, nullptr);
      avio_flush(m.mux->pb);
      // The key flag tells viewers where they may start.
      if (!m.out.empty()) sink(m.out.data(), m.out.size(), isKey);
      m.out.clear();
    }
  }
  return ok;
}

void LiveEncoder::audio(const uint8_t* data, size_t size, int64_t arrivalNs) {
  Impl& m = *impl_;
  // Sound is left out until the first key frame, so both tracks start together.
  if (m.audioStream == nullptr || !m.haveKey) return;
  size_t frames = m.adpcm.decodeBlock(data, size, m.pcm.data(), kBlockFrames);
  if (frames == 0) return;
  if (m.audioChannels == 2) {
    // Downmixing in place: entry i is written from entries 2i and 2i+1, which are never below i,
    // so no unread sample is overwritten.
    for (size_t i = 0; i < frames; ++i)
      m.pcm[i] = static_cast<int16_t>((m.pcm[2 * i] + m.pcm[2 * i + 1]) / 2);
  }
  // The block is stamped as starting at its arrival, though it ended then:
  // the sound plays one block (about 0.13 s) behind the picture, but its
  // track always reaches past the picture's, so that the picture, which a
  // player shows only as far as both tracks reach, keeps the least delay.
  // Samples follow each other without gaps; sound that falls behind the
  // clock by more than kDriftNs is brought forward to it, and a block that
  // comes when the sound is ahead by twice that is left out (time never
  // runs backwards in the track).
  const int64_t rate = m.settings.audioRate;
  const int64_t startAt =
      toBase(arrivalNs, AVRational{1, static_cast<int>(rate)}) - av_audio_fifo_size(m.fifo);
  // At 48 kHz, 250 ms is 12000 samples; a block is skipped when the sound runs ahead by more than
  // 24000.
  const int64_t drift = kDriftNs * rate / 1'000'000'000;
  if (m.nextAudioPts < 0 || startAt - m.nextAudioPts > drift) m.nextAudioPts = startAt;
  if (m.nextAudioPts - startAt > 2 * drift) return;
  const uint8_t* in[1] = {reinterpret_cast<const uint8_t*>(m.pcm.data())};
  uint8_t* outPlanes[1] = {reinterpret_cast<uint8_t*>(m.resampled.data())};
  // The resampler may hold samples back, so `made` can be fewer than the input's count scaled by
  // the rate.
  const int made = swr_convert(m.resampler, outPlanes, static_cast<int>(m.resampled.size()), in,
                               static_cast<int>(frames));
  if (made <= 0) return;
  void* planes[1] = {m.resampled.data()};
  av_audio_fifo_write(m.fifo, planes, made);
  // Encodes whole frames; their packets stay in the muxer until the next picture's fragment.
  m.encodeAudio(false);
}

}  // namespace stationhub::relay::live
