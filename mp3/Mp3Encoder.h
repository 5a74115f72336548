#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "audio/RealTimePace.h"
#include "audio/Wave.h"
#include "audio/WaveIn.h"
#include "mp3/BladeEncoder.h"
#include "platform/EventLoop.h"

namespace stationhub::mp3 {

// What the owner of an Mp3Encoder provides: the hook that takes each chunk.
class Mp3EncoderOwner {
 public:
  virtual ~Mp3EncoderOwner() = default;
  // One encoded chunk, `size` bytes at `data` (possibly 0 bytes). The bytes
  // stay valid only until the call returns.
  virtual void takeChunk(const uint8_t* data, uint32_t size) = 0;
};

struct Mp3EncoderOptions {
  // The encoder library (BladeEncoder's search rules).
  std::string libraryName = BladeEncoder::kLibraryName;
  // A full buffer that comes back while stopping: encoded without being handed
  // on (the local encoder control), or left alone (the audio uplink).
  bool encodeWhileStopping = true;
  // The wave-input device names by number; the ALSA capture devices when empty.
  std::function<std::vector<std::string>()> deviceNameSource;
};

// Captures sound from a wave-input device and encodes it into MPEG-1 Layer III
// chunks with LAME behind the BladeEnc-style entry points: mono 16-bit at
// 44,100 Hz, 128 kbit/s constant, no bit reservoir, so that every chunk after
// the first is one self-contained frame of 417 or 418 bytes. Two 2304-byte
// capture buffers (1152 samples, 26.1 ms each) rotate at the device; each full
// buffer that comes back is encoded, queued again, and its output handed to the
// owner.
//
// Capture keeps real time whatever the device does (audio::RealTimePace, the
// rule file playback keeps too): from start() the sound handed on may run
// ahead of the window's tick count only by a device's drift and a late
// notice. A device that keeps time never gets there and every buffer goes on
// as it comes back; one that keeps no time (ALSA's "null", a file plugin over
// it) fills buffers as fast as they are queued, and each buffer beyond the
// limit is held, not queued again, until the pace timer says its time has
// come; then it is encoded, queued and handed on in order. So such a device
// gives 38 chunks a second, not thousands, and nothing is dropped.
//
// States: not ready (a construction step failed; stays so), idle, capturing
// (start returned 1), stopping (stop; until the close notice, then idle).
// The encoder makes its own window on the event loop it is given; the device
// posts its notices there (open 0x3BE, data 0x3C0, close 0x3BF). Everything
// runs on that loop's thread; no locks.
//
// Captures are told apart by the device's handle, which every notice carries
// and which is new at every open. Only the notices of the current capture
// touch the buffers and headers, so:
//  - a start issued after a stop whose close notice has not come yet closes
//    the old device now if it is still open, frees the old buffers at once,
//    and then opens anew; the old capture's late data and close notices are
//    recognised by their handle and ignored, never touching the new buffers
//    or headers (the header storage is reused, the buffers are new);
//  - after an encoder error the stream is closed and the encoder is not ready
//    any more: every buffer that comes back afterwards is neither encoded nor
//    queued nor handed on, so nothing reaches the closed stream; a stop then
//    closes the device at once when no buffer is left at it.
class Mp3Encoder : private platform::WindowHandler {
 public:
  static constexpr uint32_t kCaptureBufferBytes = 2304;
  static constexpr int kCaptureBuffers = 2;
  // The encoder window's timer that releases held buffers.
  static constexpr int kPaceTimerId = 1;

  // Results of start.
  static constexpr int kStartNotStarted = 0;  // already capturing
  static constexpr int kStartStarted = 1;     // also: not ready, or no buffer memory
  static constexpr int kStartDeviceFailed = 2;

  // Loads and opens the encoder; a failed step shows its message box
  // ("Error loading libmp3lame.so.0", "Unable to get LAME interfaces",
  // "Error opening encoding stream. ", "Out of memory") and leaves the encoder
  // not ready for its whole life.
  Mp3Encoder(Mp3EncoderOwner& owner, platform::EventLoop& loop,
             std::unique_ptr<audio::WaveIn> waveIn, Mp3EncoderOptions options = {});
  // Stops a running capture (the device hands its buffers back and closes at
  // once, so nothing is waited for), flushes and closes the encoder stream
  // (the flushed bytes are dropped, not handed on) and frees the buffers. The
  // notices still queued go with the encoder's window.
  ~Mp3Encoder() override;
  Mp3Encoder(const Mp3Encoder&) = delete;
  Mp3Encoder& operator=(const Mp3Encoder&) = delete;

  // 1 capturing started; 0 already capturing; 2 the device did not open;
  // 1 also when not ready or a capture buffer could not be allocated (nothing
  // starts then).
  int start();
  // Always 0. Resets the device (every queued buffer comes back as a data
  // notice) and drops the buffers held for real time; does nothing while
  // already stopping.
  int stop();

  // The wave-input notices, as the encoder's window receives them.
  void onOpen(uintptr_t handle);
  void onData(uintptr_t handle, audio::WaveBuffer* buffer);
  void onClose(uintptr_t handle);
  // The pace timer: hands on the held buffers whose time has come.
  void onPaceTimer();

  // The wave-input device the next start opens.
  int deviceNumber() const { return deviceNumber_; }
  void setDeviceNumber(int number) { deviceNumber_ = number; }
  // The devices as "%d - %s" entries (number and name), built at the first
  // request that finds devices and then kept for the encoder's life.
  const std::vector<std::string>& deviceNames();

  bool ready() const { return ready_; }
  bool capturing() const { return capturing_; }
  bool stopping() const { return stopping_; }
  BeErr lastEncoderResult() const { return lastEncoderResult_; }
  // The message text of the construction step that failed, null when ready
  // (or after an encoder error, which shows no message).
  const char* failureText() const { return failureText_; }
  // The wave result of the last device open (audio::kWaveOk after a success).
  int lastOpenResult() const { return lastOpenResult_; }
  uint32_t samplesPerChunk() const { return samplesPerChunk_; }
  // The loudest sample magnitude encoded since the last call (0 to 32768).
  int takePeak();
  // Buffers of the current capture that came back ahead of real time and were
  // held (0 for a device that keeps time); those held now.
  uint64_t buffersHeld() const { return buffersHeld_; }
  int heldNow() const { return heldCount_; }
  audio::WaveIn& waveIn() { return *waveIn_; }

 private:
  void onWindowMessage(uint32_t message, uintptr_t wParam, intptr_t lParam) override;
  void onWindowTimer(int timerId) override;
  void freeCapture();
  void handOn(const uint8_t* data, uint32_t size) { owner_.takeChunk(data, size); }
  // A buffer back from the device while capturing: encoded, queued again and
  // handed on, its sound counted as passed.
  void pass(audio::WaveBuffer& buffer);
  // The end of `buffer`'s sound in milliseconds from the start, once the
  // sound passed so far is followed by it.
  int64_t endMs(const audio::WaveBuffer& buffer) const;
  bool due(const audio::WaveBuffer& buffer) const;
  void armPaceTimer();
  void dropHeld();
  bool encode(const audio::WaveBuffer& buffer);
  int indexOf(const audio::WaveBuffer* buffer) const;

  Mp3EncoderOwner& owner_;
  // The encoder's window outlives the device that posts to it.
  std::unique_ptr<platform::Window> window_;
  std::unique_ptr<audio::WaveIn> waveIn_;
  Mp3EncoderOptions options_;
  int deviceNumber_ = 0;
  std::vector<std::string> deviceNames_;
  bool capturing_ = false;
  bool stopping_ = false;

  // The current capture: the device's handle of its open (0: none), its two
  // buffers (allocated by start, freed at its close notice or by the next
  // start) and the two headers allocated with the object.
  uintptr_t captureHandle_ = 0;
  std::unique_ptr<uint8_t[]> captureBuffers_[kCaptureBuffers];
  audio::WaveBuffer headers_[kCaptureBuffers];
  int atDevice_ = 0;  // buffers of the current capture queued at the device
  audio::WaveFormat format_;

  // Real time from the current start; the sound frames handed on since, and
  // the buffers held back (in the order they came, at most both).
  audio::RealTimePace pace_;
  uint64_t framesPassed_ = 0;
  audio::WaveBuffer* held_[kCaptureBuffers] = {};
  int heldCount_ = 0;
  uint64_t buffersHeld_ = 0;

  BladeEncoder encoder_;
  uint32_t samplesPerChunk_ = 0;
  uint32_t outputSize_ = 0;
  HbeStream stream_ = 0;
  bool streamOpen_ = false;
  BeErr lastEncoderResult_ = kBeErrSuccessful;
  std::unique_ptr<uint8_t[]> output_;
  std::unique_ptr<int16_t[]> input_;
  uint32_t outputLength_ = 0;
  bool ready_ = false;
  const char* failureText_ = nullptr;
  int lastOpenResult_ = audio::kWaveOk;
  int peak_ = 0;
};

// "%d - %s" entries for a list of device names.
std::vector<std::string> numberedDeviceNames(const std::vector<std::string>& names);

}  // namespace stationhub::mp3
