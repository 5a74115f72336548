#pragma once

#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>

#include "devicelink/DeviceProtocol.h"

// What the simulated video server reads out of the shared protocol
// definitions: the configuration record seen from the encoder's side.
namespace stationhub::vidarasim {

using devicelink::ConfigurationRecord;
inline constexpr int kChannels = devicelink::kChannels;

// The server refuses a link request or configuration command whose record
// lies outside the value tables with this status. (Status 2 would read as a
// keep-alive reply on the link side, so the server never uses it.)
inline constexpr uint8_t kRefuseInvalidRecord = 8;

inline bool recordInRange(const ConfigurationRecord& r) {
  return r.frameRate < devicelink::kFrameRateCodeCount &&
         r.quantization >= devicelink::kQuantizationMin &&
         r.quantization <= devicelink::kQuantizationMax &&
         r.ipInterval < devicelink::kIPIntervalCodeCount;
}
inline int recordWidth(const ConfigurationRecord& r) {
  return devicelink::kVideoModes[r.videoMode()].width;
}
inline int recordHeight(const ConfigurationRecord& r) {
  return devicelink::kVideoModes[r.videoMode()].height;
}
inline const char* recordStandard(const ConfigurationRecord& r) {
  return devicelink::kVideoModes[r.videoMode()].standard;
}
// Frames per second as the fraction full rate (30 NTSC, 25 PAL) over 2^code;
// the denominator is the frame-rate divisor of the video header.
inline int rateNumerator(const ConfigurationRecord& r) {
  return devicelink::kVideoModes[r.videoMode()].pal ? 25 : 30;
}
inline int rateDenominator(const ConfigurationRecord& r) {
  return 1 << (r.frameRate & 7);
}
inline int keyInterval(const ConfigurationRecord& r) {
  return devicelink::ipIntervalFrames(r.ipInterval & 7);
}
inline bool anyVideo(const ConfigurationRecord& r) {
  return (r.enables & 0x0F) != 0;
}
inline bool anyAudio(const ConfigurationRecord& r) {
  return (r.enables & 0xF0) != 0;
}

// True for an IPv4 address (network order) inside 127.0.0.0/8.
inline bool isLoopback(uint32_t addressNetworkOrder) {
  return (ntohl(addressNetworkOrder) >> 24) == 127;
}

}  // namespace stationhub::vidarasim
