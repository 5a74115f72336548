#include "media/SinkRecording.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "media/RecordingStreams.h"
#include "platform/ByteOrder.h"

namespace stationhub::media {

namespace {

// An IMA ADPCM block of zeros decodes to silence: predictor 0, step index 0,
// and every code 0 adds nothing at the smallest step.
constexpr uint8_t kSilentBlock[recording::kImaAdpcmBlockAlign] = {};

// Milliseconds one sample of the stream lasts (a video frame, an audio block).
double unitMs(const AviStreamHeader& h) {
  return h.rate > 0 ? 1000.0 * h.scale / h.rate : 0.0;
}

// The writer must mark as dropped frames the longest gap a step fills: at
// most 29.97 frames a second (a divisor of 1) for GapTracker::kMaxLostTime.
static_assert(AviWriter::kMaxGapFill >= GapTracker::kMaxLostTime.count() * 2997 / 100000 + 1);

}  // namespace

// Whether it worked is not looked at (opening the new file then decides). Two
// cases are left alone, where deleting would lose data on this system, which
// lets a file be deleted while it is written: a file another recording holds
// (its writer's lock is taken), whose writer would go on into a file nobody
// can reach; and anything that is not a regular file or a symbolic link (a
// device, a FIFO), which the writer refuses anyway. A symbolic link itself is
// deleted, not its target.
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

bool SinkRecording::create(const std::string& name) {
  removeOldRecording(name);
  std::lock_guard lock(lock_);
  keyFrameSeen_ = false;
  skippingVideo_ = false;
  // Nothing to set up before the first file: the writer is ours.
  return writer_.Open(name);
}

// The divisor goes into the stream's scale (divisor x 100). A divisor of 0
// is recorded as 1 (recording::videoStreamHeader): a stream of scale 0 has
// no frame rate, and no reader could time it.
bool SinkRecording::createVideoStream(const uint8_t* format, uint32_t formatSize, int divisor) {
  std::lock_guard lock(lock_);
  const AviStreamHeader header = recording::videoStreamHeader(format, divisor);
  const int stream = writer_.CreateStream(header);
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
  videoGaps_.start(unitMs(header));
  return true;
}

// The format block is the 20-byte IMA ADPCM format and 30 bytes that belong
// to no field; those are zero.
bool SinkRecording::createAudioStream(const uint8_t* format, uint32_t formatSize) {
  std::lock_guard lock(lock_);
  const AviStreamHeader header = recording::audioStreamHeader(format);
  const int stream = writer_.CreateStream(header);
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
  audioGaps_.start(unitMs(header));
  return true;
}

void SinkRecording::releaseVideoLocked() {
  if (videoStream_ < 0) return;
  writer_.ReleaseStream(videoStream_);
  videoStream_ = -1;
}

void SinkRecording::releaseAudioLocked() {
  if (audioStream_ < 0) return;
  writer_.ReleaseStream(audioStream_);
  audioStream_ = -1;
}

void SinkRecording::releaseVideoStream() {
  std::lock_guard lock(lock_);
  releaseVideoLocked();
}

void SinkRecording::releaseAudioStream() {
  std::lock_guard lock(lock_);
  releaseAudioLocked();
}

void SinkRecording::release() {
  std::lock_guard lock(lock_);
  releaseVideoLocked();
  releaseAudioLocked();
  if (writer_.isOpen()) writer_.Close();
}

// The position advances whatever the result: a failed frame leaves a gap
// that readers take as a dropped frame, and the timing holds. Frames lost
// before this one move its position on the same way: the writer marks the
// positions in between as dropped frames.
bool SinkRecording::writeVideo(const uint8_t* data, uint32_t size, bool key, uint32_t frameNumber,
                               uint32_t nowMs) {
  std::lock_guard lock(lock_);
  if (videoStream_ < 0) return true;
  // A file starts at a key frame: the frames before it cannot be decoded
  // (players start such a file with errors and no picture). They are
  // skipped, counted, and take no place in the file.
  if (!keyFrameSeen_) {
    if (!key) {
      ++videoFramesSkipped_;
      skippingVideo_ = true;
      return true;
    }
    keyFrameSeen_ = true;
    skippingVideo_ = false;
  }
  videoFrameIndex_ += videoGaps_.lostBefore(frameNumber, nowMs);
  const bool written =
      writer_.Write(videoStream_, videoFrameIndex_, 1, data, size, key ? AviWriter::kKeyFrame : 0);
  ++videoFrameIndex_;
  ++(written ? counts_.videoWritten : counts_.videoFailed);
  return written;
}

bool SinkRecording::writeAudio(const uint8_t* data, uint32_t size, uint32_t frameNumber,
                               uint32_t nowMs) {
  std::lock_guard lock(lock_);
  if (audioStream_ < 0) return true;
  // The sound of skipped frames goes with them, so that picture and sound
  // start together. (Sound with no picture at all is recorded.)
  // The tracker still follows their numbers: sound left out on purpose is not lost.
  if (skippingVideo_) {
    audioGaps_.lostBefore(frameNumber, nowMs);
    return true;
  }
  const int32_t samples = audioBlockAlign_ > 0 ? static_cast<int32_t>(size) / audioBlockAlign_ : 0;
  // Lost sound becomes silence, a block at a time from one fixed block (the
  // writer closes up a gap in a stream of fixed sample size). A block of
  // another size than ours would not be silence: its place is closed up.
  const int32_t lost = audioGaps_.lostBefore(frameNumber, nowMs, samples);
  for (int32_t i = 0; i < lost; ++i) {
    if (audioBlockAlign_ == static_cast<int32_t>(sizeof kSilentBlock))
      writer_.Write(audioStream_, audioSampleIndex_, 1, kSilentBlock, sizeof kSilentBlock, 0);
    ++audioSampleIndex_;
  }
  int32_t samplesWritten = 0, bytesWritten = 0;
  const bool written = writer_.Write(audioStream_, audioSampleIndex_, samples, data, size, 0,
                                     &samplesWritten, &bytesWritten);
  audioSampleIndex_ += samples;
  if (written)
    counts_.audioWritten += static_cast<uint64_t>(samplesWritten);
  else
    counts_.audioFailed += static_cast<uint64_t>(samples);
  return written;
}

void SinkRecording::flush() {
  std::lock_guard lock(lock_);
  if (writer_.isOpen()) writer_.FlushIfDue();
}

}  // namespace stationhub::media
