#pragma once

#include <cstdint>

#include "platform/EventLoop.h"

// What the wave output and wave input share: formats, the caller's buffer
// header, the notices posted to the owner's window, and the result numbers.
namespace stationhub::audio {

// Results of the wave calls: 0 success, otherwise one number for each kind of
// failure (the numbers the owners' result tables were written against), so
// that an owner mapping them to its result codes can tell the cases apart.
inline constexpr int kWaveOk = 0;
inline constexpr int kWaveError = 1;          // the sound system failed
inline constexpr int kWaveBadDevice = 2;      // no such device, or it cannot be opened
inline constexpr int kWaveAllocated = 4;      // already open
inline constexpr int kWaveNotOpen = 5;        // the call needs an open device
inline constexpr int kWaveNoMemory = 7;       // a buffer or the decoder could not be made
inline constexpr int kWaveInvalidParam = 11;  // a buffer header without data, or no window
inline constexpr int kWaveBadFormat = 32;     // the device or decoder refuses the format
inline constexpr int kWaveStillPlaying = 33;  // buffers are still queued
inline constexpr int kWaveUnprepared = 34;    // the buffer header was not prepared

// The notices' message numbers as the platform posts them; an owner may
// choose others in WaveNotices.
inline constexpr uint32_t kWomOpen = 0x3BB;
inline constexpr uint32_t kWomClose = 0x3BC;
inline constexpr uint32_t kWomDone = 0x3BD;
inline constexpr uint32_t kWimOpen = 0x3BE;
inline constexpr uint32_t kWimClose = 0x3BF;
inline constexpr uint32_t kWimData = 0x3C0;

inline constexpr uint16_t kWaveFormatPcm = 0x0001;
inline constexpr uint16_t kWaveFormatImaAdpcm = 0x0011;

// The platform's wave format with the IMA ADPCM extension. PCM samples are
// little-endian, 8-bit unsigned or 16-bit signed, channels interleaved. IMA
// ADPCM is the published wave block layout (a 4-byte head per channel, then
// 4-bit codes); the block layout (block align, channels) fixes how many
// samples a block holds, samplesPerBlock is carried for the owner's records.
struct WaveFormat {
  uint16_t formatTag = kWaveFormatPcm;
  uint16_t channels = 1;
  uint32_t samplesPerSec = 0;
  uint32_t avgBytesPerSec = 0;
  uint16_t blockAlign = 0;
  uint16_t bitsPerSample = 0;
  uint16_t samplesPerBlock = 0;

  static WaveFormat pcm(uint16_t channels, uint32_t samplesPerSec, uint16_t bitsPerSample);
  static WaveFormat imaAdpcm(uint16_t channels, uint32_t samplesPerSec, uint16_t blockAlign);
};

inline constexpr uint32_t kWaveBufferDone = 0x01;
inline constexpr uint32_t kWaveBufferPrepared = 0x02;
inline constexpr uint32_t kWaveBufferInQueue = 0x10;

// The caller's buffer header. The caller owns the header and its data; from
// write (or addBuffer) until its buffer notice the device reads (or fills) the
// data and owns flags, bytesRecorded and next, so the caller leaves the header
// alone until the notice reaches its window.
struct WaveBuffer {
  uint8_t* data = nullptr;
  uint32_t length = 0;
  // Wave input: bytes captured into data. Wave output: not used.
  uint32_t bytesRecorded = 0;
  // The caller's own value, to find its buffer again from the notice.
  uintptr_t user = 0;
  uint32_t flags = 0;
  // The device's queue link while the buffer is queued.
  WaveBuffer* next = nullptr;
};

// Where a device posts its notices. Each notice carries the device's handle
// (the id of that open, see handle()) as wParam; buffer notices carry the
// WaveBuffer* as lParam, the others 0. A message number of 0 is not posted.
struct WaveNotices {
  platform::Window* window = nullptr;
  uint32_t openMessage = 0;
  uint32_t bufferMessage = 0;  // "done" for output, "data" for input
  uint32_t closeMessage = 0;
};

inline WaveNotices waveOutNotices(platform::Window& window) {
  return {&window, kWomOpen, kWomDone, kWomClose};
}
inline WaveNotices waveInNotices(platform::Window& window) {
  return {&window, kWimOpen, kWimData, kWimClose};
}

}  // namespace stationhub::audio
