#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace stationhub::testing {

// A JPEG file as djpeg, a reader independent of ours, decodes it.
struct DjpegPicture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;  // width * height * 3 bytes; empty when djpeg failed
};

inline DjpegPicture decodeWithDjpeg(const std::string& file) {
  DjpegPicture d;
  const std::string cmd = "djpeg -pnm '" + file + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return d;
  int maxval = 0;
  if (std::fscanf(p, "P6 %d %d %d", &d.width, &d.height, &maxval) == 3) {
    std::fgetc(p);
    d.rgb.resize(static_cast<size_t>(d.width) * d.height * 3);
    d.rgb.resize(std::fread(d.rgb.data(), 1, d.rgb.size(), p));
  }
  pclose(p);
  return d;
}

}  // namespace stationhub::testing
