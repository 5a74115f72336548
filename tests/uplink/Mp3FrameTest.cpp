/*
 * Checks layer3FrameLength against four-byte headers: valid Layer III headers of each MPEG version
 * must give their frame length in bytes, and each malformed or unsupported header must give 0.
 */
#include "mp3/Mp3Frame.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace stationhub::mp3 {
namespace {

// One header with the length it must yield; `what` names the case in the failure message.
struct FrameCase {
  const char* what;
  uint8_t header[4];
  size_t length;
};

TEST(Mp3FrameTest, Layer3FrameLengthsFromTheHeader) {
  const FrameCase cases[] = {
      // The uplink's frames: MPEG-1, 128 kbit/s, 44.1 kHz.
      {"MPEG-1 128k 44.1k", {0xFF, 0xFB, 0x90, 0x00}, 417},
      {"MPEG-1 128k 44.1k padded", {0xFF, 0xFB, 0x92, 0x00}, 418},
      {"MPEG-1 320k 32k", {0xFF, 0xFB, 0xE8, 0x00}, 1440},
      {"MPEG-2 64k 22.05k", {0xFF, 0xF3, 0x80, 0x00}, 208},
      {"MPEG-2.5 32k 8k", {0xFF, 0xE3, 0x48, 0x00}, 288},
      {"no sync", {0xFF, 0x1B, 0x90, 0x00}, 0},
      {"Layer II", {0xFF, 0xFD, 0x90, 0x00}, 0},
      {"reserved version", {0xFF, 0xEB, 0x90, 0x00}, 0},
      {"free bit rate", {0xFF, 0xFB, 0x00, 0x00}, 0},
      {"bad bit rate", {0xFF, 0xFB, 0xF0, 0x00}, 0},
      {"reserved sampling rate", {0xFF, 0xFB, 0x9C, 0x00}, 0},
  };
  for (const FrameCase& c : cases) EXPECT_EQ(layer3FrameLength(c.header), c.length) << c.what;
}

}  // namespace
}  // namespace stationhub::mp3
