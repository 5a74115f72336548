#include "media/MediaSink.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "platform/ByteOrder.h"

namespace stationhub::media {
namespace {

// Deletes the file that a new recording replaces; whether it worked is not
// looked at (opening the new file then decides). Two cases are left alone,
// where deleting would lose data on this system, which lets a file be deleted
// while it is written: a file another recording holds (its writer's lock is
// taken), whose writer would go on into a file nobody can reach; and anything
// that is not a regular file or a symbolic link (a device, a FIFO), which the
// writer refuses anyway. A symbolic link itself is deleted, not its target.
void removeOldRecording(const std::string& name) {
  struct stat st {};
  if (::lstat(name.c_str(), &st) != 0) return;
  if (S_ISLNK(st.st_mode)) {
    ::unlink(name.c_str());
    return;
  }
  if (!S_ISREG(st.st_mode)) return;
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) return;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) ::unlink(name.c_str());
  ::close(fd);
}

}  // namespace

MediaSink::MediaSink(MediaOwner& owner)
    : owner_(owner), buffers_(new PlaybackBuffer[kPlaybackBuffers]) {
  for (int i = 0; i < kPlaybackBuffers; ++i) freeList_[i] = i;
  freeCount_ = kPlaybackBuffers;
}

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
  if (!savedFileName_.empty() && !createRecording(savedFileName_)) return 3;
  {
    // Buffers that a closed output still holds because its notices never came
    // back (a window that was replaced drops what was queued for it) are free
    // in fact: a closed output reads none of them any more. A late notice of
    // that output is then ignored (OnWaveDone checks the holder).
    std::lock_guard lock(poolLock_);
    const uintptr_t current = waveOut_ && waveOut_->isOpen() ? waveOut_->handle() : 0;
    freeCount_ = 0;
    for (int i = 0; i < kPlaybackBuffers; ++i) {
      PlaybackBuffer& b = buffers_[i];
      if (b.holder != 0 && b.holder == current) continue;
      b.holder = 0;
      freeList_[freeCount_++] = i;
    }
  }
  open_ = true;
  mode_ = kLiveMode;
  return 0;
}

int MediaSink::Close() {
  if (!open_) return 1;
  if (mode_ == kLiveMode) {
    CloseVideo();
    CloseAudio();
  } else if (playbackWindow_ != nullptr) {
    // The close request ends the playback and hides the window.
    if (owner_.windowExists()) playbackWindow_->close();
    playbackWindow_ = nullptr;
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
  {
    // The file written so far is complete and closed here.
    std::lock_guard lock(aviLock_);
    releaseVideoStream();
    releaseAudioStream();
    releaseRecording();
  }
  savedFileName_ = name;
  if (name.empty()) return;
  // No recording when the file cannot be created; picture and sound go on.
  if (!createRecording(name)) return;
  // The next frames go to the new file at once: its streams come from the
  // formats already known, not from headers that will not come again.
  std::lock_guard lock(aviLock_);
  if (videoFormatKnown_)
    CreateVideoStream(videoFormat_, recording::kVideoFormatSize, frameRateDivisor_);
  if (audioFormatKnown_) CreateAudioStream(audioFormat_, recording::kAudioFormatSize);
}

bool MediaSink::createRecording(const std::string& name) {
  removeOldRecording(name);
  std::lock_guard lock(aviLock_);
  // Nothing to set up before the first file: the writer is ours.
  return writer_.Open(name);
}

// The divisor goes into the stream's scale (divisor x 100). A divisor of 0
// is recorded as 1 (recording::videoStreamHeader): a stream of scale 0 has
// no frame rate, and no reader could time it.
bool MediaSink::CreateVideoStream(const uint8_t* format, uint32_t formatSize, int divisor) {
  const int stream = writer_.CreateStream(recording::videoStreamHeader(format, divisor));
  if (stream < 0) {
    videoStream_ = -1;
    return false;
  }
  if (!writer_.SetFormat(stream, format, formatSize)) {
    writer_.ReleaseStream(stream);
    videoStream_ = -1;
    return false;
  }
  videoStream_ = stream;
  videoFrameIndex_ = 0;
  return true;
}

// The format block is the 20-byte IMA ADPCM format and 30 bytes that belong
// to no field; those are zero.
bool MediaSink::CreateAudioStream(const uint8_t* format, uint32_t formatSize) {
  const int stream = writer_.CreateStream(recording::audioStreamHeader(format));
  if (stream < 0) {
    audioStream_ = -1;
    return false;
  }
  if (!writer_.SetFormat(stream, format, formatSize)) {
    writer_.ReleaseStream(stream);
    audioStream_ = -1;
    return false;
  }
  audioStream_ = stream;
  audioSampleIndex_ = 0;
  audioBlockAlign_ = platform::readLe16(format + 12);
  return true;
}

void MediaSink::releaseVideoStream() {
  if (videoStream_ < 0) return;
  writer_.ReleaseStream(videoStream_);
  videoStream_ = -1;
}

void MediaSink::releaseAudioStream() {
  if (audioStream_ < 0) return;
  writer_.ReleaseStream(audioStream_);
  audioStream_ = -1;
}

// Releasing the file completes it: indexes and the final header.
void MediaSink::releaseRecording() {
  releaseVideoStream();
  releaseAudioStream();
  if (writer_.isOpen()) writer_.Close();
}

void MediaSink::FlushRecording() {
  std::lock_guard lock(aviLock_);
  if (writer_.isOpen()) writer_.FlushIfDue();
}

// --- Video -----------------------------------------------------------------------------------

int MediaSink::OpenVideo(const uint8_t* data, uint32_t size) {
  if (!open_) return 1;
  if (mode_ != kLiveMode) return 2;
  link::VideoHeader header;
  if (!link::parseVideoHeader(data, size, header)) return 3;
  frameRateDivisor_ = header.frameRateDivisor;
  CloseVideo();
  recording::buildVideoFormat(videoFormat_, header.width, header.height);
  videoFormatKnown_ = true;
  if (recording()) {
    std::lock_guard lock(aviLock_);
    if (!CreateVideoStream(videoFormat_, recording::kVideoFormatSize, frameRateDivisor_)) return 5;
  }
  if (pipeline_.Build(header.width, header.height, owner_) != 0) return 4;
  videoStarted_ = true;
  return 0;
}

int MediaSink::WriteVideo(uint32_t, uint8_t keyFlag, const uint8_t* data, uint32_t size) {
  if (!videoStarted_) return 1;
  int result = 0;
  if (videoStream_ >= 0) {
    std::lock_guard lock(aviLock_);
    const bool written = writer_.Write(videoStream_, videoFrameIndex_, 1, data, size,
                                       keyFlag != 0 ? AviWriter::kKeyFrame : 0);
    // The position advances whatever the result: a failed frame leaves a gap
    // that readers take as a dropped frame, and the timing holds.
    ++videoFrameIndex_;
    if (!written) result = 2;
  }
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

// --- Audio -----------------------------------------------------------------------------------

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
  // Out of range: nothing has changed, an output already playing goes on.
  if (range > 10000 || range < 200) return 6;
  CloseAudio();
  recording::buildAudioFormat(audioFormat_, channels, static_cast<uint32_t>(sampleRate));
  audioSampleRate_ = sampleRate;
  audioChannels_ = channels;
  audioFormatKnown_ = true;
  if (audioPlaybackEnabled_) {
    // The format stays known after a failure here: a file started later gets
    // its audio stream. Audio is not started, so frames return 1.
    // Without a wave output the machine has no sound device to play on.
    int opened = audio::kWaveBadDevice;
    if (waveOut_) {
      const audio::WaveFormat format = audio::WaveFormat::imaAdpcm(
          static_cast<uint16_t>(channels), static_cast<uint32_t>(sampleRate), kAudioBlockAlign);
      opened =
          waveOut_->open(format, noticeWindow_ != nullptr ? audio::waveOutNotices(*noticeWindow_)
                                                          : audio::WaveNotices{});
    }
    if (opened != audio::kWaveOk) {
      if (waveOutFailed_) waveOutFailed_(opened);
      return 6;
    }
  }
  if (recording()) {
    // A wave output opened above stays open, idle, until the next CloseAudio.
    std::lock_guard lock(aviLock_);
    if (!CreateAudioStream(audioFormat_, recording::kAudioFormatSize)) return 5;
  }
  audioStarted_ = true;
  return 0;
}

int MediaSink::WriteAudio(uint32_t, uint8_t, const uint8_t* data, uint32_t size) {
  if (!audioStarted_) return 1;
  if (size > kMaxAudioFrame) return 4;
  int result = 0;
  if (audioStream_ >= 0) {
    std::lock_guard lock(aviLock_);
    const int32_t samples =
        audioBlockAlign_ > 0 ? static_cast<int32_t>(size) / audioBlockAlign_ : 0;
    int32_t samplesWritten = 0, bytesWritten = 0;
    const bool written = writer_.Write(audioStream_, audioSampleIndex_, samples, data, size, 0,
                                       &samplesWritten, &bytesWritten);
    audioSampleIndex_ += samples;
    if (!written) result = 2;
  }
  // Without a wave output (playback disabled) the frame is only recorded.
  if (!waveOut_ || !waveOut_->isOpen()) return result;
  const int index = takeFreeBuffer();
  if (index < 0) return 5;
  PlaybackBuffer& b = buffers_[index];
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
  {
    std::lock_guard lock(aviLock_);
    releaseAudioStream();
  }
  audioStarted_ = false;
  return 1;
}

int MediaSink::takeFreeBuffer() {
  std::lock_guard lock(poolLock_);
  if (freeCount_ == 0) return -1;
  const int index = freeList_[0];
  for (int i = 1; i < freeCount_; ++i) freeList_[i - 1] = freeList_[i];
  --freeCount_;
  buffers_[index].holder = waveOut_->handle();
  return index;
}

int MediaSink::bufferIndex(uintptr_t waveHeader) const {
  for (int i = 0; i < kPlaybackBuffers; ++i)
    if (reinterpret_cast<uintptr_t>(&buffers_[i].header) == waveHeader) return i;
  return -1;
}

int MediaSink::freeBuffers() const {
  std::lock_guard lock(poolLock_);
  return freeCount_;
}

// A done notice returns its buffer to the end of the free list, once: only
// when the buffer is still held by the output that posted the notice. A
// header that is not one of ours is ignored.
int MediaSink::OnWaveDone(uintptr_t waveHeader, uintptr_t outputHandle) {
  const int index = bufferIndex(waveHeader);
  if (index < 0) return 0;
  PlaybackBuffer& b = buffers_[index];
  std::lock_guard lock(poolLock_);
  if (b.holder == 0 || b.holder != outputHandle) return 0;
  if (waveOut_) waveOut_->unprepare(b.header);
  if (b.header.user == 0) return 0;
  b.holder = 0;
  freeList_[freeCount_++] = index;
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
  std::lock_guard lock(poolLock_);
  const uintptr_t current = waveOut_ && waveOut_->isOpen() ? waveOut_->handle() : 0;
  freeCount_ = 0;
  for (int i = 0; i < kPlaybackBuffers; ++i) {
    PlaybackBuffer& b = buffers_[i];
    if (b.holder != 0 && b.holder == current) continue;
    b.holder = 0;
    freeList_[freeCount_++] = i;
  }
  return 0;
}

}  // namespace stationhub::media
