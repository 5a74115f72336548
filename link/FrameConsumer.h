#pragma once

#include <cstdint>

namespace stationhub::link {

// Receives the stream's headers and frames on the window thread. The data
// pointer is valid only during the call; the stream client hands each result
// to its owner (StreamClientOwner::consumerResult). Sizes are 32-bit because hosts that feed a
// consumer directly may pass frames larger than a relay slot.
//
// It lives with the stream client that feeds it; the media library's sink
// implements it, so media builds on link and never the other way round.
class FrameConsumer {
 public:
  virtual ~FrameConsumer() = default;
  virtual int PutHeader(bool video, const uint8_t* data, uint32_t size) = 0;
  virtual int PutData(bool video, uint32_t frameNumber, uint8_t keyFlag, const uint8_t* data,
                      uint32_t size) = 0;
};

}  // namespace stationhub::link
