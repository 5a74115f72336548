// The video server's stream datagrams as they could arrive from the network:
// any bytes, in any order, against any channel enables. The assembler must
// neither read nor write outside its datagrams and frame buffers, and what it
// delivers must fit the frame buffer it came from.
//
// Input: one byte of channel enables, then datagrams, each a two-byte
// little-endian length and that many bytes (the last one takes what is left).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "devicelink/DeviceProtocol.h"
#include "devicelink/StreamAssembler.h"

namespace {

using namespace stationhub::devicelink;

// Touches every byte delivered, so that the sanitizers see a read out of bounds.
class CheckingSink : public StreamEventSink {
 public:
  void FrameDrop(int32_t channel) override { checkChannel(channel); }
  void HeadStreamReady(int32_t channel, bool, const uint8_t* data, int32_t size) override {
    checkChannel(channel);
    checkBlock(data, size);
  }
  void DataStreamReady(int32_t channel, bool, int32_t, bool, const uint8_t* data,
                       int32_t size) override {
    checkChannel(channel);
    checkBlock(data, size);
  }
  void MotionDetected(int32_t channel) override { checkChannel(channel); }

  uint32_t sum = 0;

 private:
  static void checkChannel(int32_t channel) {
    if (channel < 0 || channel > 3) std::abort();
  }
  void checkBlock(const uint8_t* data, int32_t size) {
    if (size < 0 || static_cast<size_t>(size) > kFrameBufferSize) std::abort();
    if (size > 0 && data == nullptr) std::abort();
    for (int32_t i = 0; i < size; ++i) sum += data[i];
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static CheckingSink sink;
  static StreamAssembler assembler(sink);
  assembler.reset();
  const uint8_t enables = data[0];
  size_t at = 1;
  while (at < size) {
    size_t length = size - at;
    if (length >= 2) {
      const size_t declared = static_cast<size_t>(data[at] | (data[at + 1] << 8));
      at += 2;
      length = declared < size - at ? declared : size - at;
    } else {
      at = size - length;
    }
    // A copy of exactly the datagram's bytes, so that reading past it is seen.
    std::unique_ptr<uint8_t[]> datagram(new uint8_t[length > 0 ? length : 1]);
    std::copy(data + at, data + at + length, datagram.get());
    const size_t counted = assembler.dispatch(datagram.get(), length, enables);
    if (counted != 0 && counted != length) std::abort();
    at += length;
  }
  return 0;
}
