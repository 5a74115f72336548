#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "media/AviWriter.h"
#include "media/GapTracker.h"

namespace stationhub::media {

// The sink's recording: one AVI file at a time with at most a video and an
// audio stream, and their positions (the video frame index and the audio
// sample index) in the file. The writer can take a stream after frames of
// another were written, so a stream is added whenever its header comes. A
// file starts at its first video key frame.
//
// Lost time. Each stream keeps to real time (see GapTracker): frames lost
// before a frame, by its frame number or, after a silence, by the window
// thread's clock, take their places in the stream first. In the video they
// are empty index entries, which players take as dropped frames (the last
// picture stays); in the sound they are silent blocks. So a picture track
// that loses frames, or a recording that sees its relay restart, keeps
// picture and sound in step over the time it lasted.
//
// Every change of the file's handles and every write is taken under one lock.
// Everything runs on the window thread today; the lock keeps the file's calls
// from overlapping should an owner ever call from another thread.
class SinkRecording {
 public:
  SinkRecording() = default;
  SinkRecording(const SinkRecording&) = delete;
  SinkRecording& operator=(const SinkRecording&) = delete;

  // Deletes the file that the new one replaces (see removeOldRecording) and
  // opens the named file; false when it cannot be opened.
  bool create(const std::string& name);
  // Adds a stream with its format; false (and no stream) when the writer
  // refuses either. A video divisor of 0 is recorded as 1.
  bool createVideoStream(const uint8_t* format, uint32_t formatSize, int divisor);
  bool createAudioStream(const uint8_t* format, uint32_t formatSize);
  void releaseVideoStream();
  void releaseAudioStream();
  // Releasing the file completes it: both streams, indexes and the final header.
  void release();

  // One frame at the stream's next position, after the frames lost before it
  // (the frame's number and the window thread's tick count `nowMs` tell how
  // many); the position advances whatever the result. False only when the
  // stream exists and the write failed.
  bool writeVideo(const uint8_t* data, uint32_t size, bool key, uint32_t frameNumber,
                  uint32_t nowMs);
  bool writeAudio(const uint8_t* data, uint32_t size, uint32_t frameNumber, uint32_t nowMs);
  // Brings the file up to date unless the frames did so less than a second ago.
  void flush();

  void setClock(AviWriter::ClockFunction clock) { writer_.setClock(clock); }
  bool isOpen() const { return writer_.isOpen(); }
  bool hasVideoStream() const { return videoStream_ >= 0; }
  bool hasAudioStream() const { return audioStream_ >= 0; }
  int32_t videoFrameIndex() const { return videoFrameIndex_; }
  // Video frames before the first key frame of a file, not written.
  uint64_t videoFramesSkipped() const { return videoFramesSkipped_; }
  int32_t audioSampleIndex() const { return audioSampleIndex_; }

  // What the files took and refused since the recording was made, over every
  // file: video frames and audio blocks written, and those whose write failed.
  // Frames skipped before a file's first key frame are in neither.
  struct Counts {
    uint64_t videoWritten = 0;
    uint64_t videoFailed = 0;
    uint64_t audioWritten = 0;
    uint64_t audioFailed = 0;
  };
  const Counts& counts() const { return counts_; }
  // Why the current file (or the last one tried) could not be written or
  // created: the error of its first failed write, 0 for none.
  int writeError() const { return writer_.writeError(); }

 private:
  void releaseVideoLocked();
  void releaseAudioLocked();

  std::mutex lock_;
  AviWriter writer_;
  int videoStream_ = -1;
  int audioStream_ = -1;
  int32_t videoFrameIndex_ = 0;
  int32_t audioSampleIndex_ = 0;
  int32_t audioBlockAlign_ = 0;
  // Whether the file has its first key frame; reset for every new file.
  bool keyFrameSeen_ = false;
  // Video frames are being skipped (a file begun in the middle of a group of
  // pictures): their sound is skipped too.
  bool skippingVideo_ = false;
  uint64_t videoFramesSkipped_ = 0;
  Counts counts_;
  GapTracker videoGaps_;
  GapTracker audioGaps_;
};

// Deletes the file that a new recording of that name replaces, where that is safe.
void removeOldRecording(const std::string& name);

}  // namespace stationhub::media
