#pragma once

#include <cstdint>

#include "audio/Wave.h"

namespace stationhub::audio {

// The wave input as its owner sees it: it fills the caller's buffers in the
// order added and hands each back by a "data" notice to the owner's window.
// Every member is called on the owner's window thread; the notices arrive
// there too, posted by the device's own thread.
//
// Notices (WaveNotices, wParam = handle(), lParam = the WaveBuffer* or 0):
//   open   posted by a successful open.
//   data   one per added buffer, in the order added: when it is full
//          (bytesRecorded == length, rounded down to whole sample frames), at
//          stop for the buffer being filled, or at reset for every queued one
//          (partly filled or empty). From then on the caller owns it again.
//   close  posted by close, after every data notice of that open.
// A device destroyed while open stops at once and posts nothing more.
//
// Results: kWaveOk or one of the other kWave numbers of Wave.h.
class WaveIn {
 public:
  // The device number that stands for the default input (device 0).
  static constexpr int kWaveMapper = -1;

  virtual ~WaveIn() = default;

  // Opens input device deviceNumber for PCM; kWaveBadDevice for a number
  // past the last device or a device that cannot be opened, kWaveBadFormat
  // when the device refuses the format, kWaveAllocated when already open.
  virtual int open(int deviceNumber, const WaveFormat& format, const WaveNotices& notices) = 0;
  virtual int prepare(WaveBuffer& buffer) = 0;
  virtual int unprepare(WaveBuffer& buffer) = 0;
  // Queues a prepared buffer to be filled; bytesRecorded starts at 0.
  virtual int addBuffer(WaveBuffer& buffer) = 0;
  // Starts capturing into the queued buffers (and those added later).
  virtual int start() = 0;
  // Stops capturing: the buffer being filled comes back if it holds any
  // sound; empty buffers stay queued for the next start.
  virtual int stop() = 0;
  // Stops capturing and hands back every queued buffer, in order.
  virtual int reset() = 0;
  // kWaveStillPlaying while buffers are queued (reset first); otherwise
  // closes and posts the close notice.
  virtual int close() = 0;

  virtual bool isOpen() const = 0;
  virtual uintptr_t handle() const = 0;
};

}  // namespace stationhub::audio
