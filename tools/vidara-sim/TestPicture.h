#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace stationhub::vidarasim {

// Planar 4:2:0 picture memory that the painter draws into (an encoder's input frame).
struct PlanarPicture {
  uint8_t* planes[3];
  int strides[3];
  int width;
  int height;
};

// Paints the moving test picture of one channel: a colour wheel that drifts
// across the picture (its hue set apart per channel), a bouncing white block,
// and a dark panel with text lines in a small built-in 5x7 font. Nothing is
// allocated while painting; the colour wheel is a fixed table.
class TestPicture {
 public:
  explicit TestPicture(int channel);

  // `lines` are drawn top-down in the panel; letters outside the font show as blanks.
  // `frameIndex` moves the picture.
  void paint(const PlanarPicture& picture, uint32_t frameIndex, const std::string_view* lines,
             int lineCount) const;

 private:
  struct Yuv {
    uint8_t y, u, v;
  };
  void fillRect(const PlanarPicture& p, int x, int y, int w, int h, Yuv colour) const;
  void drawText(const PlanarPicture& p, int x, int y, int scale, std::string_view text,
                Yuv colour) const;

  std::array<Yuv, 256> wheel_{};
};

}  // namespace stationhub::vidarasim
