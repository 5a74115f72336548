/*
 * Encodes and decodes the relay's little-endian records in buffers the caller owns: requests,
 * header, data and pacing packets, and uplink datagrams. Each packet parser first runs
 * checkRelayPacket, which checks the type and that the head's length plus 4 equals the datagram
 * size. It then checks its own type and minimum size, and fills a view that points into the
 * received bytes. The fragment helpers split a video frame into 1004-byte pieces for
 * buildDataPacket, and pacingInterval chooses the period a pacing packet carries.
 */
#include "link/RelayProtocol.h"

#include <cstdint>
#include <cstring>

#include "platform/ByteOrder.h"

namespace stationhub::link {

using platform::readLe16;
using platform::readLe32;
using platform::writeLe16;
using platform::writeLe32;

// Does no range checks. Callers rely on parseRelayRequest to reject a bad station, channel or
// command.
size_t buildRelayRequest(const RelayRequest& request, uint8_t out[kRelayRequestSize]) {
  writeLe16(out, request.command);
  out[2] = request.station;
  out[3] = request.channel;
  std::memcpy(out + 4, request.parameter, 4);
  return kRelayRequestSize;
}

RequestCheck parseRelayRequest(const uint8_t* data, size_t size, RelayRequest& out) {
  if (data == nullptr || size != kRelayRequestSize) return RequestCheck::kBadSize;
  const uint8_t station = data[2];
  const uint8_t channel = data[3];
  // Station is checked before channel and command, so a request with several bad fields reports
  // kBadStation.
  if (station >= kStations) return RequestCheck::kBadStation;
  if (channel >= kChannels) return RequestCheck::kBadChannel;
  const uint16_t command = readLe16(data);
  // 1..4 is kLogin through kAudioOut.
  if (command < 1 || command > 4) return RequestCheck::kBadCommand;
  out.command = command;
  out.station = station;
  out.channel = channel;
  std::memcpy(out.parameter, data + 4, 4);
  return RequestCheck::kOk;
}

bool checkRelayPacket(const uint8_t* data, size_t size, PacketHead& head) {
  if (data == nullptr || size < kPacketHeadSize) return false;
  const uint16_t type = readLe16(data);
  const uint16_t length = readLe16(data + 2);
  // For example, a data packet with a 4-byte payload has length 20 and must arrive as exactly 24
  // bytes.
  if (size != length + kPacketHeadSize) return false;
  if (type < 1 || type > 3) return false;
  head.type = type;
  head.length = length;
  return true;
}

bool packetMediaFlag(const uint8_t* data, size_t size, uint8_t& mediaFlag) {
  PacketHead head;
  // A head-only packet (length 0, size 4) passes the check but has no byte 4 to read.
  if (!checkRelayPacket(data, size, head) || size <= 4) return false;
  mediaFlag = data[4];
  return true;
}

size_t buildHeaderPacket(uint8_t* out, size_t capacity, uint8_t mediaFlag, const uint8_t* header,
                         size_t size) {
  // The length field counts the flag, the reserved byte, the 2-byte size and the header, hence
  // size + 4. A 5-byte video header gives length 9 in a 13-byte datagram.
  if (size + 8 > kMaxDatagram || capacity < size + 8) return 0;
  writeLe16(out, static_cast<uint16_t>(PacketType::kHeader));
  writeLe16(out + 2, static_cast<uint16_t>(size + 4));
  out[4] = mediaFlag;
  out[5] = 0;
  writeLe16(out + 6, static_cast<uint16_t>(size));
  if (size > 0) std::memcpy(out + 8, header, size);
  return size + 8;
}

bool parseHeaderPacket(const uint8_t* data, size_t size, HeaderPacketView& out) {
  PacketHead head;
  if (!checkRelayPacket(data, size, head)) return false;
  if (head.type != static_cast<uint16_t>(PacketType::kHeader) || size < 8) return false;
  const uint16_t headerSize = readLe16(data + 6);
  // size - 8 cannot wrap here because size >= 8 was checked just above.
  if (headerSize > size - 8) return false;
  out.mediaFlag = data[4];
  out.size = headerSize;
  out.header = data + 8;
  return true;
}

size_t buildDataPacket(uint8_t* out, size_t capacity, const DataPacketFields& fields,
                       const uint8_t* payload, size_t payloadLength) {
  if (payloadLength > kFragmentSize) return 0;
  const size_t total = payloadLength + kDataPacketHeadSize;
  if (capacity < total) return 0;
  writeLe16(out, static_cast<uint16_t>(PacketType::kData));
  // The length is the payload plus the 16 head bytes after the 4-byte common head. A 1004-byte
  // payload gives length 1020 and a datagram of exactly kMaxDatagram (1024).
  writeLe16(out + 2, static_cast<uint16_t>(payloadLength + 16));
  out[4] = fields.mediaFlag;
  out[5] = out[6] = out[7] = 0;
  writeLe32(out + 8, fields.frameNumber);
  out[12] = fields.fragmentIndex;
  out[13] = fields.fragmentCount;
  out[14] = fields.keyFlag;
  out[15] = 0;
  writeLe16(out + 16, static_cast<uint16_t>(payloadLength));
  writeLe16(out + 18, 0);
  if (payloadLength > 0) std::memcpy(out + kDataPacketHeadSize, payload, payloadLength);
  return total;
}

bool parseDataPacket(const uint8_t* data, size_t size, DataPacketView& out) {
  PacketHead head;
  if (!checkRelayPacket(data, size, head)) return false;
  if (head.type != static_cast<uint16_t>(PacketType::kData) || size < kDataPacketHeadSize)
    return false;
  const uint16_t payloadLength = readLe16(data + 16);
  // A length shorter than the bytes present is accepted, and the view covers only payloadLength
  // bytes.
  if (payloadLength > size - kDataPacketHeadSize) return false;
  out.fields.mediaFlag = data[4];
  out.fields.frameNumber = readLe32(data + 8);
  out.fields.fragmentIndex = data[12];
  out.fields.fragmentCount = data[13];
  out.fields.keyFlag = data[14];
  out.payloadLength = payloadLength;
  out.payload = data + kDataPacketHeadSize;
  return true;
}

size_t buildPacingPacket(uint8_t* out, size_t capacity, uint16_t intervalMs) {
  if (capacity < kPacingPacketSize) return 0;
  writeLe16(out, static_cast<uint16_t>(PacketType::kPacing));
  // Length 6 covers the 2-byte interval and 4 reserved bytes, for 10 bytes in all.
  writeLe16(out + 2, 6);
  writeLe16(out + 4, intervalMs);
  writeLe32(out + 6, 0);
  return kPacingPacketSize;
}

bool parsePacingPacket(const uint8_t* data, size_t size, uint16_t& intervalMs) {
  PacketHead head;
  if (!checkRelayPacket(data, size, head)) return false;
  // At least 6 bytes guarantees bytes 4..5, which hold the interval, are present.
  if (head.type != static_cast<uint16_t>(PacketType::kPacing) || size < 6) return false;
  intervalMs = readLe16(data + 4);
  return true;
}

uint16_t pacingInterval(int frameRateSetting, int videoMode) {
  static constexpr uint16_t kNtsc[6] = {33, 66, 132, 264, 528, 1056};
  static constexpr uint16_t kPal[6] = {40, 80, 160, 320, 640, 1280};
  // For example, setting 7 is clamped to 5, giving 1056 ms for NTSC or 1280 ms for PAL.
  int setting = frameRateSetting;
  if (setting < 0) setting = 0;
  if (setting > 5) setting = 5;
  return videoMode == 0 ? kNtsc[setting] : kPal[setting];
}

int fragmentCount(size_t frameSize) {
  // Rounds up: 2008 bytes gives 2 fragments, 2009 gives 3, and 0 gives 0.
  const size_t count = frameSize / kFragmentSize + (frameSize % kFragmentSize != 0 ? 1 : 0);
  // Clamped so a huge size cannot overflow the int result.
  return count > static_cast<size_t>(INT32_MAX) ? INT32_MAX : static_cast<int>(count);
}

size_t fragmentPayloadSize(size_t frameSize, int index) {
  const int count = fragmentCount(frameSize);
  // An empty frame has count 0, so every index yields 0.
  if (index < 0 || index >= count) return 0;
  if (index < count - 1) return kFragmentSize;
  // For example, 2009 bytes makes 3 fragments, and the last carries 2009 - 2008 = 1 byte.
  return frameSize - static_cast<size_t>(count - 1) * kFragmentSize;
}

size_t buildUplinkDatagram(uint8_t* out, size_t capacity, const uint8_t token[kUplinkTokenSize],
                           const uint8_t* mp3, size_t size) {
  // At most 1020 bytes, so with the 4-byte token the datagram fits kMaxDatagram.
  if (size > kMaxUplinkPayload) return 0;
  if (capacity < size + kUplinkTokenSize) return 0;
  std::memcpy(out, token, kUplinkTokenSize);
  if (size > 0) std::memcpy(out + kUplinkTokenSize, mp3, size);
  return size + kUplinkTokenSize;
}

bool parseUplinkDatagram(const uint8_t* data, size_t size, UplinkDatagramView& out) {
  if (data == nullptr || size < kUplinkTokenSize || size > kMaxDatagram) return false;
  out.token = data;
  out.mp3 = data + kUplinkTokenSize;
  // May be 0 for a datagram that carries only the token.
  out.size = size - kUplinkTokenSize;
  return true;
}

}  // namespace stationhub::link
