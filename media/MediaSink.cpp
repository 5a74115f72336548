#include "media/MediaSink.h"

namespace stationhub::media {

MediaSink::MediaSink(MediaOwner& owner) : owner_(owner) {}

MediaSink::~MediaSink() {
  Close();
}

int MediaSink::Open(const char* source) {
  if (open_) return 1;
  if (source != nullptr && source[0] != '\0') {
    // File playback mode has no playback window on this side yet.
    savedFileName_.clear();
    return 2;
  }
  if (!savedFileName_.empty() && !createRecording()) return 3;
  open_ = true;
  mode_ = kLiveMode;
  return 0;
}

int MediaSink::Close() {
  if (!open_) return 1;
  if (mode_ == kLiveMode) {
    CloseVideo();
    CloseAudio();
  }
  {
    std::lock_guard lock(aviLock_);
    releaseRecording();
  }
  // The control repaints itself (black) where the picture was.
  if (owner_.windowExists()) owner_.invalidateWindow();
  audioFormatKnown_ = false;
  videoFormatKnown_ = false;
  open_ = false;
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

void MediaSink::SetSavedFileName(const std::string& name) {
  if (!open_) {
    savedFileName_ = name;
    return;
  }
  {
    std::lock_guard lock(aviLock_);
    releaseVideoStream();
    releaseRecording();
  }
  savedFileName_ = name;
  if (name.empty()) return;
  createRecording();
}

int MediaSink::OpenVideo(const uint8_t* data, uint32_t size) {
  if (!open_) return 1;
  if (mode_ != kLiveMode) return 2;
  link::VideoHeader header;
  if (!link::parseVideoHeader(data, size, header)) return 3;
  const int width = header.width;
  const int height = header.height;
  frameRateDivisor_ = header.frameRateDivisor;
  CloseVideo();
  videoWidth_ = width;
  videoHeight_ = height;
  videoFormatKnown_ = true;
  if (recording()) {
    std::lock_guard lock(aviLock_);
    if (!addVideoStream()) return 5;
  }
  if (pipeline_.Build(width, height, owner_) != 0) return 4;
  videoStarted_ = true;
  return 0;
}

int MediaSink::WriteVideo(uint32_t, uint8_t keyFlag, const uint8_t* data, uint32_t size) {
  if (!videoStarted_) return 1;
  int result = 0;
  if (recording() && !writeVideoToFile(keyFlag, data, size)) result = 2;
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
  {
    std::lock_guard lock(aviLock_);
    releaseVideoStream();
  }
  videoStarted_ = false;
}

int MediaSink::OpenAudio(const uint8_t* data, uint32_t size) {
  if (!open_) return 1;
  if (mode_ != kLiveMode) return 2;
  link::AudioHeader header;
  if (!link::parseAudioHeader(data, size, header)) return 3;
  const int32_t sampleRate = static_cast<int32_t>(header.sampleRate);
  const int32_t bytesPerSecond = static_cast<int32_t>(header.bitRate) / 8;
  const int channels = bytesPerSecond * 1.3 > static_cast<double>(sampleRate) ? 2 : 1;
  // 64-bit so that a hostile sample rate cannot overflow the range test.
  const int64_t range = static_cast<int64_t>(channels) * sampleRate / 40;
  if (range > 10000 || range < 200) return 6;
  CloseAudio();
  audioSampleRate_ = sampleRate;
  audioChannels_ = channels;
  audioFormatKnown_ = true;
  if (audioPlaybackEnabled_ && !openWaveOutput()) return 6;
  // (A recording adds its audio stream here.)
  audioStarted_ = true;
  return 0;
}

int MediaSink::WriteAudio(uint32_t, uint8_t, const uint8_t*, uint32_t size) {
  if (!audioStarted_) return 1;
  if (size > kMaxAudioFrame) return 4;
  // Without a wave output (playback disabled) the frame is taken and dropped.
  return 0;
}

void MediaSink::CloseAudio() {
  closeWaveOutput();
  audioStarted_ = false;
}

bool MediaSink::createRecording() {
  // Recording to a file is not available yet: no file is created.
  return false;
}

bool MediaSink::writeVideoToFile(uint8_t, const uint8_t*, uint32_t) {
  return false;
}

}  // namespace stationhub::media
