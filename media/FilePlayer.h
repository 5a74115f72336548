#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "audio/RealTimePace.h"
#include "audio/WaveOut.h"
#include "media/MediaOwner.h"
#include "platform/EventLoop.h"
#include "platform/FfmpegHandles.h"
#include "platform/WorkerThread.h"

namespace stationhub::media {

// Plays one media file once, at the file's own pace: the engine of the
// playback window. libavformat reads any file FFmpeg can (this system's AVI
// recordings of MPEG-4 and IMA ADPCM, MP4 with H.264 and AAC, ...); the
// file's best video stream is decoded by libavcodec and converted by
// libswscale into a picture of the stream's own size, drawn by a VideoWindow
// (the same drawing as the live picture); its best audio stream is decoded
// and converted by libswresample to 16-bit PCM (mono or stereo, the stream's
// rate) and played on a wave output.
//
// Threads: a worker thread reads, decodes and converts into fixed pools made
// at open (kPictureSlots pictures, kAudioBuffers sound buffers) and hands
// each filled one over to the window thread by a posted message; the window
// thread writes the sound to the wave output, shows each picture when its
// time has come, and gives the slots back. The worker waits for a free slot,
// so it decodes no more than the pools hold ahead of what is shown and heard.
//
// Timing: the sound is the master clock. Each buffer's done notice tells how
// far the sound has got (the buffer's end, less what the device still holds
// before it is heard, WaveOut::latencyFrames); between notices the clock runs
// on with the window's tick count, but never past the sound handed to the
// device, so pictures wait when the sound stalls. The clock starts at the
// sound's first done notice. Without sound (no audio stream, no wave output,
// or one that does not open) it is the window's tick count from the first
// picture; once every sound buffer has been played (the sound ended or ran
// dry) it runs on with the tick count from where the sound left it. The
// sound is the master rather than a wall clock so that picture and sound stay
// together over long files whatever the device's own rate is; only a device
// that runs clearly faster than real time (one that keeps no time at all, as
// ALSA's "null") is held to real time. A picture is shown when the clock
// reaches its time; pictures that fall behind are dropped in favour of the
// latest due one.
//
// Pause holds the clock where it is and the wave output with it; the worker
// fills the pools and waits. A seek starts the reading again at the key
// frame at or before the target (a picture can only be decoded from one),
// with fresh decoders, pools and wave output, so the sound plays from there in
// step with the pictures by their timestamps; while paused it shows the
// picture it lands on and stays paused. A seek after the end plays again
// from there.
//
// Window thread only, apart from the worker's own work.
class FilePlayer : private platform::WindowHandler {
 public:
  // Messages on the player's own window (the wave output's notices use the
  // platform's numbers, audio::kWomDone and audio::kWomClose).
  static constexpr uint32_t kPictureMessage = 0x0500;
  static constexpr uint32_t kAudioMessage = 0x0501;
  static constexpr uint32_t kEndMessage = 0x0502;
  // Checks for due pictures between sound notices.
  static constexpr int kPresentTimerId = 1;
  static constexpr int kPresentPeriodMs = 10;
  // Pictures decoded ahead: up to kPictureSlots, fewer for large pictures so
  // that the slots stay within kPictureMemory (at least two).
  static constexpr int kPictureSlots = 5;
  static constexpr size_t kPictureMemory = 64u << 20;
  static constexpr int kAudioBuffers = 8;
  static constexpr int kAudioBufferMs = 40;
  // Larger pictures are not shown (the sound still plays).
  static constexpr int kMaxDimension = 4096;
  // Sound at a higher rate is not played (the picture still shows): a file
  // may claim any rate, and the buffers are sized from it.
  static constexpr int kMaxSampleRate = 384000;

  // Results of open().
  static constexpr int kOpened = 0;
  static constexpr int kNotOpened = 2;

  // `picture` draws the pictures; the player opens it at the video's size.
  FilePlayer(platform::EventLoop& loop, VideoWindow& picture);
  ~FilePlayer() override;
  FilePlayer(const FilePlayer&) = delete;
  FilePlayer& operator=(const FilePlayer&) = delete;

  // The wave output the sound plays on; taken only while nothing is open.
  bool setWaveOut(std::unique_ptr<audio::WaveOut> waveOut);
  audio::WaveOut* waveOut() const { return waveOut_.get(); }

  // Opens the file: kOpened, or kNotOpened when it cannot be read or has no
  // stream that can be decoded. Any earlier file is closed first.
  int open(const char* file);
  // Plays the open file from its beginning: 0, or 1 when nothing is open.
  int play();
  // Ends the playback and lets the file go. Nothing when none is open.
  void close();
  // Holds the playback where it is (the picture stays, the sound stops) and
  // goes on from there. False when nothing is playing (not started, or
  // finished) or, for resume, nothing is paused.
  bool pause();
  bool resume();
  bool paused() const { return paused_; }
  // Moves the playback to the key frame at or before `ms` from the file's
  // start (clamped to the file's length) and plays on from there, or stays
  // paused. False when nothing has been played yet or the file cannot seek
  // (the playback then goes on from where its reading was).
  bool seek(int64_t ms);
  // The file's length in milliseconds; 0 when the file does not tell it.
  int64_t durationMs() const;
  // Where the playback is, in milliseconds from the file's start: the clock
  // while it runs, where it was held while paused, the length once finished.
  int64_t positionMs() const;

  bool isOpen() const { return format_ != nullptr; }
  // From play() until everything has been shown and heard.
  bool playing() const { return started_ && !finished_; }
  bool finished() const { return finished_; }
  bool hasVideo() const { return videoIndex_ >= 0; }
  bool hasAudio() const { return audioIndex_ >= 0; }
  // Whether this playback's sound goes to the wave output.
  bool soundOn() const { return soundOn_; }
  int pictureWidth() const { return width_; }
  int pictureHeight() const { return height_; }
  int sampleRate() const { return sampleRate_; }
  int channels() const { return channels_; }
  // Whether the worker can do nothing more until a slot is given back (or
  // has ended): everything that fits in the pools has been decoded and handed
  // over. Tests wait for it before moving the sound on, so that no picture
  // comes late because the worker had not been scheduled yet.
  bool workerIdle();
  int picturesShown() const { return picturesShown_; }
  // The time of the last picture shown, in milliseconds from the file's start.
  int64_t lastPictureMs() const { return lastPictureMs_; }
  // Sound frames whose buffers the wave output has handed back.
  uint64_t framesPlayed() const { return framesPlayed_; }
  // The playback clock in milliseconds from the file's start; kNoClock before
  // it starts.
  static constexpr int64_t kNoClock = INT64_MIN;
  int64_t clockMs() const;

 private:
  struct Picture {
    std::vector<uint8_t> pixels;  // width x height x 4, B G R A
    int64_t ms = 0;
  };
  struct SoundBuffer {
    std::vector<uint8_t> data;
    uint32_t frames = 0;
    int64_t startMs = 0;
    audio::WaveBuffer header;
    bool queued = false;  // written to the wave output, no done notice yet
  };
  // A fixed ring of slot numbers.
  template <int N>
  struct Ring {
    int items[N] = {};
    int head = 0;
    int count = 0;
    void push(int v) { items[(head + count++) % N] = v; }
    int pop() {
      const int v = items[head];
      head = (head + 1) % N;
      --count;
      return v;
    }
    int front() const { return items[head]; }
    void clear() { head = count = 0; }
  };

  void onWindowMessage(uint32_t message, uintptr_t wParam, intptr_t lParam) override;
  void onWindowTimer(int timerId) override;

  // Worker thread.
  void run();
  void decodeVideo(const AVPacket* packet);
  void decodeAudio(const AVPacket* packet);
  void queueSound(const uint8_t* pcm, int frames, int64_t startMs);
  void finishSound();
  int waitFreePicture();
  int waitFreeSound();
  int64_t toMs(int64_t timestamp, int stream) const;

  // Window thread.
  void writeSound();
  void soundDone(uintptr_t header, uintptr_t handle);
  void presentDue();
  void showPicture(int slot);
  void checkFinished();
  // Starts the worker and the wave output from the reader's position (after
  // seeking to `ms` when `seekFirst`); false when that seek failed.
  bool startPlayback(bool seekFirst, int64_t ms);
  void stopWorker();
  void releaseFile();
  uint32_t now() const { return window_->tickCount(); }

  platform::EventLoop& loop_;
  VideoWindow& picture_;
  std::unique_ptr<platform::Window> window_;
  std::unique_ptr<audio::WaveOut> waveOut_;

  // The file and its decoders: the worker's while it runs, the window
  // thread's otherwise.
  AVFormatContext* format_ = nullptr;
  platform::CodecContextPtr video_;
  platform::CodecContextPtr audio_;
  platform::PacketPtr packet_;
  platform::FramePtr frame_;
  platform::ScalerPtr scaler_;
  platform::ResamplerPtr resampler_;
  int videoIndex_ = -1;
  int audioIndex_ = -1;
  int width_ = 0;
  int height_ = 0;
  int sampleRate_ = 0;
  int channels_ = 0;
  int64_t originMs_ = 0;
  int64_t lastVideoMs_ = 0;
  int64_t audioOriginMs_ = 0;
  bool audioOriginKnown_ = false;
  uint64_t framesQueued_ = 0;  // sound frames handed over by the worker
  // Conversion output for one decoded sound frame, made at open.
  std::vector<uint8_t> convertBuffer_;
  int convertFrames_ = 0;
  int fillSlot_ = -1;  // the sound buffer the worker is filling
  int pictureSlots_ = 0;

  std::vector<Picture> pictures_;
  std::vector<SoundBuffer> sounds_;

  // Guards the rings and stop_; the worker waits on slotFreed_.
  std::mutex mutex_;
  std::condition_variable slotFreed_;
  bool stop_ = false;
  const int* waitingFor_ = nullptr;  // the free count of the pool the worker waits on
  Ring<kPictureSlots> freePictures_;
  Ring<kPictureSlots> readyPictures_;
  Ring<kAudioBuffers> freeSounds_;
  Ring<kAudioBuffers> readySounds_;
  platform::WorkerThread worker_;

  // Window thread's playback state.
  bool started_ = false;
  bool finished_ = false;
  bool ended_ = false;  // the worker has read and decoded everything
  bool soundOn_ = false;
  bool paused_ = false;
  int64_t pausedMs_ = 0;      // the position held while paused
  int64_t startMs_ = 0;       // where the playback started, until its clock does
  bool showLanding_ = false;  // paused: show the first picture after a seek
  int soundsQueued_ = 0;
  int64_t soundQueuedEndMs_ = 0;  // the end of the sound written to the device
  int64_t latencyMs_ = 0;
  bool clockStarted_ = false;
  int64_t anchorMs_ = 0;
  uint32_t anchorTick_ = 0;
  // Real time from the sound's start, or from its last stall: the clock may
  // run ahead of it only by a device's drift (soundDone).
  audio::RealTimePace pace_;
  int picturesShown_ = 0;
  int64_t lastPictureMs_ = 0;
  uint64_t framesPlayed_ = 0;
};

}  // namespace stationhub::media
