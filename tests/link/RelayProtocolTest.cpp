/*
 * Checks the relay wire format byte for byte: the 8-byte requests, the header, data and pacing
 * packets that share a 4-byte head of type and size, and the uplink datagram of token plus MP3
 * bytes. Each builder is paired with its parser, and the tests pin down both exact layouts and the
 * size rules receivers apply. All multi-byte fields are little-endian. Builders report failure as
 * a zero length and parsers as false or a non-kOk check.
 */
#include "link/RelayProtocol.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace stationhub::link {
namespace {

using Bytes = std::vector<uint8_t>;

// The layout is command as a little-endian 16-bit value in bytes 0–1, station in byte 2, channel
// in byte 3 and the four parameter bytes copied unchanged into bytes 4–7.
TEST(RelayProtocolTest, RequestRoundTripsLittleEndian) {
  RelayRequest request;
  request.command = 4;
  request.station = 2;
  request.channel = 0;
  request.parameter[0] = 0xDE;
  request.parameter[1] = 0xAD;
  request.parameter[2] = 0xBE;
  request.parameter[3] = 0xEF;
  uint8_t wire[8];
  ASSERT_EQ(buildRelayRequest(request, wire), 8);
  EXPECT_EQ(Bytes(wire, wire + 8), (Bytes{0x04, 0x00, 0x02, 0x00, 0xDE, 0xAD, 0xBE, 0xEF}));

  RelayRequest parsed;
  ASSERT_EQ(parseRelayRequest(wire, 8, parsed), RequestCheck::kOk);
  EXPECT_EQ(parsed.command, 4);
  EXPECT_EQ(parsed.station, 2);
  EXPECT_EQ(parsed.channel, 0);
  EXPECT_EQ(Bytes(parsed.parameter, parsed.parameter + 4), Bytes(wire + 4, wire + 8));
}

// Valid requests are exactly 8 bytes with station 0–15, channel 0–3 and command 1–4. Bytes {1, 1}
// read little-endian as 0x0101 = 257, so they are rejected rather than taken as command 1.
TEST(RelayProtocolTest, RequestChecksDropMalformedRequests) {
  struct Case {
    const char* name;
    Bytes wire;
    RequestCheck expected;
  };
  const Case cases[] = {
      {"7 bytes", {1, 0, 0, 0, 0, 0, 0}, RequestCheck::kBadSize},
      {"9 bytes", {1, 0, 0, 0, 0, 0, 0, 0, 0}, RequestCheck::kBadSize},
      {"empty", {}, RequestCheck::kBadSize},
      {"station 16", {1, 0, 16, 0, 0, 0, 0, 0}, RequestCheck::kBadStation},
      {"channel 4", {1, 0, 0, 4, 0, 0, 0, 0}, RequestCheck::kBadChannel},
      {"command 0", {0, 0, 0, 0, 0, 0, 0, 0}, RequestCheck::kBadCommand},
      {"command 5", {5, 0, 0, 0, 0, 0, 0, 0}, RequestCheck::kBadCommand},
      {"command 0x0101 (big-endian 1)", {1, 1, 0, 0, 0, 0, 0, 0}, RequestCheck::kBadCommand},
      {"login station 15 channel 3", {1, 0, 15, 3, 9, 9, 9, 9}, RequestCheck::kOk},
      {"audio-out", {4, 0, 3, 0, 1, 2, 3, 4}, RequestCheck::kOk},
  };
  for (const Case& c : cases) {
    RelayRequest parsed;
    // Seeding 77 detects writes, because 77 is no valid command; a rejected request must leave the
    // output untouched.
    parsed.command = 77;
    const RequestCheck result =
        parseRelayRequest(c.wire.data(), static_cast<int>(c.wire.size()), parsed);
    EXPECT_EQ(result, c.expected) << c.name;
    if (result != RequestCheck::kOk) {
      EXPECT_EQ(parsed.command, 77) << c.name << ": out touched";
    }
  }
}

// Header packets are type 1, a size field counting the bytes after the 4-byte head, media flag (1
// video, 0 audio), header length, then the header. For 5 video header bytes: size = 2 + 2 + 5 = 9
// and total = 8 + 5 = 13.
TEST(RelayProtocolTest, HeaderPacketsLayoutByteForByte) {
  const uint8_t video[5] = {0x2C, 0x01, 0x20, 0x01, 0x01};
  std::array<uint8_t, 64> out;
  out.fill(0xAA);
  ASSERT_EQ(buildHeaderPacket(out.data(), out.size(), kMediaVideo, video, 5), 13);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 13),
            (Bytes{1, 0, 9, 0, 1, 0, 5, 0, 0x2C, 0x01, 0x20, 0x01, 0x01}));

  const uint8_t audio[9] = {0x40, 0x1F, 0, 0, 0x00, 0x7D, 0, 0, 0x55};
  out.fill(0xAA);
  ASSERT_EQ(buildHeaderPacket(out.data(), out.size(), kMediaAudio, audio, 9), 17);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 17),
            (Bytes{1, 0, 13, 0, 0, 0, 9, 0, 0x40, 0x1F, 0, 0, 0x00, 0x7D, 0, 0, 0x55}));

  HeaderPacketView view;
  ASSERT_TRUE(parseHeaderPacket(out.data(), 17, view));
  EXPECT_EQ(view.mediaFlag, kMediaAudio);
  EXPECT_EQ(view.size, 9);
  EXPECT_EQ(Bytes(view.header, view.header + 9), Bytes(audio, audio + 9));

  // A 12-byte buffer is one short of the 13 the packet needs, so nothing is built and 0 comes
  // back.
  EXPECT_EQ(buildHeaderPacket(out.data(), 12, kMediaVideo, video, 5), 0) << "buffer too small";
}

// Data packets are type 2, size = total − 4, a 4-byte media field, frame number in bytes 8–11,
// fragment index, count and key flag in bytes 12–14, payload length in bytes 16–19, and the
// payload from byte 20 on.
TEST(RelayProtocolTest, DataPacketLayoutByteForByte) {
  std::array<uint8_t, kMaxDatagram> out;
  out.fill(0xAA);
  DataPacketFields fields;
  fields.mediaFlag = kMediaVideo;
  fields.frameNumber = 0x04030201;
  fields.fragmentIndex = 1;
  fields.fragmentCount = 3;
  fields.keyFlag = 1;
  const uint8_t payload[3] = {0x10, 0x20, 0x30};
  ASSERT_EQ(buildDataPacket(out.data(), out.size(), fields, payload, 3), 23);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 23),
            (Bytes{2, 0, 19, 0, 1, 0, 0, 0, 1, 2, 3, 4, 1, 3, 1, 0, 3, 0, 0, 0, 0x10, 0x20, 0x30}));

  DataPacketView view;
  ASSERT_TRUE(parseDataPacket(out.data(), 23, view));
  EXPECT_EQ(view.fields.frameNumber, 0x04030201u);
  EXPECT_EQ(view.fields.fragmentIndex, 1);
  EXPECT_EQ(view.fields.fragmentCount, 3);
  EXPECT_EQ(view.fields.keyFlag, 1);
  EXPECT_EQ(view.payloadLength, 3);
  // The view points into the parsed buffer rather than copying the payload, so it is valid only
  // while that buffer lives.
  EXPECT_EQ(view.payload, out.data() + 20);

  // The largest payload fills the datagram; one more byte is refused.
  std::array<uint8_t, 1005> big{};
  // With a 20-byte fixed part, 1004 payload bytes give 1024; 1005 would give 1025, which does not
  // fit.
  EXPECT_EQ(buildDataPacket(out.data(), out.size(), fields, big.data(), 1004), 1024);
  EXPECT_EQ(buildDataPacket(out.data(), out.size(), fields, big.data(), 1005), 0);
  // An empty payload is a 20-byte packet.
  EXPECT_EQ(buildDataPacket(out.data(), out.size(), fields, nullptr, 0), 20);
}

// Pacing packets are type 3 with size 6: the interval as 16 bits (1280 = 0x0500, stored 0x00,
// 0x05), then four reserved zero bytes, for 10 in all.
TEST(RelayProtocolTest, PacingPacketLayoutByteForByte) {
  std::array<uint8_t, 16> out;
  out.fill(0xAA);
  ASSERT_EQ(buildPacingPacket(out.data(), out.size(), 1280), 10);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 10), (Bytes{3, 0, 6, 0, 0x00, 0x05, 0, 0, 0, 0}));
  uint16_t interval = 0;
  ASSERT_TRUE(parsePacingPacket(out.data(), 10, interval));
  EXPECT_EQ(interval, 1280);
}

// The generic check accepts only types 1–3 and only a datagram whose length is exactly the size
// field plus 4; for example, size 6 needs 10 bytes, and 9 or 11 fail.
TEST(RelayProtocolTest, ReceiverCheckWantsSizeLengthPlusFourAndKnownType) {
  struct Case {
    const char* name;
    Bytes wire;
    bool accepted;
  };
  const Case cases[] = {
      {"pacing", {3, 0, 6, 0, 40, 0, 0, 0, 0, 0}, true},
      {"size one short", {3, 0, 6, 0, 40, 0, 0, 0, 0}, false},
      {"size one long", {3, 0, 6, 0, 40, 0, 0, 0, 0, 0, 0}, false},
      {"type 0", {0, 0, 2, 0, 0, 0}, false},
      {"type 4", {4, 0, 2, 0, 0, 0}, false},
      {"head only, type 1", {1, 0, 0, 0}, true},
      {"three bytes", {1, 0, 0}, false},
  };
  for (const Case& c : cases) {
    PacketHead head;
    EXPECT_EQ(checkRelayPacket(c.wire.data(), static_cast<int>(c.wire.size()), head), c.accepted)
        << c.name;
  }
}

// The receivers' rules: a size or payload-length field may name fewer bytes
// than the datagram carries (the view covers what it names), never more.
TEST(RelayProtocolTest, ParsersTakeFieldsThatNameNoMoreThanTheDatagramCarries) {
  // Video header packet carrying 5 bytes with its size field 3, 5 and 6.
  Bytes header = {1, 0, 9, 0, 1, 0, 3, 0, 0x2C, 0x01, 0x20, 0x01, 0x01};
  HeaderPacketView hv;
  // The header-length byte says 3 while 5 bytes are carried, which is allowed; the view reports 3
  // and points at byte 8.
  ASSERT_TRUE(parseHeaderPacket(header.data(), 13, hv));
  EXPECT_EQ(hv.size, 3);
  EXPECT_EQ(hv.mediaFlag, kMediaVideo);
  EXPECT_EQ(hv.header, header.data() + 8);
  // A header length of 6 names more than the 5 bytes carried, so the packet is refused.
  header[6] = 6;
  EXPECT_FALSE(parseHeaderPacket(header.data(), 13, hv));
  const Bytes headOnly = {1, 0, 3, 0, 1, 0, 0};  // 7 bytes: no size field
  EXPECT_FALSE(parseHeaderPacket(headOnly.data(), 7, hv));

  // Data packet carrying 3 payload bytes with its payload length 2, then 4.
  Bytes data = {2, 0, 19, 0, 0, 0, 0, 0, 9, 0, 0, 0, 0, 1, 0, 0, 2, 0, 0, 0, 7, 8, 9};
  DataPacketView dv;
  ASSERT_TRUE(parseDataPacket(data.data(), 23, dv));
  EXPECT_EQ(dv.payloadLength, 2);
  EXPECT_EQ(dv.fields.frameNumber, 9u);
  // A payload length of 4 exceeds the 3 payload bytes present, so the parse fails.
  data[16] = 4;
  EXPECT_FALSE(parseDataPacket(data.data(), 23, dv));
  const Bytes shortData = {2, 0, 15, 0, 1, 0, 0, 0, 9, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0};  // 19 bytes
  EXPECT_FALSE(parseDataPacket(shortData.data(), 19, dv));
  uint8_t media = 0;
  // Reading the media flag needs only the bytes after the head, not a full 20-byte packet, so a
  // 19-byte packet still yields its flag while a bare head does not.
  ASSERT_TRUE(packetMediaFlag(shortData.data(), 19, media));
  EXPECT_EQ(media, kMediaVideo);
  const Bytes bareHead = {2, 0, 0, 0};
  EXPECT_FALSE(packetMediaFlag(bareHead.data(), 4, media));

  // Pacing packets: the interval needs 6 bytes; the reserved ones may be missing.
  uint16_t interval = 0;
  const Bytes pacing6 = {3, 0, 2, 0, 40, 0};
  ASSERT_TRUE(parsePacingPacket(pacing6.data(), 6, interval));
  EXPECT_EQ(interval, 40);
  const Bytes pacing5 = {3, 0, 1, 0, 40};
  EXPECT_FALSE(parsePacingPacket(pacing5.data(), 5, interval));
  // Each parser wants its own type.
  EXPECT_FALSE(parsePacingPacket(bareHead.data(), 4, interval));
  // The header packet has type 1, so the data parser refuses it even though it is long enough.
  EXPECT_FALSE(parseDataPacket(header.data(), 13, dv));
}

// Frames split into ceil(size / 1004) fragments of 1004 bytes each, with the remainder last; for
// example, 3000 = 1004 + 1004 + 992. Asking for an index past the last fragment gives 0.
TEST(RelayProtocolTest, FragmentationInto1004ByteFragments) {
  struct Case {
    size_t frame;
    std::vector<int> sizes;
  };
  const Case cases[] = {
      {1, {1}}, {1004, {1004}}, {1005, {1004, 1}}, {2008, {1004, 1004}}, {3000, {1004, 1004, 992}},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(fragmentCount(c.frame), static_cast<int>(c.sizes.size())) << c.frame;
    for (size_t i = 0; i < c.sizes.size(); ++i)
      EXPECT_EQ(fragmentPayloadSize(c.frame, static_cast<int>(i)), c.sizes[i])
          << c.frame << " fragment " << i;
    EXPECT_EQ(fragmentPayloadSize(c.frame, static_cast<int>(c.sizes.size())), 0);
  }
  EXPECT_EQ(fragmentCount(0), 0);
  // 255 × 1004 = 256020 is the largest frame accepted; one byte more needs 256 fragments, which
  // the one-byte count field at byte 13 cannot hold.
  EXPECT_TRUE(frameFitsFragments(256020));
  EXPECT_EQ(fragmentCount(256020), 255);
  EXPECT_FALSE(frameFitsFragments(256021));
  EXPECT_EQ(fragmentCount(256021), 256);
}

// Each table doubles from its base: 33 ms for mode 0 and 40 ms for any other mode.
TEST(RelayProtocolTest, PacingTableByFrameRateAndVideoMode) {
  const uint16_t ntsc[6] = {33, 66, 132, 264, 528, 1056};
  const uint16_t pal[6] = {40, 80, 160, 320, 640, 1280};
  for (int setting = 0; setting < 6; ++setting) {
    EXPECT_EQ(pacingInterval(setting, 0), ntsc[setting]) << setting;
    EXPECT_EQ(pacingInterval(setting, 1), pal[setting]) << setting;
    EXPECT_EQ(pacingInterval(setting, 3), pal[setting]) << "any non-zero mode is PAL";
  }
  // Settings outside the table take its nearest end.
  EXPECT_EQ(pacingInterval(-1, 0), 33);
  EXPECT_EQ(pacingInterval(9, 1), 1280);
}

// The uplink datagram is a 4-byte token followed directly by the MP3 bytes, with no length field;
// the view's size is the datagram length minus 4.
TEST(RelayProtocolTest, UplinkDatagramCarriesTokenThenMp3) {
  const uint8_t token[4] = {9, 8, 7, 6};
  const uint8_t mp3[2] = {0xFF, 0xFB};
  std::array<uint8_t, kMaxDatagram> out;
  ASSERT_EQ(buildUplinkDatagram(out.data(), out.size(), token, mp3, 2), 6);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 6), (Bytes{9, 8, 7, 6, 0xFF, 0xFB}));
  std::array<uint8_t, 1021> big{};
  // 4 + 1021 = 1025 bytes exceeds the datagram limit, so the builder returns 0.
  EXPECT_EQ(buildUplinkDatagram(out.data(), out.size(), token, big.data(), 1021), 0);

  UplinkDatagramView view;
  ASSERT_TRUE(parseUplinkDatagram(out.data(), 6, view));
  EXPECT_EQ(view.size, 2);
  EXPECT_EQ(view.mp3, out.data() + 4);
  EXPECT_FALSE(parseUplinkDatagram(out.data(), 3, view));
  // Exactly 4 bytes is a token with an empty MP3 part; fewer than 4 cannot hold the token.
  EXPECT_TRUE(parseUplinkDatagram(out.data(), 4, view));
  EXPECT_EQ(view.size, 0);
}

}  // namespace
}  // namespace stationhub::link
