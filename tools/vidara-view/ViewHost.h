#pragma once

#include <QLabel>
#include <QTimer>
#include <QWidget>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "link/TakeoverWatch.h"
#include "platform/control/Control.h"
#include "platform/control/ModuleLoader.h"

namespace stationhub::tools {

// What the vidara-view program was asked to do.
struct ViewOptions {
  std::string server;     // live: the video server's address
  int channel = 0;        // live: 0 to 3
  int32_t videoMode = 3;  // VSLinkCtrl's Video_Mode: 3 PAL full, 1 NTSC full
  int avLocalPort = 0;    // stream port; the reply port is the next one
  std::string record;     // live: the AVI file to record into, or empty
  bool talk = false;      // live: send the microphone to the server
  std::string play;       // a recording to play instead of a live server
};

// The program's window and the host of its three controls of the Vidara
// module: VSLinkCtrl (the link to one video server), ViewerCtrl (picture,
// sound, recording, file playback) and, when talking, MP3EncoderCtrl.
//
// The host is the controls' site. It passes each HeadStreamReady and
// DataStreamReady of its channel to ViewerCtrl's PutHeader and PutData; a
// header equal to the last one passed of its kind is not passed again, so a
// server that repeats its headers (every two seconds, and again at every
// link) does not restart the display or the recording. Each StreamReady of
// MP3EncoderCtrl goes to SendMP3Stream while linked.
//
// Linking runs on a thread of its own, as Stationhub's link thread does: a
// readiness probe (up to 0.5 s) every 2 s until the server answers, then
// VS_Link (up to 2.5 s), again after each ServerDown, so that a server that
// is away never stalls the picture, the sound or the window. Every call into
// VSLinkCtrl is made under linkLock_. The window thread only tries that lock
// (for BitRate, SendMP3Stream and the serial bytes): it never waits behind a
// VS_Link, and an event handler that runs inside the control's own delivery
// cannot deadlock against the link thread waiting for the control.
//
// Status lines go to standard error as they happen ("vidara-view: ..."), and
// the window shows the link state, bit rate, frame drops, motion events and
// serial bytes, and while it records a red "REC" with the file's name and the
// time since the recording was created.
//
// Playing a file, the window is driven as a player (ViewerCtrl's
// PlaybackAccess): Space holds and goes on, Left and Right move 5 s back and
// on (to the key frame at or before), Home and End go to the start and the
// end, Q and Escape close the window; the status line shows "Playing",
// "Paused" or "Ended" with the position and the length.
class ViewHost : public QWidget, private control::ControlSite {
 public:
  // Exit codes of the program.
  static constexpr int kExitOk = 0;
  static constexpr int kExitCannotOpen = 2;
  static constexpr int kExitNoModule = 3;
  // A recording that ended without one frame from the server.
  static constexpr int kExitNothingCame = 4;

  explicit ViewHost(ViewOptions options);
  ~ViewHost() override;

  // Creates the controls and starts: links (live) or opens the file (play).
  // kExitOk, or the exit code with one line on standard error.
  int start();
  // Unlinks, stops talking, closes the viewer. Safe to call twice.
  void stop();

  // Saves the picture on display (the viewer's area) as an image file, by the
  // file's suffix (PNG, JPEG). False when it cannot be written.
  bool saveSnapshot(const std::string& file);
  // Data frames (video and audio) of the channel passed to the viewer so far.
  uint64_t framesPassed() const { return framesPassed_; }

  // Seconds moved by Left and Right while playing a file.
  static constexpr int64_t kSeekStepMs = 5000;
  // The status lines as shown: the link's or the playback's, and the
  // recording's ("" when not recording).
  QString statusText() const { return linkLabel_->text(); }
  QString recordingText() const { return recLabel_->isHidden() ? QString() : recLabel_->text(); }
  // Shows the state now rather than at the next status tick.
  void refreshStatus();

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void controlEvent(control::Control& control, const control::EventEntry& event,
                    std::span<const control::Value> args) override;

  bool talkingWanted() const;
  void onLinkEvent(const control::EventEntry& event, std::span<const control::Value> args);
  void passHeader(bool video, const control::DataBlock& data, int32_t size);
  void linkLoop(std::stop_token stop);
  void linkResult(int32_t result);
  void refreshPlayback();
  void refreshRecording();
  void readSerial();
  void say(const std::string& line);

  ViewOptions options_;
  control::ModuleLoader loader_;
  std::unique_ptr<control::Control> link_;
  std::unique_ptr<control::Control> viewer_;
  std::unique_ptr<control::Control> encoder_;

  std::mutex linkLock_;  // held for every call into link_
  std::condition_variable_any linkWake_;
  std::mutex wakeLock_;
  std::atomic<bool> linked_{false};
  std::jthread linker_;

  // The last header passed of each kind (video, audio), compared byte by
  // byte; a header is at most a few bytes, and the buffers are reserved once.
  std::array<std::vector<uint8_t>, 2> lastHeader_;
  std::array<bool, 2> headerSaid_{};
  bool dataFailureSaid_ = false;

  uint64_t frameDrops_ = 0;
  uint64_t videoFrames_ = 0;
  uint64_t framesPassed_ = 0;
  uint64_t mp3Sent_ = 0;
  uint64_t mp3Skipped_ = 0;
  uint32_t motionCount_ = 0;
  int links_ = 0;
  // Window thread: when the current link was made, and the links lost soon
  // after they were made (another host linking the same server).
  std::chrono::steady_clock::time_point linkedAt_;
  link::TakeoverWatch takeovers_;
  bool serialPending_ = false;
  std::string serialText_;  // the last serial bytes, as text with escapes

  QLabel* linkLabel_ = nullptr;
  QLabel* rateLabel_ = nullptr;
  QLabel* eventLabel_ = nullptr;
  QLabel* recLabel_ = nullptr;
  std::chrono::steady_clock::time_point recordingSince_;
  bool endSaid_ = false;
  QTimer statusTimer_;
  bool stopped_ = false;
};

}  // namespace stationhub::tools
