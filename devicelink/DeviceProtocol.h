#pragma once

#include <cstddef>
#include <cstdint>

#include "link/RelayProtocol.h"
#include "link/StreamHeaders.h"

// The protocol spoken between a VideoServerLink and a Vidara video server: the
// endpoints, every packet layout in both directions, the configuration record
// with its edit rules, and the value tables of the device settings.
//
// Multi-byte integers are little-endian; IPv4 addresses travel in network order
// (the four bytes of the dotted form in order) and are passed around here as
// 32-bit values already in network order, as in sockaddr_in::sin_addr.s_addr.
//
// Builders write into a caller's fixed buffer and return the number of bytes
// written (0 when the buffer is too small or an argument is out of range);
// parsers return false for anything the receiving side must ignore.
//
// The 5-byte video and 9-byte audio stream headers inside the stream header
// datagrams are link::VideoHeader and link::AudioHeader (link/StreamHeaders.h):
// they travel unchanged to the relay and its clients.
namespace stationhub::devicelink {

// Ports on the video server.
inline constexpr uint16_t kAudioOutPort = 8000;  // MP3 frame packets
inline constexpr uint16_t kLinkPort = 8001;      // link requests and readiness probes
inline constexpr uint16_t kCommandPort = 8002;   // command packets
inline constexpr uint16_t kSerialPort = 8100;    // TCP, raw RS-232 bytes both ways

// Sizes.
inline constexpr size_t kConfigurationRecordSize = 5;
inline constexpr size_t kLinkRequestSize = 13;
inline constexpr size_t kReplyReceiveSize = 20;  // the link reads at most this much of a reply
inline constexpr size_t kStatusReplySize = 5;
inline constexpr size_t kConfigurationReplySize = 6;
inline constexpr size_t kQueryReplySize = 10;
inline constexpr size_t kStreamDatagramMax = 1500;
inline constexpr size_t kStreamDatagramHeaderSize = 4;
inline constexpr size_t kFragmentHeaderSize = 4;
inline constexpr size_t kFragmentDataMax =
    kStreamDatagramMax - kStreamDatagramHeaderSize - kFragmentHeaderSize;  // 1492
inline constexpr size_t kFrameBufferSize = 786432;  // a frame holds less than this
inline constexpr size_t kStreamReceiveBuffer = 1048576;
inline constexpr size_t kMp3FrameSize = 417;  // 418 with the padding bit
inline constexpr size_t kMp3FramePacketMax = 2 + 418;
inline constexpr size_t kSerialSendMax = 255;
inline constexpr size_t kSerialReceiveMax = 256;

// Timing kept by the link.
inline constexpr int kExchangeTimeoutMs = 2500;  // link request, query, configuration command
inline constexpr int kProbeTimeoutMs = 500;      // readiness probe
inline constexpr int kKeepAlivePeriodMs = 100;
inline constexpr int kServerDownMisses = 50;  // ticks without a keep-alive reply

// Command packet codes (first byte of a packet to kCommandPort). The same codes
// stand in byte 4 of the replies that answer them.
enum class Command : uint8_t {
  kQuery = 1,
  kKeepAlive = 2,
  kConfigure = 3,
  kReset = 4,
  kUnlink = 5,
};

// Stream datagram types and kinds.
inline constexpr uint8_t kTypeStreamHeader = 0xA0;
inline constexpr uint8_t kTypeFragment = 0xD0;
inline constexpr uint8_t kKindVideo = 1;
inline constexpr uint8_t kKindAudio = 2;

// Fragment flag bits.
inline constexpr uint8_t kFlagKey = 0x01;
inline constexpr uint8_t kFlagMotion = 0x04;
inline constexpr uint8_t kFlagChannelShift = 4;
inline constexpr uint8_t kFlagReservedMask = 0xC0;  // must be 0, else the fragment is ignored

// A video server has as many channels as a relay station.
inline constexpr int kChannels = link::kChannels;

// ---------------------------------------------------------------------------
// Value tables.

struct VideoModeInfo {
  const char* standard;
  int width;
  int height;
  bool pal;
  bool full;
};
inline constexpr VideoModeInfo kVideoModes[4] = {
    {"NTSC CIF", 320, 240, false, false},
    {"NTSC full", 640, 480, false, true},
    {"PAL CIF", 352, 288, true, false},
    {"PAL full", 704, 576, true, true},
};
inline constexpr int kVideoModeCount = 4;
inline constexpr int kFrameRateCodeCount = 6;   // 0..5
inline constexpr int kIPIntervalCodeCount = 8;  // 0..7
inline constexpr int kQuantizationMin = 1;
inline constexpr int kQuantizationMax = 31;
inline constexpr int kMotionSensitivityMax = 63;

inline constexpr bool isFullMode(int mode) {
  return mode == 1 || mode == 3;
}
// Frames per second of a frame-rate code: the full rate (30 NTSC, 25 PAL) over 2^code.
double framesPerSecond(int frameRateCode, bool pal);
// One intra frame every 2^(code+1) frames.
inline constexpr int ipIntervalFrames(int code) {
  return 2 << code;
}

// ---------------------------------------------------------------------------
// The configuration record: the same five bytes in the link request, the
// configuration command and the query reply.
struct ConfigurationRecord {
  uint8_t enables = 0;       // bit n video of channel n, bit n+4 its audio
  uint8_t mode = 0x2A;       // bits 0-1 video mode, bits 2-7 motion sensitivity
  uint8_t frameRate = 0;     // 0..5
  uint8_t quantization = 5;  // 1..31
  uint8_t ipInterval = 4;    // 0..7

  bool operator==(const ConfigurationRecord&) const = default;

  bool videoEnabled(int channel) const { return (enables >> channel) & 1; }
  bool audioEnabled(int channel) const { return (enables >> (channel + 4)) & 1; }
  int videoMode() const { return mode & 0x03; }
  int motionSensitivity() const { return mode >> 2; }

  // The edit rules. A full mode carries at most one video channel, and an audio
  // bit is on only while the video bit of its channel is on. Setters with a
  // range return false, changing nothing, for a value outside it. A channel
  // outside 0..3 changes nothing.
  void setVideoEnable(int channel, bool on);
  void setAudioEnable(int channel, bool on);
  bool setVideoMode(int32_t mode);
  bool setMotionSensitivity(int32_t sensitivity);
  bool setFrameRate(int32_t code);
  bool setQuantization(int32_t quantization);
  bool setIPInterval(int32_t code);

  // A record read from the wire is taken as it comes, without the edit rules.
  void write(uint8_t* out) const;
  static ConfigurationRecord read(const uint8_t* in);
};

// ---------------------------------------------------------------------------
// Host side: packets the link sends.

// 13 bytes to kLinkPort. A readiness probe is a link request with avLocalPort 0.
size_t buildLinkRequest(uint8_t* out, size_t capacity, uint32_t hostAddress, uint16_t localPort,
                        uint16_t avLocalPort, const ConfigurationRecord& record);
// One command byte to kCommandPort (query, keep-alive, reset, unlink).
size_t buildCommand(uint8_t* out, size_t capacity, Command command);
// Configuration command: code 3 and the record, 6 bytes.
size_t buildConfigurationCommand(uint8_t* out, size_t capacity, const ConfigurationRecord& record);
// MP3 frame packet to kAudioOutPort: sequence number then the 417- or 418-byte frame.
size_t buildMp3FramePacket(uint8_t* out, size_t capacity, uint16_t sequence, const uint8_t* frame,
                           size_t frameSize);

// Host side: replies the link reads (at most kReplyReceiveSize bytes).

// 5 bytes with byte 4 = 2, wherever it arrives.
bool isKeepAliveReply(const uint8_t* data, size_t size);

// ---------------------------------------------------------------------------
// Video-server side: packets the server reads.

struct LinkRequest {
  uint32_t hostAddress = 0;  // network order
  uint16_t localPort = 0;
  uint16_t avLocalPort = 0;  // 0 in a readiness probe
  ConfigurationRecord record;
};
bool parseLinkRequest(const uint8_t* data, size_t size, LinkRequest& out);

struct CommandPacket {
  Command command = Command::kQuery;
  bool hasRecord = false;  // configuration command only
  ConfigurationRecord record;
};
// Accepts codes 1..5; a configuration command needs its 5-byte record.
bool parseCommandPacket(const uint8_t* data, size_t size, CommandPacket& out);

struct Mp3FramePacket {
  uint16_t sequence = 0;
  const uint8_t* frame = nullptr;  // points into the parsed datagram
  size_t frameSize = 0;            // 417 or 418
};
bool parseMp3FramePacket(const uint8_t* data, size_t size, Mp3FramePacket& out);

// Video-server side: replies it sends to the link's LocalPort. Bytes 0 to 3 of
// a reply are never read by the link; these builders fill them with zeros.
// Everything else about the server's conduct (which refusal codes it uses, how
// long it streams without keep-alive commands, what quantization and motion
// sensitivity do, what a reset does) is the server's own: the link relies only
// on the reply forms and the stream layout defined here.
size_t buildStatusReply(uint8_t* out, size_t capacity, uint8_t status);  // link request, probe
size_t buildKeepAliveReply(uint8_t* out, size_t capacity);
size_t buildConfigurationReply(uint8_t* out, size_t capacity, int8_t status);
size_t buildQueryReply(uint8_t* out, size_t capacity, const ConfigurationRecord& record);

// Video-server side: stream datagrams to the link's AV_LocalPort. A stream
// header datagram is the 4-byte datagram head and the header, exactly
// link::kVideoHeaderSize or link::kAudioHeaderSize bytes long.
size_t buildVideoHeader(uint8_t* out, size_t capacity, const link::VideoHeader& header);
size_t buildAudioHeader(uint8_t* out, size_t capacity, const link::AudioHeader& header);
inline constexpr uint8_t fragmentFlags(int channel, bool key, bool motion) {
  return static_cast<uint8_t>(((channel & 3) << kFlagChannelShift) | (key ? kFlagKey : 0) |
                              (motion ? kFlagMotion : 0));
}
// One fragment datagram; dataSize at most kFragmentDataMax.
size_t buildFragment(uint8_t* out, size_t capacity, uint8_t kind, uint8_t frameNumber,
                     uint8_t index, uint8_t count, uint8_t flags, const uint8_t* data,
                     size_t dataSize);
// Fragments needed for a frame of frameSize bytes (at least 1).
inline constexpr size_t fragmentCountFor(size_t frameSize) {
  return frameSize == 0 ? 1 : (frameSize + kFragmentDataMax - 1) / kFragmentDataMax;
}

// ---------------------------------------------------------------------------
// Host side: stream datagrams.

struct StreamDatagram {
  uint8_t type = 0;
  uint8_t kind = 0;
  uint16_t length = 0;  // payload length L
  const uint8_t* payload = nullptr;
};
// Accepted when size is at least 7 and at least L + 4; bytes beyond L + 4 are
// ignored. Type and kind are not checked here.
bool parseStreamDatagram(const uint8_t* data, size_t size, StreamDatagram& out);

struct Fragment {
  uint8_t frameNumber = 0;
  uint8_t index = 0;
  uint8_t count = 0;
  uint8_t flags = 0;
  int channel = 0;  // flags bits 4-5
  bool key = false;
  bool motion = false;
  const uint8_t* data = nullptr;
  size_t dataSize = 0;
};
// A fragment payload needs L of at least 4 and flags bits 6-7 clear.
bool parseFragment(const uint8_t* payload, size_t length, Fragment& out);

}  // namespace stationhub::devicelink
