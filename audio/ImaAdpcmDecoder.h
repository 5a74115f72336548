#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace stationhub::audio {

// IMA ADPCM in the wave block layout, decoded block by block with
// libavcodec's adpcm_ima_wav decoder into interleaved 16-bit samples in the
// machine's byte order. Everything it needs is made by open(): decoding a
// block allocates nothing.
class ImaAdpcmDecoder {
 public:
  ImaAdpcmDecoder();
  ~ImaAdpcmDecoder();
  ImaAdpcmDecoder(const ImaAdpcmDecoder&) = delete;
  ImaAdpcmDecoder& operator=(const ImaAdpcmDecoder&) = delete;

  // False when the decoder cannot be made for this layout.
  bool open(int channels, int sampleRate, int blockAlign);
  void close();
  bool isOpen() const;

  // Decodes one block (a shorter piece is taken as far as it goes) into
  // `out`, at most maxFrames frames of `channels` samples; returns the frames
  // written. A block the decoder refuses gives 0: a short silence, not a stop.
  size_t decodeBlock(const uint8_t* data, size_t size, int16_t* out, size_t maxFrames);

 private:
  struct Codec;
  std::unique_ptr<Codec> codec_;
};

}  // namespace stationhub::audio
