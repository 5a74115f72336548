#pragma once

#include <cstddef>
#include <cstdint>

#include "link/StreamHeaders.h"

// The relay protocol between Stationhub and its clients: fixed little-endian
// records, every datagram at most 1024 bytes. Builders write into buffers the
// caller owns and return the datagram size (0 when the record cannot be built);
// parsers check a received datagram and fill a view of it. Nothing allocates.
namespace stationhub::link {

inline constexpr size_t kMaxDatagram = 1024;
inline constexpr size_t kRelayRequestSize = 8;
inline constexpr size_t kPacketHeadSize = 4;
inline constexpr size_t kFragmentSize = 1004;
inline constexpr size_t kDataPacketHeadSize = 20;
inline constexpr size_t kPacingPacketSize = 10;
inline constexpr size_t kVideoHeaderPacketSize = 8 + kVideoHeaderSize;  // 13
inline constexpr size_t kAudioHeaderPacketSize = 8 + kAudioHeaderSize;  // 17
inline constexpr size_t kUplinkTokenSize = 4;
inline constexpr size_t kMaxUplinkPayload = kMaxDatagram - kUplinkTokenSize;  // 1020
// The fragment count travels in one byte.
inline constexpr int kMaxFragments = 255;
inline constexpr size_t kMaxFragmentedFrame = kMaxFragments * kFragmentSize;  // 256,020 bytes

inline constexpr int kStations = 16;
// Channels of one video server; the one definition for every table indexed by channel.
inline constexpr int kChannels = 4;

// The relay's request port (streams go out from it too) and the first uplink
// port; station s takes MP3 data on kDefaultUplinkPort + s.
inline constexpr uint16_t kDefaultRelayPort = 25500;
inline constexpr uint16_t kDefaultUplinkPort = 25501;

enum class RelayCommand : uint16_t { kLogin = 1, kKeepAlive = 2, kLogout = 3, kAudioOut = 4 };
enum class PacketType : uint16_t { kHeader = 1, kData = 2, kPacing = 3 };
inline constexpr uint8_t kMediaVideo = 1;
inline constexpr uint8_t kMediaAudio = 0;

// RelayRequest, client to the relay port.
struct RelayRequest {
  uint16_t command = 0;
  uint8_t station = 0;
  uint8_t channel = 0;
  uint8_t parameter[4] = {0, 0, 0, 0};  // audio-out: the uplink token
};

// Why a request is dropped; the relay drops every result but kOk without a trace.
enum class RequestCheck { kOk, kBadSize, kBadStation, kBadChannel, kBadCommand };

// Writes the 8-byte request; returns 8.
size_t buildRelayRequest(const RelayRequest& request, uint8_t out[kRelayRequestSize]);
// The relay's checks, in its order: exactly 8 bytes, station 0..15, channel
// 0..3, command 1..4. `out` is filled only for kOk.
RequestCheck parseRelayRequest(const uint8_t* data, size_t size, RelayRequest& out);

// The 4-byte head of every relay-to-client packet.
struct PacketHead {
  uint16_t type = 0;
  uint16_t length = 0;  // bytes after the head
};

// The receiver's check: at least a head, size == length + 4 and type 1..3.
bool checkRelayPacket(const uint8_t* data, size_t size, PacketHead& head);

// The media flag (byte 4) of a packet that passed the receiver check; false
// when the packet is too short to carry it. Lets a receiver tell which stream a
// data packet belonged to when the packet itself cannot be parsed.
bool packetMediaFlag(const uint8_t* data, size_t size, uint8_t& mediaFlag);

// The parsers below are the receivers' rules. A size or payload-length field
// that claims more bytes than the datagram carries fails the parse; one that
// claims fewer is taken as it stands (the view covers the bytes it names), as
// every client of the relay has always read these packets. The relay itself
// never sends either: its fields always match the datagram.

// Header packet: 13 bytes for a 5-byte video header, 17 for a 9-byte audio
// header. Reserved byte 5 is written as zero. Returns size + 8, or 0 when
// `capacity` is too small or size does not fit the datagram.
size_t buildHeaderPacket(uint8_t* out, size_t capacity, uint8_t mediaFlag, const uint8_t* header,
                         size_t size);

struct HeaderPacketView {
  uint8_t mediaFlag = 0;
  uint16_t size = 0;
  const uint8_t* header = nullptr;
};
// False unless the packet passes the receiver check, is type 1, is at least 8
// bytes long, and its size field is no more than the bytes that follow.
bool parseHeaderPacket(const uint8_t* data, size_t size, HeaderPacketView& out);

// Fields of a data packet (the payload is passed separately).
struct DataPacketFields {
  uint8_t mediaFlag = 0;
  uint32_t frameNumber = 0;
  uint8_t fragmentIndex = 0;
  uint8_t fragmentCount = 1;
  uint8_t keyFlag = 0;
};

// Data packet: 20-byte head (reserved bytes zero) and the payload. Returns
// payloadLength + 20, or 0 when the payload exceeds 1004 bytes or the buffer.
size_t buildDataPacket(uint8_t* out, size_t capacity, const DataPacketFields& fields,
                       const uint8_t* payload, size_t payloadLength);

struct DataPacketView {
  DataPacketFields fields;
  uint16_t payloadLength = 0;
  const uint8_t* payload = nullptr;
};
// False unless the packet passes the receiver check, is type 2, is at least 20
// bytes long, and its payload length is no more than the bytes after the head.
bool parseDataPacket(const uint8_t* data, size_t size, DataPacketView& out);

// Pacing packet: 10 bytes, reserved bytes 6..9 written as zero. Returns 10, or 0
// when the buffer is too small.
size_t buildPacingPacket(uint8_t* out, size_t capacity, uint16_t intervalMs);
// False unless the packet passes the receiver check, is type 3 and carries the
// interval (at least 6 bytes; the reserved bytes after it are not looked at).
bool parsePacingPacket(const uint8_t* data, size_t size, uint16_t& intervalMs);

// Milliseconds between video frames for a frame-rate setting and a video mode
// (0 NTSC, anything else PAL). A setting outside 0..5, which only an edited
// settings file can hold, is taken as the nearest end of the table (below 0 as
// 0, above 5 as 5), so a client always gets a usable playout period.
uint16_t pacingInterval(int frameRateSetting, int videoMode);

// Fragmentation of a video frame into 1004-byte fragments. A frame of more
// than 255 fragments cannot be described by the one-byte count: such a frame
// is refused whole (frameFitsFragments() is false) and the sender drops it.
int fragmentCount(size_t frameSize);
// Bytes carried by fragment `index` of a frame of `frameSize` bytes.
size_t fragmentPayloadSize(size_t frameSize, int index);
inline bool frameFitsFragments(size_t frameSize) {
  return frameSize <= kMaxFragmentedFrame;
}

// Uplink datagram: the 4-byte token and up to 1020 bytes of MP3 data. Returns
// size + 4, or 0 when the data does not fit.
size_t buildUplinkDatagram(uint8_t* out, size_t capacity, const uint8_t token[kUplinkTokenSize],
                           const uint8_t* mp3, size_t size);

struct UplinkDatagramView {
  const uint8_t* token = nullptr;
  const uint8_t* mp3 = nullptr;
  size_t size = 0;
};
// False for a datagram shorter than 4 or larger than 1024 bytes.
bool parseUplinkDatagram(const uint8_t* data, size_t size, UplinkDatagramView& out);

}  // namespace stationhub::link
