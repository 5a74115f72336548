#include "media/FilePlayer.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "media/VideoPipeline.h"

namespace stationhub::media {
namespace {

constexpr int kBytesPerSample = 2;  // 16-bit PCM
constexpr int kPictureBytesPerPixel = 4;

// Opens the decoder of one stream; null when there is none or it fails.
AVCodecContext* openDecoder(const AVStream& stream) {
  const AVCodec* codec = avcodec_find_decoder(stream.codecpar->codec_id);
  if (codec == nullptr) return nullptr;
  AVCodecContext* context = avcodec_alloc_context3(codec);
  if (context == nullptr) return nullptr;
  if (avcodec_parameters_to_context(context, stream.codecpar) < 0 ||
      avcodec_open2(context, codec, nullptr) < 0) {
    avcodec_free_context(&context);
    return nullptr;
  }
  context->pkt_timebase = stream.time_base;
  return context;
}

}  // namespace

FilePlayer::FilePlayer(platform::EventLoop& loop, VideoWindow& picture)
    : loop_(loop), picture_(picture), window_(loop.createWindow(*this)) {}

FilePlayer::~FilePlayer() {
  close();
  // A wave output destroyed while open stops at once; close() has closed it.
  waveOut_.reset();
  window_.reset();
}

bool FilePlayer::setWaveOut(std::unique_ptr<audio::WaveOut> waveOut) {
  if (isOpen()) return false;
  waveOut_ = std::move(waveOut);
  return true;
}

int FilePlayer::open(const char* file) {
  close();
  if (file == nullptr || file[0] == '\0') return kNotOpened;
  // The name is a local file's, whatever it looks like: libavformat would
  // take "http://...", "tcp:..." or "concat:..." as other protocols, and a
  // playlist inside a file may name more. Only the file protocol is allowed,
  // for the file and for anything it refers to.
  const std::string url = std::string("file:") + file;
  AVDictionary* options = nullptr;
  av_dict_set(&options, "protocol_whitelist", "file", 0);
  const int opened = avformat_open_input(&format_, url.c_str(), nullptr, &options);
  av_dict_free(&options);
  if (opened < 0) {
    format_ = nullptr;
    return kNotOpened;
  }
  if (avformat_find_stream_info(format_, nullptr) < 0) {
    releaseFile();
    return kNotOpened;
  }
  originMs_ = format_->start_time != AV_NOPTS_VALUE ? format_->start_time / 1000 : 0;

  const int video = av_find_best_stream(format_, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (video >= 0 && !(format_->streams[video]->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
    const AVCodecParameters& p = *format_->streams[video]->codecpar;
    if (p.width > 0 && p.height > 0 && p.width <= kMaxDimension && p.height <= kMaxDimension) {
      video_.reset(openDecoder(*format_->streams[video]));
      if (video_) {
        videoIndex_ = video;
        width_ = p.width;
        height_ = p.height;
      }
    }
  }
  const int audio = av_find_best_stream(format_, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (audio >= 0) {
    audio_.reset(openDecoder(*format_->streams[audio]));
    if (audio_ && audio_->sample_rate > 0 && audio_->sample_rate <= kMaxSampleRate &&
        audio_->ch_layout.nb_channels > 0) {
      sampleRate_ = audio_->sample_rate;
      channels_ = std::min(audio_->ch_layout.nb_channels, 2);
      AVChannelLayout out{};
      av_channel_layout_default(&out, channels_);
      SwrContext* swr = nullptr;
      if (swr_alloc_set_opts2(&swr, &out, AV_SAMPLE_FMT_S16, sampleRate_, &audio_->ch_layout,
                              audio_->sample_fmt, audio_->sample_rate, 0, nullptr) == 0 &&
          swr_init(swr) == 0) {
        resampler_.reset(swr);
        audioIndex_ = audio;
      } else {
        swr_free(&swr);
      }
    }
    if (audioIndex_ < 0) audio_.reset();
  }
  packet_.reset(av_packet_alloc());
  frame_.reset(av_frame_alloc());
  if ((videoIndex_ < 0 && audioIndex_ < 0) || !packet_ || !frame_) {
    releaseFile();
    return kNotOpened;
  }

  // The pools, made once for this file.
  if (videoIndex_ >= 0) {
    const size_t bytes = static_cast<size_t>(width_) * height_ * kPictureBytesPerPixel;
    pictureSlots_ = static_cast<int>(std::clamp<size_t>(kPictureMemory / bytes, 2, kPictureSlots));
    pictures_.resize(static_cast<size_t>(pictureSlots_));
    for (Picture& p : pictures_) p.pixels.assign(bytes, 0);
    picture_.open(width_, height_);
  }
  if (audioIndex_ >= 0) {
    const size_t frameBytes = static_cast<size_t>(channels_) * kBytesPerSample;
    sounds_.resize(kAudioBuffers);
    const int frames = std::max(1, sampleRate_ * kAudioBufferMs / 1000);
    for (SoundBuffer& s : sounds_) s.data.assign(frames * frameBytes, 0);
    // One second holds the conversion of any decoded frame of the usual codecs;
    // what does not fit stays in the converter and comes out with the next.
    convertFrames_ = sampleRate_;
    convertBuffer_.assign(static_cast<size_t>(convertFrames_) * frameBytes, 0);
  }
  return kOpened;
}

int FilePlayer::play() {
  if (!isOpen()) return 1;
  paused_ = false;
  // Again from the beginning when played before.
  startPlayback(started_, 0);
  return 0;
}

bool FilePlayer::pause() {
  if (!playing() || paused_) return false;
  pausedMs_ = positionMs();
  paused_ = true;
  if (soundOn_ && waveOut_->isOpen()) waveOut_->pause();
  return true;
}

bool FilePlayer::resume() {
  if (!playing() || !paused_) return false;
  paused_ = false;
  showLanding_ = false;
  if (clockStarted_) {
    // The clock goes on from where it was held, in real time from now.
    anchorMs_ = pausedMs_;
    anchorTick_ = now();
    pace_.restart(anchorMs_, anchorTick_);
  }
  if (soundOn_ && waveOut_->isOpen()) waveOut_->restart();
  presentDue();
  return true;
}

bool FilePlayer::seek(int64_t ms) {
  if (!isOpen() || !started_) return false;
  const int64_t length = durationMs();
  if (length > 0) ms = std::min(ms, length);
  return startPlayback(true, std::max<int64_t>(ms, 0));
}

int64_t FilePlayer::durationMs() const {
  if (!isOpen() || format_->duration == AV_NOPTS_VALUE || format_->duration <= 0) return 0;
  return format_->duration / 1000;
}

int64_t FilePlayer::positionMs() const {
  if (!isOpen() || !started_) return 0;
  const int64_t length = durationMs();
  int64_t ms;
  if (finished_)
    ms = length > 0 ? length : lastPictureMs_;
  else if (paused_)
    ms = pausedMs_;
  else if (clockStarted_)
    ms = clockMs();
  else
    ms = startMs_;
  if (length > 0) ms = std::min(ms, length);
  return std::max<int64_t>(ms, 0);
}

bool FilePlayer::startPlayback(bool seekFirst, int64_t ms) {
  stopWorker();
  // Nothing of the earlier reading is shown or played any more.
  window_->removePosted(kPictureMessage);
  window_->removePosted(kAudioMessage);
  window_->removePosted(kEndMessage);
  bool sought = true;
  if (seekFirst) {
    // In AV_TIME_BASE units over all streams: backward lands on the key frame
    // at or before the target.
    const int64_t target = (ms + originMs_) * (AV_TIME_BASE / 1000);
    sought = av_seek_frame(format_, -1, target, AVSEEK_FLAG_BACKWARD) >= 0;
    if (video_) avcodec_flush_buffers(video_.get());
    if (audio_) avcodec_flush_buffers(audio_.get());
    // Initialising again drops what the converter still held of the old place.
    if (resampler_) swr_init(resampler_.get());
  }
  {
    std::lock_guard lock(mutex_);
    stop_ = false;
    freePictures_.clear();
    readyPictures_.clear();
    freeSounds_.clear();
    readySounds_.clear();
    for (int i = 0; i < static_cast<int>(pictures_.size()); ++i) freePictures_.push(i);
    for (int i = 0; i < static_cast<int>(sounds_.size()); ++i) {
      sounds_[i].queued = false;
      freeSounds_.push(i);
    }
  }
  fillSlot_ = -1;
  framesQueued_ = 0;
  audioOriginKnown_ = false;
  lastVideoMs_ = 0;
  started_ = true;
  finished_ = false;
  ended_ = false;
  clockStarted_ = false;
  soundsQueued_ = 0;
  soundQueuedEndMs_ = 0;
  picturesShown_ = 0;
  framesPlayed_ = 0;
  latencyMs_ = 0;
  startMs_ = ms;
  pausedMs_ = ms;
  showLanding_ = paused_;
  lastPictureMs_ = ms;
  // The sound plays whatever the owner's audio switch says; without a wave
  // output, or one that does not open, the pictures play on their own. A new
  // open of the output: the done notices of the old one are not this one's.
  soundOn_ = false;
  if (audioIndex_ >= 0 && waveOut_) {
    if (waveOut_->isOpen()) {
      waveOut_->reset();
      waveOut_->close();
    }
    const audio::WaveFormat format = audio::WaveFormat::pcm(static_cast<uint16_t>(channels_),
                                                            static_cast<uint32_t>(sampleRate_), 16);
    if (waveOut_->open(format, audio::waveOutNotices(*window_)) == audio::kWaveOk) {
      soundOn_ = true;
      latencyMs_ = static_cast<int64_t>(waveOut_->latencyFrames()) * 1000 / sampleRate_;
      if (paused_) waveOut_->pause();
    }
  }
  window_->setTimer(kPresentTimerId, std::chrono::milliseconds(kPresentPeriodMs));
  worker_.start([this] { run(); });
  return sought;
}

void FilePlayer::close() {
  if (!isOpen()) return;
  stopWorker();
  window_->killTimer(kPresentTimerId);
  window_->removePosted(kPictureMessage);
  window_->removePosted(kAudioMessage);
  window_->removePosted(kEndMessage);
  if (waveOut_ && waveOut_->isOpen()) {
    // Reset hands every queued buffer back; the device reads none of them
    // afterwards, and the notices of this open are ignored when they come.
    waveOut_->pause();
    waveOut_->reset();
    waveOut_->close();
  }
  if (videoIndex_ >= 0) picture_.close();
  releaseFile();
}

void FilePlayer::stopWorker() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  slotFreed_.notify_all();
  // The worker looks at the flag after every packet and every wait.
  worker_.join();
}

void FilePlayer::releaseFile() {
  scaler_.reset();
  resampler_.reset();
  video_.reset();
  audio_.reset();
  frame_.reset();
  packet_.reset();
  if (format_ != nullptr) avformat_close_input(&format_);
  format_ = nullptr;
  videoIndex_ = audioIndex_ = -1;
  pictureSlots_ = 0;
  width_ = height_ = sampleRate_ = channels_ = 0;
  pictures_.clear();
  sounds_.clear();
  convertBuffer_.clear();
  started_ = finished_ = ended_ = soundOn_ = clockStarted_ = paused_ = showLanding_ = false;
  soundsQueued_ = 0;
}

// --- Worker thread --------------------------------------------------------------------------

void FilePlayer::run() {
  AVPacket* packet = packet_.get();
  bool stopped = false;
  while (!stopped) {
    if (av_read_frame(format_, packet) < 0) break;  // the end, or a file that breaks off
    if (packet->stream_index == videoIndex_) decodeVideo(packet);
    if (packet->stream_index == audioIndex_) decodeAudio(packet);
    av_packet_unref(packet);
    std::lock_guard lock(mutex_);
    stopped = stop_;
  }
  if (!stopped) {
    // What the decoders still hold, then the last part-filled sound buffer.
    if (videoIndex_ >= 0) decodeVideo(nullptr);
    if (audioIndex_ >= 0) {
      decodeAudio(nullptr);
      finishSound();
    }
    window_->post(kEndMessage);
  }
}

int64_t FilePlayer::toMs(int64_t timestamp, int stream) const {
  return av_rescale_q(timestamp, format_->streams[stream]->time_base, AVRational{1, 1000}) -
         originMs_;
}

int FilePlayer::waitFreePicture() {
  std::unique_lock lock(mutex_);
  waitingFor_ = &freePictures_.count;
  slotFreed_.wait(lock, [this] { return stop_ || freePictures_.count > 0; });
  waitingFor_ = nullptr;
  if (stop_) return -1;
  return freePictures_.pop();
}

int FilePlayer::waitFreeSound() {
  std::unique_lock lock(mutex_);
  waitingFor_ = &freeSounds_.count;
  slotFreed_.wait(lock, [this] { return stop_ || freeSounds_.count > 0; });
  waitingFor_ = nullptr;
  if (stop_) return -1;
  return freeSounds_.pop();
}

bool FilePlayer::workerIdle() {
  std::lock_guard lock(mutex_);
  // Waiting, and not yet given the slot it waits for (a worker that has been
  // woken but not yet scheduled is not idle).
  return (waitingFor_ != nullptr && *waitingFor_ == 0) || !worker_.running() || ended_;
}

void FilePlayer::decodeVideo(const AVPacket* packet) {
  // A packet the decoder refuses is skipped; the next key frame recovers.
  if (avcodec_send_packet(video_.get(), packet) < 0 && packet != nullptr) return;
  AVFrame* frame = frame_.get();
  while (avcodec_receive_frame(video_.get(), frame) == 0) {
    const int64_t ts = frame->best_effort_timestamp;
    int64_t ms = ts != AV_NOPTS_VALUE ? toMs(ts, videoIndex_) : lastVideoMs_;
    lastVideoMs_ = ms;
    const int slot = waitFreePicture();
    if (slot < 0) {
      av_frame_unref(frame);
      return;
    }
    Picture& p = pictures_[slot];
    scaler_.reset(sws_getCachedContext(
        scaler_.release(), frame->width, frame->height, static_cast<AVPixelFormat>(frame->format),
        width_, height_, VideoPipeline::kPictureFormat, SWS_BILINEAR, nullptr, nullptr, nullptr));
    if (scaler_) {
      uint8_t* dst[4] = {p.pixels.data(), nullptr, nullptr, nullptr};
      int dstStride[4] = {width_ * kPictureBytesPerPixel, 0, 0, 0};
      sws_scale(scaler_.get(), frame->data, frame->linesize, 0, frame->height, dst, dstStride);
    }
    p.ms = ms;
    av_frame_unref(frame);
    {
      std::lock_guard lock(mutex_);
      readyPictures_.push(slot);
    }
    window_->post(kPictureMessage);
  }
}

void FilePlayer::decodeAudio(const AVPacket* packet) {
  if (avcodec_send_packet(audio_.get(), packet) < 0 && packet != nullptr) return;
  AVFrame* frame = frame_.get();
  while (avcodec_receive_frame(audio_.get(), frame) == 0) {
    if (!audioOriginKnown_) {
      // The sound's time line starts at its first frame's time and runs on
      // by the samples played from there.
      const int64_t ts = frame->best_effort_timestamp;
      audioOriginMs_ = ts != AV_NOPTS_VALUE ? toMs(ts, audioIndex_) : 0;
      audioOriginKnown_ = true;
    }
    uint8_t* out[1] = {convertBuffer_.data()};
    const int frames =
        swr_convert(resampler_.get(), out, convertFrames_,
                    const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples);
    av_frame_unref(frame);
    if (frames > 0) {
      queueSound(convertBuffer_.data(), frames,
                 audioOriginMs_ + static_cast<int64_t>(framesQueued_) * 1000 / sampleRate_);
    }
    std::lock_guard lock(mutex_);
    if (stop_) return;
  }
}

// Copies converted sound into the sound buffers, handing each over when full.
void FilePlayer::queueSound(const uint8_t* pcm, int frames, int64_t startMs) {
  const size_t frameBytes = static_cast<size_t>(channels_) * kBytesPerSample;
  int64_t atMs = startMs;
  while (frames > 0) {
    if (fillSlot_ < 0) {
      fillSlot_ = waitFreeSound();
      if (fillSlot_ < 0) return;
      sounds_[fillSlot_].frames = 0;
      sounds_[fillSlot_].startMs = atMs;
    }
    SoundBuffer& s = sounds_[fillSlot_];
    const uint32_t capacity = static_cast<uint32_t>(s.data.size() / frameBytes);
    const uint32_t take = std::min<uint32_t>(capacity - s.frames, static_cast<uint32_t>(frames));
    std::memcpy(s.data.data() + s.frames * frameBytes, pcm, take * frameBytes);
    s.frames += take;
    pcm += take * frameBytes;
    frames -= static_cast<int>(take);
    framesQueued_ += take;
    atMs = audioOriginMs_ + static_cast<int64_t>(framesQueued_) * 1000 / sampleRate_;
    if (s.frames == capacity) finishSound();
  }
}

void FilePlayer::finishSound() {
  if (fillSlot_ < 0) return;
  if (sounds_[fillSlot_].frames == 0) {
    std::lock_guard lock(mutex_);
    freeSounds_.push(fillSlot_);
  } else {
    std::lock_guard lock(mutex_);
    readySounds_.push(fillSlot_);
  }
  fillSlot_ = -1;
  window_->post(kAudioMessage);
}

// --- Window thread --------------------------------------------------------------------------

void FilePlayer::onWindowMessage(uint32_t message, uintptr_t wParam, intptr_t lParam) {
  if (!started_) return;
  switch (message) {
    case kAudioMessage:
      writeSound();
      break;
    case kPictureMessage:
      break;
    case kEndMessage:
      ended_ = true;
      break;
    case audio::kWomDone:
      soundDone(static_cast<uintptr_t>(lParam), wParam);
      break;
    default:
      return;
  }
  presentDue();
  checkFinished();
}

void FilePlayer::onWindowTimer(int timerId) {
  if (timerId != kPresentTimerId || !started_) return;
  presentDue();
  checkFinished();
}

void FilePlayer::writeSound() {
  for (;;) {
    int slot;
    {
      std::lock_guard lock(mutex_);
      if (readySounds_.count == 0) return;
      slot = readySounds_.pop();
    }
    SoundBuffer& s = sounds_[slot];
    bool written = false;
    if (soundOn_) {
      s.header = audio::WaveBuffer{};
      s.header.data = s.data.data();
      s.header.length = s.frames * static_cast<uint32_t>(channels_) * kBytesPerSample;
      s.header.user = static_cast<uintptr_t>(slot) + 1;
      waveOut_->prepare(s.header);
      written = waveOut_->write(s.header) == audio::kWaveOk;
    }
    if (written) {
      s.queued = true;
      ++soundsQueued_;
      soundQueuedEndMs_ = s.startMs + static_cast<int64_t>(s.frames) * 1000 / sampleRate_;
    } else {
      // Sound that cannot be played is dropped; the pictures go on.
      std::lock_guard lock(mutex_);
      freeSounds_.push(slot);
      slotFreed_.notify_all();
    }
  }
}

void FilePlayer::soundDone(uintptr_t header, uintptr_t handle) {
  if (!waveOut_ || !waveOut_->isOpen() || handle != waveOut_->handle()) return;
  const auto* h = reinterpret_cast<const audio::WaveBuffer*>(header);
  int slot = -1;
  for (int i = 0; i < static_cast<int>(sounds_.size()); ++i)
    if (&sounds_[i].header == h) slot = i;
  if (slot < 0 || !sounds_[slot].queued) return;
  SoundBuffer& s = sounds_[slot];
  waveOut_->unprepare(s.header);
  s.queued = false;
  --soundsQueued_;
  framesPlayed_ += s.frames;
  if (paused_) {
    // Taken in before the pause: the clock stays where it was held.
    std::lock_guard lock(mutex_);
    freeSounds_.push(slot);
    slotFreed_.notify_all();
    return;
  }
  // The sound has got to this buffer's end, less what the device still holds.
  const int64_t heard =
      s.startMs + static_cast<int64_t>(s.frames) * 1000 / sampleRate_ - latencyMs_;
  // The clock follows the sound from here: it may step back a little when
  // the tick count ran ahead of the device, which only holds the next picture.
  // It never runs ahead of real time, though, by more than a device's drift
  // and a notice's delay could explain: a device that does not keep time
  // (ALSA's "null", a file plugin over it) takes sound as fast as it is
  // given, and the pictures would race through the file with it.
  const uint32_t tick = now();
  if (!clockStarted_) pace_.restart(heard, tick);
  const int64_t clock = std::min<int64_t>(heard, pace_.limit(tick));
  // A device that fell behind (a stall): real time is counted from here.
  if (clock < pace_.realTime(tick)) pace_.restart(clock, tick);
  anchorMs_ = clock;
  anchorTick_ = tick;
  clockStarted_ = true;
  std::lock_guard lock(mutex_);
  freeSounds_.push(slot);
  slotFreed_.notify_all();
}

int64_t FilePlayer::clockMs() const {
  if (!clockStarted_) return kNoClock;
  const uint32_t elapsed = now() - anchorTick_;
  int64_t ms = anchorMs_ + static_cast<int64_t>(elapsed);
  // While sound is queued on the device the clock does not run past it.
  if (soundOn_ && soundsQueued_ > 0) ms = std::min(ms, soundQueuedEndMs_ - latencyMs_);
  return std::max(ms, anchorMs_);
}

void FilePlayer::presentDue() {
  if (paused_) {
    // Held: only the picture a seek landed on is shown.
    if (!showLanding_) return;
    int show = -1;
    {
      std::lock_guard lock(mutex_);
      if (readyPictures_.count == 0) return;
      show = readyPictures_.pop();
    }
    showLanding_ = false;
    showPicture(show);
    pausedMs_ = lastPictureMs_;
    std::lock_guard lock(mutex_);
    freePictures_.push(show);
    slotFreed_.notify_all();
    return;
  }
  if (!clockStarted_) {
    // The clock starts with the sound's first done notice. Without sound, or
    // with none on the device while the pictures wait (a file whose sound
    // starts late or stops), it starts at the first waiting picture.
    std::lock_guard lock(mutex_);
    const bool soundWaiting = soundOn_ && (soundsQueued_ > 0 || readySounds_.count > 0);
    const bool picturesWaiting =
        readyPictures_.count > 0 && (!soundOn_ || readyPictures_.count == pictureSlots_ || ended_);
    if (soundWaiting || !picturesWaiting) return;
    anchorMs_ = pictures_[readyPictures_.front()].ms;
    anchorTick_ = now();
    clockStarted_ = true;
  }
  const int64_t clock = clockMs();
  int show = -1;
  {
    std::lock_guard lock(mutex_);
    while (readyPictures_.count > 0 && pictures_[readyPictures_.front()].ms <= clock) {
      if (show >= 0) freePictures_.push(show);  // late: a newer one is due as well
      show = readyPictures_.pop();
    }
  }
  if (show < 0) return;
  showPicture(show);
  std::lock_guard lock(mutex_);
  freePictures_.push(show);
  slotFreed_.notify_all();
}

void FilePlayer::showPicture(int slot) {
  const Picture& p = pictures_[slot];
  int stride = 0;
  uint8_t* pixels = picture_.pictureBuffer(stride);
  if (pixels != nullptr) {
    const size_t row = static_cast<size_t>(width_) * kPictureBytesPerPixel;
    for (int y = 0; y < height_; ++y)
      std::memcpy(pixels + static_cast<size_t>(y) * stride, p.pixels.data() + y * row, row);
    picture_.present();
  }
  ++picturesShown_;
  lastPictureMs_ = p.ms;
}

// Played once: when everything has been read, shown and heard, the playback
// stops on its last picture and the wave output is closed.
void FilePlayer::checkFinished() {
  if (finished_ || !ended_ || soundsQueued_ > 0) return;
  {
    std::lock_guard lock(mutex_);
    if (readyPictures_.count > 0 || readySounds_.count > 0) return;
  }
  finished_ = true;
  window_->killTimer(kPresentTimerId);
  if (waveOut_ && waveOut_->isOpen()) waveOut_->close();
  worker_.join();  // it has posted its end and returned
}

}  // namespace stationhub::media
