/*
 * Builds the little-endian format blocks and AVI stream headers for a recording's video and audio
 * streams. The stream-header builders read back the width, height, bytes per second and block
 * alignment that the format builders wrote, so a format must be built before its stream header.
 */
#include "media/RecordingStreams.h"

#include <cstring>

#include "platform/ByteOrder.h"

namespace stationhub::media::recording {

using platform::readLe16;
using platform::readLe32;
using platform::writeLe16;
using platform::writeLe32;

// Only four picture sizes have a code; any other gives -1, which videoStreamHeader gives the 2997
// rate.
int videoSizeCode(int width, int height) {
  if (width == 320 && height == 240) return 0;
  if (width == 640 && height == 480) return 1;
  if (width == 352 && height == 288) return 2;
  if (width == 704 && height == 576) return 3;
  return -1;
}

void buildVideoFormat(uint8_t* format, int width, int height) {
  std::memset(format, 0, kVideoFormatSize);
  writeLe32(format + 0, kVideoFormatSize);
  writeLe32(format + 4, static_cast<uint32_t>(width));
  writeLe32(format + 8, static_cast<uint32_t>(height));
  writeLe16(format + 12, 1);   // planes
  writeLe16(format + 14, 24);  // bits per pixel
  writeLe32(format + 16, kDivx);
  // Image size in bytes, multiplied in 64 bits so that large dimensions cannot overflow before the
  // cast to 32.
  writeLe32(format + 20, static_cast<uint32_t>(static_cast<uint64_t>(width) * height * 3));
}

AviStreamHeader videoStreamHeader(const uint8_t* videoFormat, int divisor) {
  const int width = static_cast<int32_t>(readLe32(videoFormat + 4));
  const int height = static_cast<int32_t>(readLe32(videoFormat + 8));
  const int code = videoSizeCode(width, height);
  AviStreamHeader h;
  h.type = fourCc('v', 'i', 'd', 's');
  h.handler = kDivx;
  // Rate over scale is frames per second: divisor 1 at code 0 gives 2997/100 = 29.97, and divisor
  // 2 at code 2 gives 2500/200 = 12.5.
  h.scale = static_cast<uint32_t>(divisor > 0 ? divisor : 1) * 100;
  h.rate = code == 2 || code == 3 ? 2500 : 2997;
  h.quality = 0xFFFFFFFFu;
  h.right = width;
  h.bottom = height;
  return h;
}

void buildAudioFormat(uint8_t* format, int channels, uint32_t sampleRate) {
  std::memset(format, 0, kAudioFormatSize);
  writeLe16(format + 0, 0x0011);  // IMA ADPCM
  writeLe16(format + 2, static_cast<uint16_t>(channels));
  writeLe32(format + 4, sampleRate);
  writeLe32(format + 8, kImaAdpcmBytesPerSecond);
  writeLe16(format + 12, kImaAdpcmBlockAlign);
  writeLe16(format + 14, 4);  // bits per sample
  writeLe16(format + 16, 2);  // extra size
  writeLe16(format + 18, kImaAdpcmSamplesPerBlock);
}

AviStreamHeader audioStreamHeader(const uint8_t* audioFormat) {
  const uint16_t blockAlign = readLe16(audioFormat + 12);
  AviStreamHeader h;
  h.type = fourCc('a', 'u', 'd', 's');
  // With scale and sample size both equal to the block alignment, each block counts as one sample
  // and rate over scale is blocks per second.
  h.scale = blockAlign;
  h.rate = readLe32(audioFormat + 8);
  h.sampleSize = blockAlign;
  return h;
}

}  // namespace stationhub::media::recording
