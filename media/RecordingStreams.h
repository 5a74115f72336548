#pragma once

#include <cstdint>

#include "media/AviWriter.h"

// The streams a recording puts in its AVI file: their formats and the stream
// headers the writer gets for them.
namespace stationhub::media::recording {

constexpr uint32_t kVideoFormatSize = 40;
// The 20-byte IMA ADPCM wave format and 30 bytes of no field, which are zero.
constexpr uint32_t kAudioFormatSize = 50;
constexpr uint16_t kImaAdpcmBlockAlign = 508;
constexpr uint16_t kImaAdpcmSamplesPerBlock = 1009;
constexpr uint32_t kImaAdpcmBytesPerSecond = 4027;
constexpr uint32_t kDivx = fourCc('d', 'i', 'v', 'x');

// 0 for 320 x 240, 1 for 640 x 480, 2 for 352 x 288, 3 for 704 x 576, else -1.
int videoSizeCode(int width, int height);

// The bitmap information header of a video stream: 24 bits, compression
// "divx", image size width x height x 3.
void buildVideoFormat(uint8_t* format, int width, int height);

// The video stream's header from its format's width and height and the
// frame-rate divisor: type "vids", handler "divx", scale divisor x 100, rate
// 2500 for the two PAL sizes (352 x 288, 704 x 576) and 2997 for every other,
// quality -1, frame rectangle 0, 0, width, height.
// A divisor of 0 records as 1: the writer takes no stream of scale 0, which
// would have no frame rate, and the video server divides by nothing less.
AviStreamHeader videoStreamHeader(const uint8_t* videoFormat, int divisor);

// The 50-byte audio format block: IMA ADPCM, 508-byte blocks of 1009 samples,
// 4027 bytes a second, the given channels and sample rate.
void buildAudioFormat(uint8_t* format, int channels, uint32_t sampleRate);

// The audio stream's header from its format: type "auds", handler 0, scale
// and sample size the block align, rate the average bytes per second.
AviStreamHeader audioStreamHeader(const uint8_t* audioFormat);

}  // namespace stationhub::media::recording
