#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "link/StreamHeaders.h"
#include "media/FrameConsumer.h"
#include "media/MediaOwner.h"
#include "media/VideoPipeline.h"

namespace stationhub::media {

// Turns the headers and frames of one stream (a video channel and its audio)
// into a picture in its owner's window. One sink per control, bound to the
// control's window; every call comes on that window's thread.
//
// Live mode only so far. Recording to an AVI file and playing the sound are
// the next steps: their places are marked below (createRecording,
// addVideoStream, writeVideoToFile, releaseRecording, openWaveOutput,
// playAudio, closeWaveOutput) and each reports "not available" today, which
// the result codes already describe (no file: Open 3; no wave output: audio
// header 6 while playback is enabled).
//
// Result codes, 0 success:
//   Open: 1 already open, 2 playback window not opened, 3 file not created.
//   Close: 1 not open.
//   video header: 1 not open, 2 file playback mode, 3 shorter than 5 bytes,
//     4 display not built, 5 video stream not created.
//   audio header: 1 not open, 2 file playback mode, 3 shorter than 9 bytes,
//     5 audio stream not created, 6 format out of range or no wave output.
//   video frame: 1 video not started, 2 write to the file failed, 3 the
//     decoder refused the frame (or it is larger than width x height x 3).
//   audio frame: 1 audio not started, 2 write to the file failed, 3 the wave
//     output refused it, 4 longer than 65,536 bytes, 5 no free buffer.
class MediaSink : public FrameConsumer {
 public:
  static constexpr int kLiveMode = 0;
  static constexpr int kFilePlaybackMode = 1;
  static constexpr uint32_t kMaxAudioFrame = 65536;

  explicit MediaSink(MediaOwner& owner);
  ~MediaSink() override;
  MediaSink(const MediaSink&) = delete;
  MediaSink& operator=(const MediaSink&) = delete;

  // Live mode when source is none or empty; file playback otherwise.
  int Open(const char* source = nullptr);
  int Close();

  int PutHeader(bool video, const uint8_t* data, uint32_t size) override;
  int PutData(bool video, uint32_t frameNumber, uint8_t keyFlag, const uint8_t* data,
              uint32_t size) override;

  void SetSavedFileName(const std::string& name);
  const std::string& savedFileName() const { return savedFileName_; }
  void setAudioPlaybackEnabled(bool enabled) { audioPlaybackEnabled_ = enabled; }
  bool audioPlaybackEnabled() const { return audioPlaybackEnabled_; }

  int Resize(int cx, int cy) { return pipeline_.Resize(cx, cy); }
  bool CatchImage(const char* file) { return pipeline_.CatchImage(file); }

  // Wave-output notices from the owner's window (sound is not played yet).
  int OnWaveDone(uintptr_t /*waveHeader*/) { return 0; }
  int OnWaveClose() { return 0; }

  bool isOpen() const { return open_; }
  int mode() const { return mode_; }
  bool videoStarted() const { return videoStarted_; }
  bool audioStarted() const { return audioStarted_; }
  bool videoFormatKnown() const { return videoFormatKnown_; }
  bool audioFormatKnown() const { return audioFormatKnown_; }
  int frameRateDivisor() const { return frameRateDivisor_; }
  int audioChannels() const { return audioChannels_; }
  VideoPipeline& pipeline() { return pipeline_; }
  void setDecoderLookup(DecoderLookup lookup) { pipeline_.setDecoderLookup(lookup); }

 private:
  int OpenVideo(const uint8_t* data, uint32_t size);
  int OpenAudio(const uint8_t* data, uint32_t size);
  int WriteVideo(uint32_t frameNumber, uint8_t keyFlag, const uint8_t* data, uint32_t size);
  int WriteAudio(uint32_t frameNumber, uint8_t keyFlag, const uint8_t* data, uint32_t size);
  void CloseVideo();
  void CloseAudio();

  // Recording seam (AVI file).
  bool createRecording();
  bool recording() const { return false; }
  bool addVideoStream() { return false; }
  bool writeVideoToFile(uint8_t keyFlag, const uint8_t* data, uint32_t size);
  void releaseVideoStream() {}
  void releaseRecording() {}
  // Sound seam (wave output).
  bool openWaveOutput() { return false; }
  bool waveOutputOpen() const { return false; }
  void closeWaveOutput() {}

  MediaOwner& owner_;
  std::string savedFileName_;
  bool audioPlaybackEnabled_ = false;
  bool open_ = false;
  int mode_ = kLiveMode;
  bool audioStarted_ = false;
  bool videoStarted_ = false;
  // Taken around every change of the recording's handles and every write.
  std::mutex aviLock_;
  int videoWidth_ = 0;
  int videoHeight_ = 0;
  int frameRateDivisor_ = 0;
  bool videoFormatKnown_ = false;
  int audioSampleRate_ = 0;
  int audioChannels_ = 0;
  bool audioFormatKnown_ = false;
  VideoPipeline pipeline_;
};

}  // namespace stationhub::media
