/*
 * Tests for the device link's protocol layer. They cover the five-byte configuration record and
 * the rules its setters keep, the tables of video modes, frame rates and IP intervals, and the
 * builders and parsers of link requests, commands, replies, MP3 frame packets, stream datagrams
 * and fragments. Most packet tests build into a fixed buffer and then parse it back or check
 * single bytes. A change to a layout therefore fails both a byte check and a round trip. The two
 * parameterized suites take their case tables through a name generator, so each failure is
 * reported under its case's name.
 */
#include "devicelink/DeviceProtocol.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <vector>

namespace stationhub::devicelink {
namespace {

// The bytes are written as enables, mode, frame rate, quantization and IP interval. The mode byte
// 0x2A splits into the low two bits 0b10 (video mode 2) and the upper six bits 0b1010 (motion
// sensitivity 10).
TEST(ConfigurationRecord, NewRecordHoldsTheDeviceDefaults) {
  const ConfigurationRecord r;
  uint8_t bytes[5];
  r.write(bytes);
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 5), (std::vector<uint8_t>{0, 0x2A, 0, 5, 4}));
  EXPECT_EQ(r.videoMode(), 2);
  EXPECT_EQ(r.motionSensitivity(), 10);
}

// One edit of the record: starting enables and mode byte, the edit, and what
// must stand afterwards.
struct EditCase {
  const char* name;
  uint8_t enables;
  uint8_t mode;
  // Chooses which setter the case calls. The channel field is read only by the kVideo and kAudio
  // edits.
  enum Op { kVideo, kAudio, kMode, kSense, kRate, kQuant, kInterval } op;
  int channel;
  int32_t value;
  bool accepted;
  // Enables hold video channel n in bit n and its audio in bit 4+n. For example, 0x33 means video
  // and audio on for channels 0 and 1.
  uint8_t wantEnables;
  uint8_t wantMode;
};

class ConfigurationEdit : public ::testing::TestWithParam<EditCase> {};

TEST_P(ConfigurationEdit, FollowsTheEditRules) {
  const EditCase& c = GetParam();
  ConfigurationRecord r;
  r.enables = c.enables;
  r.mode = c.mode;
  // The snapshot lets a rejected edit be checked against the whole record, frame rate and the
  // other bytes included, through the record's equality operator.
  const ConfigurationRecord before = r;
  // The enable setters' results are not read, so their cases must expect acceptance.
  bool accepted = true;
  switch (c.op) {
    case EditCase::kVideo:
      r.setVideoEnable(c.channel, c.value != 0);
      break;
    case EditCase::kAudio:
      r.setAudioEnable(c.channel, c.value != 0);
      break;
    case EditCase::kMode:
      accepted = r.setVideoMode(c.value);
      break;
    case EditCase::kSense:
      accepted = r.setMotionSensitivity(c.value);
      break;
    case EditCase::kRate:
      accepted = r.setFrameRate(c.value);
      break;
    case EditCase::kQuant:
      accepted = r.setQuantization(c.value);
      break;
    case EditCase::kInterval:
      accepted = r.setIPInterval(c.value);
      break;
  }
  EXPECT_EQ(accepted, c.accepted);
  EXPECT_EQ(r.enables, c.wantEnables);
  EXPECT_EQ(r.mode, c.wantMode);
  // A refused value must leave every field untouched, not just the enables and the mode byte.
  if (!c.accepted) {
    EXPECT_EQ(r, before);
  }
}

// Trace of FullModeKeepsLowestChannel: 0x6A is video on channels 1 and 3 with audio on channels 1
// and 2. Mode 1 keeps only video 1 and audio 1, giving 0x22. The mode bits change from 2 to 1, so
// 0x2A becomes 0x29.
INSTANTIATE_TEST_SUITE_P(
    Rules, ConfigurationEdit,
    ::testing::Values(
        // Turning video off takes the channel's audio with it.
        EditCase{"VideoOffClearsAudio", 0x33, 0x2A, EditCase::kVideo, 1, 0, true, 0x11, 0x2A},
        // A second channel brings a full mode back to the CIF mode of its standard.
        EditCase{"SecondChannelPalFullToCif", 0x01, 0x2B, EditCase::kVideo, 1, 1, true, 0x03, 0x2A},
        EditCase{"SecondChannelNtscFullToCif", 0x01, 0x29, EditCase::kVideo, 2, 1, true, 0x05,
                 0x28},
        EditCase{"FirstChannelKeepsFullMode", 0x00, 0x2B, EditCase::kVideo, 1, 1, true, 0x02, 0x2B},
        EditCase{"SameChannelAgainKeepsFullMode", 0x01, 0x2B, EditCase::kVideo, 0, 1, true, 0x01,
                 0x2B},
        EditCase{"CifModeUnchangedBySecondChannel", 0x01, 0x2A, EditCase::kVideo, 3, 1, true, 0x09,
                 0x2A},
        // Audio follows its video bit.
        EditCase{"AudioWithoutVideoChangesNothing", 0x01, 0x2A, EditCase::kAudio, 2, 1, true, 0x01,
                 0x2A},
        EditCase{"AudioWithVideo", 0x04, 0x2A, EditCase::kAudio, 2, 1, true, 0x44, 0x2A},
        EditCase{"AudioOff", 0x44, 0x2A, EditCase::kAudio, 2, 0, true, 0x04, 0x2A},
        // A full mode keeps only the lowest enabled channel and its audio.
        EditCase{"FullModeKeepsLowestChannel", 0x6A, 0x2A, EditCase::kMode, 0, 1, true, 0x22, 0x29},
        EditCase{"FullModeWithNoChannel", 0x00, 0x2A, EditCase::kMode, 0, 3, true, 0x00, 0x2B},
        EditCase{"CifModeKeepsChannels", 0x6A, 0x2B, EditCase::kMode, 0, 2, true, 0x6A, 0x2A},
        EditCase{"ModeOutOfRange", 0x03, 0x2A, EditCase::kMode, 0, 4, false, 0x03, 0x2A},
        EditCase{"ModeNegative", 0x03, 0x2A, EditCase::kMode, 0, -1, false, 0x03, 0x2A},
        // Motion sensitivity sits in bits 2-7 of the mode byte.
        EditCase{"SensitivityKeepsMode", 0x00, 0x2B, EditCase::kSense, 0, 63, true, 0x00, 0xFF},
        EditCase{"SensitivityZero", 0x00, 0x2B, EditCase::kSense, 0, 0, true, 0x00, 0x03},
        EditCase{"SensitivityTooHigh", 0x00, 0x2B, EditCase::kSense, 0, 64, false, 0x00, 0x2B},
        EditCase{"RateTooHigh", 0x00, 0x2A, EditCase::kRate, 0, 6, false, 0x00, 0x2A},
        EditCase{"QuantizationZero", 0x00, 0x2A, EditCase::kQuant, 0, 0, false, 0x00, 0x2A},
        EditCase{"Quantization32", 0x00, 0x2A, EditCase::kQuant, 0, 32, false, 0x00, 0x2A},
        EditCase{"IntervalTooHigh", 0x00, 0x2A, EditCase::kInterval, 0, 8, false, 0x00, 0x2A}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConfigurationRecord, RangeEditsSetTheirByte) {
  ConfigurationRecord r;
  EXPECT_TRUE(r.setFrameRate(5));
  EXPECT_TRUE(r.setQuantization(31));
  EXPECT_TRUE(r.setIPInterval(7));
  // The last write wins. 1 is the lowest accepted quantization, since the table shows 0 refused.
  EXPECT_TRUE(r.setQuantization(1));
  EXPECT_EQ(r.frameRate, 5);
  EXPECT_EQ(r.quantization, 1);
  EXPECT_EQ(r.ipInterval, 7);
}

// Modes 0-3 are NTSC CIF, NTSC full, PAL CIF and PAL full. The rate index n divides the base rate
// by 2^n: 30/32 = 0.9375 for NTSC and 25/32 = 0.78125 for PAL. The interval index n gives 2^(n+1)
// frames, so 4 gives 32.
TEST(ValueTables, ModesRatesAndIntervals) {
  EXPECT_EQ(kVideoModes[0].width, 320);
  EXPECT_EQ(kVideoModes[1].height, 480);
  EXPECT_EQ(kVideoModes[2].width, 352);
  EXPECT_EQ(kVideoModes[3].height, 576);
  EXPECT_DOUBLE_EQ(framesPerSecond(0, false), 30.0);
  EXPECT_DOUBLE_EQ(framesPerSecond(5, false), 0.9375);
  EXPECT_DOUBLE_EQ(framesPerSecond(1, true), 12.5);
  EXPECT_DOUBLE_EQ(framesPerSecond(5, true), 0.78125);
  EXPECT_EQ(ipIntervalFrames(0), 2);
  EXPECT_EQ(ipIntervalFrames(4), 32);
  EXPECT_EQ(ipIntervalFrames(7), 256);
}

// The request holds the host address in the byte order that inet_addr returns, then both ports low
// byte first, then the five record bytes, for 13 bytes in all. A 12-byte buffer or input is
// refused: building returns 0 and parsing returns false.
TEST(Packets, LinkRequestLayoutRoundTrips) {
  ConfigurationRecord record;
  record.enables = 0x11;
  uint8_t out[16];
  const uint32_t host = ::inet_addr("127.1.2.3");
  ASSERT_EQ(buildLinkRequest(out, sizeof(out), host, 0x1234, 0xABCD, record), 13u);
  const std::vector<uint8_t> want{127, 1, 2, 3, 0x34, 0x12, 0xCD, 0xAB, 0x11, 0x2A, 0, 5, 4};
  EXPECT_EQ(std::vector<uint8_t>(out, out + 13), want);
  LinkRequest parsed;
  ASSERT_TRUE(parseLinkRequest(out, 13, parsed));
  EXPECT_EQ(parsed.hostAddress, host);
  EXPECT_EQ(parsed.localPort, 0x1234);
  EXPECT_EQ(parsed.avLocalPort, 0xABCD);
  EXPECT_EQ(parsed.record, record);
  EXPECT_FALSE(parseLinkRequest(out, 12, parsed));
  EXPECT_EQ(buildLinkRequest(out, 12, host, 1, 2, record), 0u);
}

TEST(Packets, CommandsAndReplies) {
  uint8_t out[16];
  ConfigurationRecord record;
  record.quantization = 9;
  // A configuration command is one command byte followed by the record. Five bytes cut the record
  // short.
  ASSERT_EQ(buildConfigurationCommand(out, sizeof(out), record), 6u);
  CommandPacket command;
  ASSERT_TRUE(parseCommandPacket(out, 6, command));
  EXPECT_EQ(command.command, Command::kConfigure);
  EXPECT_EQ(command.record, record);
  EXPECT_FALSE(parseCommandPacket(out, 5, command));  // record cut short
  // The keep-alive command is the single byte 2. A one-byte packet starting with 6 is not parsed.
  ASSERT_EQ(buildCommand(out, sizeof(out), Command::kKeepAlive), 1u);
  EXPECT_EQ(out[0], 2);
  out[0] = 6;
  EXPECT_FALSE(parseCommandPacket(out, 1, command));

  // For the reply value -3, byte 4 is 3 and byte 5 is 0xFD, the low byte of -3 in two's
  // complement.
  ASSERT_EQ(buildConfigurationReply(out, sizeof(out), -3), 6u);
  EXPECT_EQ(out[4], 3);
  EXPECT_EQ(out[5], 0xFD);
  ASSERT_EQ(buildQueryReply(out, sizeof(out), record), 10u);
  EXPECT_EQ(out[4], 1);
  EXPECT_EQ(ConfigurationRecord::read(out + 5), record);

  // The keep-alive test demands exactly five bytes. A status reply written over the same buffer no
  // longer passes even at that length.
  ASSERT_EQ(buildKeepAliveReply(out, sizeof(out)), 5u);
  EXPECT_TRUE(isKeepAliveReply(out, 5));
  EXPECT_FALSE(isKeepAliveReply(out, 6));
  buildStatusReply(out, sizeof(out), 0);
  EXPECT_FALSE(isKeepAliveReply(out, 5));
}

// A packet is a two-byte sequence number, low byte first, followed by the frame. A 417-byte frame
// gives 419 bytes, and out[418] is frame[416]. Only 417- and 418-byte frames are accepted, so 416
// gives 0 and a 421-byte packet fails to parse.
TEST(Packets, Mp3FramePacketIs419Or420Bytes) {
  uint8_t frame[418];
  for (size_t i = 0; i < sizeof(frame); ++i) frame[i] = static_cast<uint8_t>(i);
  uint8_t out[kMp3FramePacketMax];
  ASSERT_EQ(buildMp3FramePacket(out, sizeof(out), 0xFFFE, frame, 417), 419u);
  EXPECT_EQ(out[0], 0xFE);
  EXPECT_EQ(out[1], 0xFF);
  EXPECT_EQ(out[2], 0);
  EXPECT_EQ(out[418], 416 & 0xFF);
  ASSERT_EQ(buildMp3FramePacket(out, sizeof(out), 7, frame, 418), 420u);
  Mp3FramePacket parsed;
  ASSERT_TRUE(parseMp3FramePacket(out, 420, parsed));
  EXPECT_EQ(parsed.sequence, 7);
  EXPECT_EQ(parsed.frameSize, 418u);
  EXPECT_EQ(buildMp3FramePacket(out, sizeof(out), 0, frame, 416), 0u);
  EXPECT_FALSE(parseMp3FramePacket(out, 421, parsed));
}

TEST(Packets, StreamHeadersCarryTheirFieldsLittleEndian) {
  uint8_t out[32];
  // Byte 4 holds the low byte of the width, 0xC0 of 0x2C0 (704).
  ASSERT_EQ(
      buildVideoHeader(out, sizeof(out), {.width = 704, .height = 576, .frameRateDivisor = 2}), 9u);
  StreamDatagram d;
  ASSERT_TRUE(parseStreamDatagram(out, 9, d));
  EXPECT_EQ(d.type, kTypeStreamHeader);
  EXPECT_EQ(d.kind, kKindVideo);
  EXPECT_EQ(d.length, link::kVideoHeaderSize);
  link::VideoHeader v;
  ASSERT_TRUE(link::parseVideoHeader(d.payload, d.length, v));
  EXPECT_EQ(v.width, 704);
  EXPECT_EQ(v.height, 576);
  EXPECT_EQ(v.frameRateDivisor, 2);
  EXPECT_EQ(out[4], 704 & 0xFF);

  ASSERT_EQ(buildAudioHeader(out, sizeof(out), {.sampleRate = 8000, .bitRate = 32000}), 13u);
  ASSERT_TRUE(parseStreamDatagram(out, 13, d));
  EXPECT_EQ(d.length, link::kAudioHeaderSize);
  link::AudioHeader a;
  ASSERT_TRUE(link::parseAudioHeader(d.payload, d.length, a));
  EXPECT_EQ(a.sampleRate, 8000u);
  EXPECT_EQ(a.bitRate, 32000u);
}

// The acceptance rules of stream datagrams and fragment payloads.
struct DatagramCase {
  const char* name;
  std::vector<uint8_t> bytes;
  // When this is false the fragment expectation is never checked.
  bool datagram;  // passes the length checks
  bool fragment;  // and is a fragment that the link puts together
};

class StreamDatagramParse : public ::testing::TestWithParam<DatagramCase> {};

TEST_P(StreamDatagramParse, AcceptsOnlyWhatTheLinkUses) {
  const DatagramCase& c = GetParam();
  StreamDatagram d;
  ASSERT_EQ(parseStreamDatagram(c.bytes.data(), c.bytes.size(), d), c.datagram);
  if (!c.datagram) return;
  Fragment f;
  EXPECT_EQ(parseFragment(d.payload, d.length, f), c.fragment);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, StreamDatagramParse,
    ::testing::Values(
        DatagramCase{"SixBytes", {0xD0, 1, 2, 0, 0, 0}, false, false},
        DatagramCase{"ShorterThanLengthField", {0xD0, 1, 5, 0, 0, 0, 1, 0}, false, false},
        DatagramCase{"SevenBytesL3IsNoFragment", {0xD0, 1, 3, 0, 0, 0, 1}, true, false},
        DatagramCase{"EightBytesL4IsEmptyFragment", {0xD0, 1, 4, 0, 0, 0, 1, 0}, true, true},
        DatagramCase{"BytesBeyondLengthIgnored", {0xD0, 1, 4, 0, 0, 0, 1, 0, 9, 9}, true, true},
        DatagramCase{"ReservedFlagBitsIgnored", {0xD0, 1, 4, 0, 0, 0, 1, 0x40}, true, false},
        DatagramCase{"FlagsAbove0x80Ignored", {0xD0, 1, 4, 0, 0, 0, 1, 0x80}, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Eleven bytes is the datagram's head, the fragment's fields and the three data bytes.
TEST(Packets, FragmentFlagsNameChannelKeyAndMotion) {
  uint8_t data[3] = {1, 2, 3};
  uint8_t out[32];
  EXPECT_EQ(fragmentFlags(3, true, true), 0x35);
  ASSERT_EQ(buildFragment(out, sizeof(out), kKindAudio, 255, 1, 2, 0x35, data, 3), 11u);
  StreamDatagram d;
  ASSERT_TRUE(parseStreamDatagram(out, 11, d));
  Fragment f;
  ASSERT_TRUE(parseFragment(d.payload, d.length, f));
  EXPECT_EQ(f.channel, 3);
  EXPECT_TRUE(f.key);
  EXPECT_TRUE(f.motion);
  EXPECT_EQ(f.frameNumber, 255);
  EXPECT_EQ(f.index, 1);
  EXPECT_EQ(f.count, 2);
  EXPECT_EQ(f.dataSize, 3u);
  EXPECT_EQ(f.data[2], 3);
  // Data one byte over kFragmentDataMax is refused even though the buffer is 2000 bytes.
  EXPECT_EQ(buildFragment(out, 2000, kKindVideo, 0, 0, 1, 0, data, kFragmentDataMax + 1), 0u);
  // The count is the data size divided by kFragmentDataMax, rounded up.
  EXPECT_EQ(fragmentCountFor(kFragmentDataMax), 1u);
  EXPECT_EQ(fragmentCountFor(kFragmentDataMax + 1), 2u);
}

}  // namespace
}  // namespace stationhub::devicelink
