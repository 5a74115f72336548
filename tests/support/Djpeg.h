#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

namespace stationhub::testing {

// A JPEG file as djpeg, a reader independent of ours, decodes it.
struct DjpegPicture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;  // width * height * 3 bytes; empty when djpeg failed
};

DjpegPicture decodeWithDjpeg(const std::filesystem::path& file);

}  // namespace stationhub::testing
