#include "tests/support/Djpeg.h"

#include <cstdio>
#include <string>

#include "tests/support/ChildProcess.h"

namespace stationhub::testing {

DjpegPicture decodeWithDjpeg(const std::filesystem::path& file) {
  DjpegPicture d;
  // djpeg is run directly (no shell), so the file's name is only ever a name.
  ChildProcess djpeg({"djpeg", "-pnm", file.string()});
  // Not the exit code: djpeg says 2 for a picture it decoded with warnings.
  if (!djpeg.started() || !djpeg.waitExit(std::chrono::seconds(30))) return d;
  const std::string& pnm = djpeg.output();
  int maxval = 0;
  int headerLength = 0;
  if (std::sscanf(pnm.c_str(), "P6 %d %d %d%n", &d.width, &d.height, &maxval, &headerLength) != 3 ||
      d.width <= 0 || d.height <= 0 || maxval != 255) {
    d.width = d.height = 0;
    return d;
  }
  // One whitespace byte ends the header.
  const size_t start = static_cast<size_t>(headerLength) + 1;
  const size_t size = static_cast<size_t>(d.width) * static_cast<size_t>(d.height) * 3;
  if (pnm.size() >= start + size)
    d.rgb.assign(pnm.begin() + static_cast<std::ptrdiff_t>(start),
                 pnm.begin() + static_cast<std::ptrdiff_t>(start + size));
  return d;
}

}  // namespace stationhub::testing
