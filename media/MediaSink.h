#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "audio/WaveOut.h"
#include "link/FrameConsumer.h"
#include "link/StreamHeaders.h"
#include "media/AviWriter.h"
#include "media/MediaOwner.h"
#include "media/RecordingStreams.h"
#include "media/SinkRecording.h"
#include "media/SoundBufferPool.h"
#include "media/VideoPipeline.h"
#include "platform/EventLoop.h"

namespace stationhub::media {

// Turns the headers and frames of one stream (a video channel and its audio)
// into a picture in its owner's window, an AVI file and sound. One sink per
// control; every call comes on the thread of the event loop it is given.
// The sink routes the headers and frames and gives the result codes below;
// the file is a SinkRecording's and the sound buffers a SoundBufferPool's.
//
// Recording: with a saved file name, Open creates the file (an AviWriter,
// which can take a stream after frames of another were written) and every
// header adds a stream to it; SetSavedFileName while open ends the file and
// starts the next one at once with the streams of the formats known.
// Sound: with playback enabled and a wave output given (setWaveOut), an
// audio header opens the output and every audio frame is copied into one of
// ten playback buffers allocated with the sink and queued on it; the output's
// notices come to the sink's own window and are handled there (OnWaveDone,
// OnWaveClose).
// Without a wave output (a machine without sound, or a control that never
// plays) an enabled audio header returns 6, as an output that cannot be
// opened does, and the picture goes on. Recording never depends on playing:
// a sink that records keeps the sound in its file all the same.
//
// Result codes, 0 success:
//   Open: 1 already open, 2 the file cannot be opened or played (file
//     playback), 3 file not created.
//   Close: 1 not open.
//   video header: 1 not open, 2 file playback mode, 3 shorter than 5 bytes,
//     4 display not built, 5 video stream not created.
//   audio header: 1 not open, 2 file playback mode, 3 shorter than 9 bytes,
//     5 audio stream not created, 6 format out of range or no wave output.
//   video frame: 1 video not started, 2 write to the file failed, 3 the
//     decoder refused the frame (or it is larger than width x height x 3).
//   audio frame: 1 audio not started, 2 write to the file failed, 3 the wave
//     output refused it, 4 longer than 65,536 bytes, 5 no free buffer.
class MediaSink : public link::FrameConsumer, private platform::WindowHandler {
 public:
  static constexpr int kLiveMode = 0;
  static constexpr int kFilePlaybackMode = 1;
  static constexpr uint32_t kMaxAudioFrame = SoundBufferPool::kMaxFrame;
  static constexpr int kPlaybackBuffers = SoundBufferPool::kBuffers;
  // The audio format's fixed values, whatever the header says.
  static constexpr uint16_t kAudioBlockAlign = recording::kImaAdpcmBlockAlign;

  // The sink's window, where the wave output posts its notices, is made on `loop`.
  MediaSink(MediaOwner& owner, platform::EventLoop& loop);
  ~MediaSink() override;
  MediaSink(const MediaSink&) = delete;
  MediaSink& operator=(const MediaSink&) = delete;

  // Live mode when source is none or empty; file playback otherwise: the
  // owner's playback window plays the named file (see OpenPlayback).
  int Open(const char* source = nullptr);
  int Close();

  int PutHeader(bool video, const uint8_t* data, uint32_t size) override;
  int PutData(bool video, uint32_t frameNumber, uint8_t keyFlag, const uint8_t* data,
              uint32_t size) override;

  // While closed only stores the name; while open ends the current file and
  // starts the named one (none for an empty name). See "Recording" above.
  void SetSavedFileName(const std::string& name);
  const std::string& savedFileName() const { return savedFileName_; }
  void setAudioPlaybackEnabled(bool enabled) { audioPlaybackEnabled_ = enabled; }
  bool audioPlaybackEnabled() const { return audioPlaybackEnabled_; }

  int Resize(int cx, int cy) { return pipeline_.Resize(cx, cy); }
  bool CatchImage(const char* file) { return pipeline_.CatchImage(file); }

  // The wave output the sink plays on (ALSA in programs, a manual one in
  // tests). Taken only while the sink is closed; none means no sound.
  bool setWaveOut(std::unique_ptr<audio::WaveOut> waveOut);
  audio::WaveOut* waveOut() const { return waveOut_.get(); }
  // Called with the wave output's result each time an audio header cannot
  // open it (kWaveBadDevice with no output at all), so that a program can say
  // once that it has no sound and why.
  void setWaveOutFailureHandler(std::function<void(int waveResult)> handler) {
    waveOutFailed_ = std::move(handler);
  }

  // The wave output's notices as the sink's window receives them: the buffer
  // (the notice's lParam) and the handle of the output that posted it (its
  // wParam). Both return 0.
  int OnWaveDone(uintptr_t waveHeader, uintptr_t outputHandle);
  int OnWaveClose(uintptr_t outputHandle);

  // Brings the open recording's file up to date (data and header) unless the
  // frames did so less than a second ago, so that a stream that stops sending
  // leaves no more than about a second unwritten. The sink's flush timer
  // calls it once a second while the sink is open live.
  void FlushRecording() { recording_.flush(); }
  static constexpr int kFlushTimerId = 1;
  static constexpr std::chrono::milliseconds kFlushPeriod{1000};
  // The clock that paces the recording's flushing (tests and benchmarks that
  // feed a stream faster than real time give it the stream's own time).
  void setRecordingClock(AviWriter::ClockFunction clock) { recording_.setClock(clock); }

  bool isOpen() const { return open_; }
  PlaybackWindow* playbackWindow() const { return playbackWindow_; }
  int mode() const { return mode_; }
  bool videoStarted() const { return videoStarted_; }
  bool audioStarted() const { return audioStarted_; }
  bool videoFormatKnown() const { return videoFormatKnown_; }
  bool audioFormatKnown() const { return audioFormatKnown_; }
  int frameRateDivisor() const { return frameRateDivisor_; }
  int audioChannels() const { return audioChannels_; }
  // Whether a file is being written now, and its streams' positions.
  bool recording() const { return recording_.isOpen(); }
  bool hasVideoStream() const { return recording_.hasVideoStream(); }
  bool hasAudioStream() const { return recording_.hasAudioStream(); }
  int32_t videoFrameIndex() const { return recording_.videoFrameIndex(); }
  // Video frames not recorded because they came before a file's first key frame.
  uint64_t videoFramesSkipped() const { return recording_.videoFramesSkipped(); }
  int32_t audioSampleIndex() const { return recording_.audioSampleIndex(); }
  // What the recording's files took and refused (see SinkRecording::Counts),
  // and why the current file (or the last one tried) could not be written.
  const SinkRecording::Counts& recordingCounts() const { return recording_.counts(); }
  int recordingWriteError() const { return recording_.writeError(); }
  int freeBuffers() const { return pool_.freeCount(); }
  VideoPipeline& pipeline() { return pipeline_; }
  void setDecoderLookup(DecoderLookup lookup) { pipeline_.setDecoderLookup(lookup); }

 private:
  void onWindowMessage(uint32_t message, uintptr_t wParam, intptr_t lParam) override;
  void onWindowTimer(int timerId) override;

  int OpenPlayback(const char* file);
  int OpenVideo(const uint8_t* data, uint32_t size);
  int OpenAudio(const uint8_t* data, uint32_t size);
  int WriteVideo(uint32_t frameNumber, uint8_t keyFlag, const uint8_t* data, uint32_t size);
  int WriteAudio(uint32_t frameNumber, uint8_t keyFlag, const uint8_t* data, uint32_t size);
  void CloseVideo();
  int CloseAudio();

  // Buffers that no open output holds are free (at Open and at a closed notice).
  void freeUnheldBuffers();

  MediaOwner& owner_;
  std::string savedFileName_;
  bool audioPlaybackEnabled_ = false;
  bool open_ = false;
  int mode_ = kLiveMode;
  bool audioStarted_ = false;
  bool videoStarted_ = false;
  // The headers in force while their stream is started: the same header again
  // (each login of the stream client brings the headers anew) changes nothing,
  // so a re-login neither splits a recording into streams players skip nor
  // tears the picture down.
  link::VideoHeader videoHeaderInForce_{};
  link::AudioHeader audioHeaderInForce_{};
  bool audioPlaybackInForce_ = false;
  // The owner's playback window while open in file playback mode.
  PlaybackWindow* playbackWindow_ = nullptr;

  SinkRecording recording_;

  uint8_t videoFormat_[recording::kVideoFormatSize] = {};
  int frameRateDivisor_ = 0;
  bool videoFormatKnown_ = false;
  uint8_t audioFormat_[recording::kAudioFormatSize] = {};
  int audioSampleRate_ = 0;
  int audioChannels_ = 0;
  bool audioFormatKnown_ = false;

  // The sink's window goes after the wave output that posts to it.
  std::unique_ptr<platform::Window> window_;
  std::unique_ptr<audio::WaveOut> waveOut_;
  std::function<void(int)> waveOutFailed_;
  SoundBufferPool pool_;

  VideoPipeline pipeline_;
};

}  // namespace stationhub::media
