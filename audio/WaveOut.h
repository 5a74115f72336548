#pragma once

#include <cstdint>

#include "audio/Wave.h"

namespace stationhub::audio {

// The wave output as its owner sees it: it plays the caller's buffers in the
// order written and hands each back by a "done" notice to the owner's window.
// Every member is called on the owner's window thread; the notices arrive
// there too, posted by the device's own thread.
//
// Notices (WaveNotices, wParam = handle(), lParam = the WaveBuffer* or 0):
//   open   posted by a successful open.
//   done   one per written buffer, in the order written: when its data has
//          been taken in (played, or handed to the sound system's short
//          buffer), or at reset. From then on the caller owns it again.
//   close  posted by close, after every done notice of that open.
// A device destroyed while open stops at once and posts nothing more.
//
// Results: kWaveOk or one of the other kWave numbers of Wave.h.
class WaveOut {
 public:
  virtual ~WaveOut() = default;

  // Opens the device for PCM or IMA ADPCM (WaveFormat); kWaveAllocated when
  // already open, kWaveBadDevice when there is no such device, kWaveBadFormat
  // when the device or the decoder refuses the format.
  virtual int open(const WaveFormat& format, const WaveNotices& notices) = 0;
  // Marks a header ready for write / releases it; unprepare of a queued
  // header is kWaveStillPlaying. Neither needs an open device.
  virtual int prepare(WaveBuffer& buffer) = 0;
  virtual int unprepare(WaveBuffer& buffer) = 0;
  // Queues a prepared buffer (data and length) for playing.
  virtual int write(WaveBuffer& buffer) = 0;
  // Holds playback (the sound stops at once) / goes on with the next unplayed sound.
  virtual int pause() = 0;
  virtual int restart() = 0;
  // Stops the sound and posts every queued buffer as done, in order. The
  // device keeps its paused or playing state.
  virtual int reset() = 0;
  // kWaveStillPlaying while buffers are queued (reset first); otherwise lets
  // what was taken in finish playing, closes, and posts the close notice.
  virtual int close() = 0;

  // Frames of sound the device holds between taking a buffer in (its done
  // notice) and playing it, as far as it knows; 0 when it does not. A player
  // that keeps pictures in step with the sound allows for it.
  virtual uint32_t latencyFrames() const { return 0; }

  virtual bool isOpen() const = 0;
  // The id of the current open (0 when closed), as carried by its notices.
  virtual uintptr_t handle() const = 0;
};

}  // namespace stationhub::audio
