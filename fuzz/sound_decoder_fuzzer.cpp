// Sound decoding as the wave output's play thread runs it: IMA ADPCM in the
// wave block layout, taken from a queued buffer one block at a time (the
// last piece may be shorter) with libavcodec's adpcm_ima_wav decoder into a
// buffer of twice the block size in frames.
//
// Input: channels (u8), sample rate (u16), block size (u16 % 2100), then the
// buffer's bytes.
// The decoder writes no more frames than it is given room for (the buffer
// is exactly that large, so the address sanitizer sees any frame more), and
// a piece too short for the block head gives nothing.
#include <algorithm>
#include <vector>

#include "audio/ImaAdpcmDecoder.h"
extern "C" {
#include <libavutil/log.h>
}

#include "fuzz/FuzzInput.h"

namespace {

using namespace stationhub;
using fuzz::fail;

constexpr const char* kName = "sound_decoder";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The decoder's complaints about broken input would drown the fuzzer's lines.
  av_log_set_level(AV_LOG_QUIET);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::FuzzInput in(data, size);
  const int channels = in.u8() % 4;
  const int rate = in.u16();
  const int blockAlign = in.u16() % 2100;
  audio::ImaAdpcmDecoder decoder;
  const bool opened = decoder.open(channels, rate, blockAlign);
  const bool acceptable = channels >= 1 && channels <= 2 && rate > 0 && blockAlign > 4 * channels;
  if (opened && !acceptable) fail(kName, "opened for a layout the wave output refuses");
  if (!opened) return 0;

  const size_t capacity = 2u * static_cast<size_t>(blockAlign);
  std::vector<int16_t> out(capacity * static_cast<size_t>(channels));
  const auto buffer = in.rest();
  for (size_t at = 0; at < buffer.size(); at += static_cast<size_t>(blockAlign)) {
    const size_t piece = std::min(buffer.size() - at, static_cast<size_t>(blockAlign));
    const size_t frames = decoder.decodeBlock(buffer.data() + at, piece, out.data(), capacity);
    if (frames > capacity) fail(kName, "more frames than room");
    if (piece < 4u * static_cast<size_t>(channels) && frames != 0)
      fail(kName, "sound from a piece shorter than the block head");
  }
  return 0;
}
