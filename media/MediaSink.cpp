#include "media/MediaSink.h"

#include <cstring>

namespace stationhub::media {

MediaSink::MediaSink(MediaOwner& owner, platform::EventLoop& loop)
    : owner_(owner), window_(loop.createWindow(*this)) {}

MediaSink::~MediaSink() {
  Close();
  // A wave output destroyed while open would stop at once; Close has closed it.
  waveOut_.reset();
}

bool MediaSink::setWaveOut(std::unique_ptr<audio::WaveOut> waveOut) {
  if (open_) return false;
  waveOut_ = std::move(waveOut);
  return true;
}

int MediaSink::Open(const char* source) {
  if (open_) return 1;
  if (source != nullptr && source[0] != '\0') return OpenPlayback(source);
  if (!savedFileName_.empty() && !recording_.create(savedFileName_)) return 3;
  // Buffers that a closed output still holds because its notices never came
  // back are free in fact: a closed output reads none of them any more. A
  // late notice of that output is then ignored (OnWaveDone checks the holder).
  freeUnheldBuffers();
  open_ = true;
  mode_ = kLiveMode;
  window_->setTimer(kFlushTimerId, kFlushPeriod);
  return 0;
}

int MediaSink::Close() {
  if (!open_) return 1;
  window_->killTimer(kFlushTimerId);
  if (mode_ == kLiveMode) {
    CloseVideo();
    CloseAudio();
  } else if (playbackWindow_ != nullptr) {
    // The close request ends the playback and hides the window.
    if (owner_.windowExists()) playbackWindow_->close();
    playbackWindow_ = nullptr;
  }
  recording_.release();
  // The control repaints itself (black) where the picture was.
  if (owner_.windowExists()) owner_.invalidateWindow();
  audioFormatKnown_ = false;
  videoFormatKnown_ = false;
  open_ = false;
  return 0;
}

// File playback mode: the owner's playback window opens the file and plays
// it; the sink records nothing (the saved file name is emptied) and takes no
// headers or frames until Close.
//
// A playback window whose file could not be opened or played is closed again
// at once and the sink stays closed: nothing is left covering the control (it
// stays black and its clicks reach it), and the next Open starts afresh.
int MediaSink::OpenPlayback(const char* file) {
  savedFileName_.clear();
  PlaybackWindow* window = owner_.windowExists() ? owner_.playbackWindow() : nullptr;
  if (window == nullptr) return 2;
  if (window->open(file) != 0 || window->play() != 0) {
    window->close();
    return 2;
  }
  // The window gets the owner's size now and keeps it.
  int width = 0, height = 0;
  owner_.windowClientSize(width, height);
  window->setPosition(0, 0, width, height);
  playbackWindow_ = window;
  mode_ = kFilePlaybackMode;
  open_ = true;
  return 0;
}

int MediaSink::PutHeader(bool video, const uint8_t* data, uint32_t size) {
  return video ? OpenVideo(data, size) : OpenAudio(data, size);
}

int MediaSink::PutData(bool video, uint32_t frameNumber, uint8_t keyFlag, const uint8_t* data,
                       uint32_t size) {
  return video ? WriteVideo(frameNumber, keyFlag, data, size)
               : WriteAudio(frameNumber, keyFlag, data, size);
}

// --- Recording -------------------------------------------------------------------------------

void MediaSink::SetSavedFileName(const std::string& name) {
  if (!open_) {
    savedFileName_ = name;
    return;
  }
  // The file written so far is complete and closed here.
  recording_.release();
  savedFileName_ = name;
  if (name.empty()) return;
  // No recording when the file cannot be created; picture and sound go on.
  if (!recording_.create(name)) return;
  // The next frames go to the new file at once: its streams come from the
  // formats already known, not from headers that will not come again.
  if (videoFormatKnown_)
    recording_.createVideoStream(videoFormat_, recording::kVideoFormatSize, frameRateDivisor_);
  if (audioFormatKnown_ && recording_.createAudioStream(audioFormat_, recording::kAudioFormatSize))
    audioStarted_ = true;  // also when its output could not be opened: the sound is recorded
}

// --- Video -----------------------------------------------------------------------------------

int MediaSink::OpenVideo(const uint8_t* data, uint32_t size) {
  if (!open_) return 1;
  if (mode_ != kLiveMode) return 2;
  link::VideoHeader header;
  if (!link::parseVideoHeader(data, size, header)) return 3;
  if (videoStarted_ && header.width == videoHeaderInForce_.width &&
      header.height == videoHeaderInForce_.height &&
      header.frameRateDivisor == videoHeaderInForce_.frameRateDivisor)
    return 0;
  frameRateDivisor_ = header.frameRateDivisor;
  CloseVideo();
  recording::buildVideoFormat(videoFormat_, header.width, header.height);
  videoFormatKnown_ = true;
  if (recording() &&
      !recording_.createVideoStream(videoFormat_, recording::kVideoFormatSize, frameRateDivisor_))
    return 5;
  if (pipeline_.Build(header.width, header.height, owner_) != 0) return 4;
  videoStarted_ = true;
  videoHeaderInForce_ = header;
  return 0;
}

int MediaSink::WriteVideo(uint32_t frameNumber, uint8_t keyFlag, const uint8_t* data,
                          uint32_t size) {
  if (!videoStarted_) return 1;
  const int result =
      recording_.writeVideo(data, size, keyFlag != 0, frameNumber, window_->tickCount()) ? 0 : 2;
  if (!owner_.windowVisible()) return result;
  try {
    if (pipeline_.Push(data, size) != 0) return 3;
  } catch (...) {
    return 3;
  }
  return result;
}

void MediaSink::CloseVideo() {
  pipeline_.Teardown();
  recording_.releaseVideoStream();
  videoStarted_ = false;
}

// --- Audio -----------------------------------------------------------------------------------

int MediaSink::OpenAudio(const uint8_t* data, uint32_t size) {
  if (!open_) return 1;
  if (mode_ != kLiveMode) return 2;
  link::AudioHeader header;
  if (!link::parseAudioHeader(data, size, header)) return 3;
  // The playback switch takes effect at the next header, equal or not.
  // An output that could not be opened is tried again at every header.
  const bool playingAsAsked = !audioPlaybackEnabled_ || (waveOut_ && waveOut_->isOpen());
  if (audioStarted_ && header.sampleRate == audioHeaderInForce_.sampleRate &&
      header.bitRate == audioHeaderInForce_.bitRate &&
      audioPlaybackEnabled_ == audioPlaybackInForce_ && playingAsAsked)
    return 0;
  const int32_t sampleRate = static_cast<int32_t>(header.sampleRate);
  const int32_t bytesPerSecond = static_cast<int32_t>(header.bitRate) / 8;
  const int channels = bytesPerSecond * 1.3 > static_cast<double>(sampleRate) ? 2 : 1;
  // 64-bit so that a hostile sample rate cannot overflow the range test.
  const int64_t range = static_cast<int64_t>(channels) * sampleRate / 40;
  // Out of range: nothing has changed, an output already playing goes on.
  if (range > 10000 || range < 200) return 6;
  CloseAudio();
  recording::buildAudioFormat(audioFormat_, channels, static_cast<uint32_t>(sampleRate));
  audioSampleRate_ = sampleRate;
  audioChannels_ = channels;
  audioFormatKnown_ = true;
  bool playing = true;
  if (audioPlaybackEnabled_) {
    // Without a wave output the machine has no sound device to play on.
    int opened = audio::kWaveBadDevice;
    if (waveOut_) {
      const audio::WaveFormat format = audio::WaveFormat::imaAdpcm(
          static_cast<uint16_t>(channels), static_cast<uint32_t>(sampleRate), kAudioBlockAlign);
      opened = waveOut_->open(format, audio::waveOutNotices(*window_));
    }
    if (opened != audio::kWaveOk) {
      if (waveOutFailed_) waveOutFailed_(opened);
      playing = false;
    }
  }
  // The format stays known after a failure to play: a file started later gets
  // its audio stream. Recording the sound never depends on playing it: a sink
  // that records starts its audio stream all the same, and the frames are
  // recorded only; one that does not record leaves audio unstarted (frames
  // return 1).
  if (!playing && !recording()) return 6;
  // A wave output opened above stays open, idle, until the next CloseAudio.
  if (recording() && !recording_.createAudioStream(audioFormat_, recording::kAudioFormatSize))
    return 5;
  audioStarted_ = true;
  audioHeaderInForce_ = header;
  audioPlaybackInForce_ = audioPlaybackEnabled_;
  return playing ? 0 : 6;
}

int MediaSink::WriteAudio(uint32_t frameNumber, uint8_t, const uint8_t* data, uint32_t size) {
  if (!audioStarted_) return 1;
  if (size > kMaxAudioFrame) return 4;
  const int result = recording_.writeAudio(data, size, frameNumber, window_->tickCount()) ? 0 : 2;
  // Without a wave output (playback disabled) the frame is only recorded.
  if (!waveOut_ || !waveOut_->isOpen()) return result;
  SoundBufferPool::Buffer* buffer = pool_.take(waveOut_->handle());
  if (buffer == nullptr) return 5;
  SoundBufferPool::Buffer& b = *buffer;
  std::memcpy(b.data, data, size);
  b.length = size;
  b.header = audio::WaveBuffer{};
  b.header.data = b.data;
  b.header.length = size;
  b.header.user = reinterpret_cast<uintptr_t>(&b);
  waveOut_->prepare(b.header);
  // A buffer the output refused stays off the free list until that output is
  // closed (OnWaveClose): its holder is the output.
  if (waveOut_->write(b.header) != audio::kWaveOk) return 3;
  return result;
}

int MediaSink::CloseAudio() {
  if (waveOut_ && waveOut_->isOpen()) {
    // Reset hands every queued buffer back as done; their notices, and the
    // closed notice, reach the window after this returns.
    waveOut_->pause();
    waveOut_->reset();
    waveOut_->close();
  }
  recording_.releaseAudioStream();
  audioStarted_ = false;
  return 1;
}

void MediaSink::onWindowMessage(uint32_t message, uintptr_t wParam, intptr_t lParam) {
  if (message == audio::kWomDone) OnWaveDone(static_cast<uintptr_t>(lParam), wParam);
  if (message == audio::kWomClose) OnWaveClose(wParam);
}

void MediaSink::onWindowTimer(int timerId) {
  if (timerId == kFlushTimerId) FlushRecording();
}

void MediaSink::freeUnheldBuffers() {
  pool_.freeAllBut(waveOut_ && waveOut_->isOpen() ? waveOut_->handle() : 0);
}

// A done notice returns its buffer to the end of the free list, once: only
// when the buffer is still held by the output that posted the notice. A
// header that is not one of ours is ignored.
int MediaSink::OnWaveDone(uintptr_t waveHeader, uintptr_t outputHandle) {
  pool_.giveBack(waveHeader, outputHandle, waveOut_.get());
  return 0;
}

// The closed notice rebuilds the free list in address order from every
// buffer that no open output holds: those already free and those still held
// by outputs that are closed (a closed output reads none of its buffers; a
// buffer it refused never got a done notice). The closed notice of an output
// replaced at a new audio header can arrive after frames have been queued on
// the new one: those buffers are held by the open output and stay off the
// list until it reports them done. Each buffer records the handle of the
// output it was written to, which is what tells the two apart.
int MediaSink::OnWaveClose(uintptr_t) {
  freeUnheldBuffers();
  return 0;
}

}  // namespace stationhub::media
