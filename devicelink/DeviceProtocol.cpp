/*
 * Encodes and decodes the packets exchanged between the host link and a video server, and applies
 * the edit rules of the five-byte configuration record. Builders check the caller's capacity and
 * their arguments before writing anything, and return 0 when either fails. Parsers check sizes
 * before reading any byte and fill an output struct whose pointers point into the caller's
 * datagram. Sixteen-bit fields go through little-endian helpers, while IPv4 addresses are copied
 * byte for byte because they are already in network order. ConfigurationRecord::write and read are
 * the one place the record's five bytes are laid out, shared by the link request, the
 * configuration command and the query reply.
 */
#include "devicelink/DeviceProtocol.h"

#include <cstring>

#include "platform/ByteOrder.h"

namespace stationhub::devicelink {

using platform::readLe16;
using platform::writeLe16;

double framesPerSecond(int frameRateCode, bool pal) {
  if (frameRateCode < 0 || frameRateCode >= kFrameRateCodeCount) return 0.0;
  // Each code step halves the rate: PAL code 2 gives 25 / 4 = 6.25 frames per second and NTSC code
  // 0 gives 30, while an out-of-range code returns 0.0.
  return (pal ? 25.0 : 30.0) / static_cast<double>(1 << frameRateCode);
}

// ---------------------------------------------------------------------------
// Configuration record.

void ConfigurationRecord::setVideoEnable(int channel, bool on) {
  if (channel < 0 || channel >= kChannels) return;
  const uint8_t videoBit = static_cast<uint8_t>(1u << channel);
  const uint8_t audioBit = static_cast<uint8_t>(1u << (channel + 4));
  // Turning video off also clears the channel's audio bit, keeping audio on only while its video
  // is on.
  if (!on) {
    enables = static_cast<uint8_t>(enables & ~(videoBit | audioBit));
    return;
  }
  // A full mode carries one channel only: a second channel brings the standard
  // back to its CIF mode (3 to 2, 1 to 0).
  if ((enables & 0x0F & ~videoBit) != 0 && isFullMode(videoMode()))
    mode = static_cast<uint8_t>((mode & ~0x03) | (videoMode() - 1));
  // Example: in mode 3 with enables 0x11, enabling channel 1 finds other video bits 0x01, so the
  // mode drops to 2 and enables becomes 0x13; the channel's audio bit is not set here.
  enables = static_cast<uint8_t>(enables | videoBit);
}

void ConfigurationRecord::setAudioEnable(int channel, bool on) {
  if (channel < 0 || channel >= kChannels) return;
  const uint8_t audioBit = static_cast<uint8_t>(1u << (channel + 4));
  // Audio is turned on only while the channel's video bit is set; otherwise the call changes
  // nothing, so video must be enabled first.
  if (!on)
    enables = static_cast<uint8_t>(enables & ~audioBit);
  else if (videoEnabled(channel))
    enables = static_cast<uint8_t>(enables | audioBit);
}

bool ConfigurationRecord::setVideoMode(int32_t newMode) {
  if (newMode < 0 || newMode >= kVideoModeCount) return false;
  // Only bits 0-1 change and the motion sensitivity is kept: mode 0x2A with newMode 3 becomes
  // 0x2B.
  mode = static_cast<uint8_t>((mode & ~0x03) | newMode);
  if (isFullMode(newMode)) {
    // Keep only the lowest enabled channel, with its audio.
    for (int i = 0; i < kChannels; ++i) {
      if (videoEnabled(i)) {
        // The mask keeps that channel's video and audio bits and clears every other channel: for i
        // = 1 it is 0x22, so enables 0x36 becomes 0x22. With no video bit set, nothing changes.
        enables = static_cast<uint8_t>(enables & ((1u << i) | (1u << (i + 4))));
        break;
      }
    }
  }
  return true;
}

bool ConfigurationRecord::setMotionSensitivity(int32_t sensitivity) {
  if (sensitivity < 0 || sensitivity > kMotionSensitivityMax) return false;
  // The range check up to 63 keeps the shifted value within bits 2-7; sensitivity 10 becomes 0x28
  // beside the kept mode bits.
  mode = static_cast<uint8_t>((mode & 0x03) | (sensitivity << 2));
  return true;
}

bool ConfigurationRecord::setFrameRate(int32_t code) {
  if (code < 0 || code >= kFrameRateCodeCount) return false;
  frameRate = static_cast<uint8_t>(code);
  return true;
}

bool ConfigurationRecord::setQuantization(int32_t value) {
  if (value < kQuantizationMin || value > kQuantizationMax) return false;
  quantization = static_cast<uint8_t>(value);
  return true;
}

bool ConfigurationRecord::setIPInterval(int32_t code) {
  if (code < 0 || code >= kIPIntervalCodeCount) return false;
  ipInterval = static_cast<uint8_t>(code);
  return true;
}

// Wire order of the record: enables, mode, frame rate, quantization, I/P interval; the builders
// reserve these 5 bytes through their capacity checks.
void ConfigurationRecord::write(uint8_t* out) const {
  out[0] = enables;
  out[1] = mode;
  out[2] = frameRate;
  out[3] = quantization;
  out[4] = ipInterval;
}

// Values are taken as received, so a full mode with several channels or an out-of-range code can
// appear here; the edit rules hold only for changes made through the setters.
ConfigurationRecord ConfigurationRecord::read(const uint8_t* in) {
  ConfigurationRecord r;
  r.enables = in[0];
  r.mode = in[1];
  r.frameRate = in[2];
  r.quantization = in[3];
  r.ipInterval = in[4];
  return r;
}

// ---------------------------------------------------------------------------
// Host side.

size_t buildLinkRequest(uint8_t* out, size_t capacity, uint32_t hostAddress, uint16_t localPort,
                        uint16_t avLocalPort, const ConfigurationRecord& record) {
  // Layout: address in bytes 0-3, local port in 4-5, AV port in 6-7, record in 8-12.
  if (capacity < kLinkRequestSize) return 0;
  // The address is already in network order: its bytes go out as they lie.
  std::memcpy(out, &hostAddress, 4);
  writeLe16(out + 4, localPort);
  writeLe16(out + 6, avLocalPort);
  record.write(out + 8);
  return kLinkRequestSize;
}

size_t buildCommand(uint8_t* out, size_t capacity, Command command) {
  if (capacity < 1) return 0;
  // Any Command value is written, including kConfigure; buildConfigurationCommand is the form that
  // carries the record.
  out[0] = static_cast<uint8_t>(command);
  return 1;
}

size_t buildConfigurationCommand(uint8_t* out, size_t capacity, const ConfigurationRecord& record) {
  if (capacity < 1 + kConfigurationRecordSize) return 0;
  out[0] = static_cast<uint8_t>(Command::kConfigure);
  record.write(out + 1);
  return 1 + kConfigurationRecordSize;
}

size_t buildMp3FramePacket(uint8_t* out, size_t capacity, uint16_t sequence, const uint8_t* frame,
                           size_t frameSize) {
  // Only a 417-byte frame, or a 418-byte frame with padding, is accepted, which makes packets of
  // 419 or 420 bytes.
  if (frameSize != kMp3FrameSize && frameSize != kMp3FrameSize + 1) return 0;
  if (capacity < 2 + frameSize) return 0;
  writeLe16(out, sequence);
  std::memcpy(out + 2, frame, frameSize);
  return 2 + frameSize;
}

bool isKeepAliveReply(const uint8_t* data, size_t size) {
  // Only the size and byte 4 are examined, so 6-byte configuration replies and 10-byte query
  // replies never match.
  return size == kStatusReplySize && data[4] == static_cast<uint8_t>(Command::kKeepAlive);
}

// ---------------------------------------------------------------------------
// Video-server side.

bool parseLinkRequest(const uint8_t* data, size_t size, LinkRequest& out) {
  if (size != kLinkRequestSize) return false;
  // The memcpy keeps the address bytes in network order, the reverse of buildLinkRequest.
  std::memcpy(&out.hostAddress, data, 4);
  out.localPort = readLe16(data + 4);
  out.avLocalPort = readLe16(data + 6);
  out.record = ConfigurationRecord::read(data + 8);
  return true;
}

bool parseCommandPacket(const uint8_t* data, size_t size, CommandPacket& out) {
  if (size < 1) return false;
  const uint8_t code = data[0];
  // A configuration command shorter than 6 bytes fails as a whole rather than yielding no record,
  // and bytes after a command or its record are ignored.
  if (code < 1 || code > 5) return false;
  out.command = static_cast<Command>(code);
  out.hasRecord = false;
  if (out.command == Command::kConfigure) {
    if (size < 1 + kConfigurationRecordSize) return false;
    out.record = ConfigurationRecord::read(data + 1);
    out.hasRecord = true;
  }
  return true;
}

bool parseMp3FramePacket(const uint8_t* data, size_t size, Mp3FramePacket& out) {
  if (size != 2 + kMp3FrameSize && size != 2 + kMp3FrameSize + 1) return false;
  out.sequence = readLe16(data);
  // frame points into the caller's datagram, which must outlive the parsed packet.
  out.frame = data + 2;
  out.frameSize = size - 2;
  return true;
}

size_t buildStatusReply(uint8_t* out, size_t capacity, uint8_t status) {
  if (capacity < kStatusReplySize) return 0;
  std::memset(out, 0, 4);
  out[4] = status;
  return kStatusReplySize;
}

size_t buildKeepAliveReply(uint8_t* out, size_t capacity) {
  return buildStatusReply(out, capacity, static_cast<uint8_t>(Command::kKeepAlive));
}

size_t buildConfigurationReply(uint8_t* out, size_t capacity, int8_t status) {
  if (capacity < kConfigurationReplySize) return 0;
  std::memset(out, 0, 4);
  out[4] = static_cast<uint8_t>(Command::kConfigure);
  // The signed status is stored as its two's-complement byte, so -1 goes out as 0xFF.
  out[5] = static_cast<uint8_t>(status);
  return kConfigurationReplySize;
}

size_t buildQueryReply(uint8_t* out, size_t capacity, const ConfigurationRecord& record) {
  if (capacity < kQueryReplySize) return 0;
  std::memset(out, 0, 4);
  out[4] = static_cast<uint8_t>(Command::kQuery);
  // The record fills bytes 5-9, after the query code in byte 4.
  record.write(out + 5);
  return kQueryReplySize;
}

size_t buildVideoHeader(uint8_t* out, size_t capacity, const link::VideoHeader& header) {
  constexpr size_t kSize = link::kVideoHeaderSize;
  if (capacity < kStreamDatagramHeaderSize + kSize) return 0;
  // Datagram head: type, kind and the payload length as 16-bit little-endian, with the video
  // header at offset 4.
  out[0] = kTypeStreamHeader;
  out[1] = kKindVideo;
  writeLe16(out + 2, kSize);
  link::writeVideoHeader(out + kStreamDatagramHeaderSize, header);
  return kStreamDatagramHeaderSize + kSize;
}

size_t buildAudioHeader(uint8_t* out, size_t capacity, const link::AudioHeader& header) {
  constexpr size_t kSize = link::kAudioHeaderSize;
  if (capacity < kStreamDatagramHeaderSize + kSize) return 0;
  out[0] = kTypeStreamHeader;
  out[1] = kKindAudio;
  writeLe16(out + 2, kSize);
  link::writeAudioHeader(out + kStreamDatagramHeaderSize, header);
  return kStreamDatagramHeaderSize + kSize;
}

size_t buildFragment(uint8_t* out, size_t capacity, uint8_t kind, uint8_t frameNumber,
                     uint8_t index, uint8_t count, uint8_t flags, const uint8_t* data,
                     size_t dataSize) {
  // A full fragment of 1492 data bytes makes a 1500-byte datagram, the stream maximum.
  const size_t total = kStreamDatagramHeaderSize + kFragmentHeaderSize + dataSize;
  if (dataSize > kFragmentDataMax || capacity < total) return 0;
  out[0] = kTypeFragment;
  out[1] = kind;
  // The length field counts the fragment header and data, not the 4-byte datagram head.
  writeLe16(out + 2, static_cast<uint16_t>(kFragmentHeaderSize + dataSize));
  out[4] = frameNumber;
  out[5] = index;
  out[6] = count;
  out[7] = flags;
  // A zero-byte fragment copies nothing, so data is not read at all in that case.
  if (dataSize > 0) std::memcpy(out + 8, data, dataSize);
  return total;
}

// ---------------------------------------------------------------------------
// Host side: stream datagrams.

bool parseStreamDatagram(const uint8_t* data, size_t size, StreamDatagram& out) {
  if (size < 7) return false;
  out.type = data[0];
  out.kind = data[1];
  out.length = readLe16(data + 2);
  // The length field is checked against the bytes present, so the payload never runs past the
  // datagram: L = 1000 in a 900-byte datagram is rejected.
  if (size < static_cast<size_t>(out.length) + kStreamDatagramHeaderSize) return false;
  out.payload = data + kStreamDatagramHeaderSize;
  return true;
}

bool parseFragment(const uint8_t* payload, size_t length, Fragment& out) {
  if (length < kFragmentHeaderSize) return false;
  const uint8_t flags = payload[3];
  // Bits 6-7 must be clear; flags 0x25 then gives channel 2 with key and motion, and bits 1 and 3
  // are kept in flags unchecked.
  if ((flags & kFlagReservedMask) != 0) return false;
  out.frameNumber = payload[0];
  out.index = payload[1];
  out.count = payload[2];
  out.flags = flags;
  out.channel = flags >> kFlagChannelShift;
  out.key = (flags & kFlagKey) != 0;
  out.motion = (flags & kFlagMotion) != 0;
  out.data = payload + kFragmentHeaderSize;
  // dataSize follows the given length, so bytes of the datagram beyond it are left out.
  out.dataSize = length - kFragmentHeaderSize;
  return true;
}

}  // namespace stationhub::devicelink
