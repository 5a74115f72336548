/*
 * Paints a channel's moving test pattern into a planar YUV 4:2:0 picture. The pattern has diagonal
 * bands from a per-channel colour wheel, a white block bouncing sideways, and a panel of text
 * lines in a built-in 5x7 font. The constructor computes the 256-entry wheel once. paint() lays
 * down the bands itself and uses fillRect, which clips every rectangle to the picture, for the
 * block, the panel and each lit cell that drawText draws.
 */
#include "tools/vidara-sim/TestPicture.h"

#include <algorithm>
#include <cmath>

namespace stationhub::vidarasim {
namespace {

// Rows of a 5x7 glyph, bit 4 the leftmost column.
struct Glyph {
  char c;
  uint8_t rows[7];
};

constexpr Glyph kFont[] = {
    {'0', {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}},
    {'1', {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'2', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}},
    {'3', {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E}},
    {'4', {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}},
    {'5', {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E}},
    {'6', {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}},
    {'7', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}},
    {'8', {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}},
    {'9', {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C}},
    {'A', {0x0E, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}},
    {'B', {0x1E, 0x11, 0x11, 0x1E, 0x11, 0x11, 0x1E}},
    {'C', {0x0E, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0E}},
    {'D', {0x1C, 0x12, 0x11, 0x11, 0x11, 0x12, 0x1C}},
    {'E', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F}},
    {'F', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x10}},
    {'G', {0x0E, 0x11, 0x10, 0x17, 0x11, 0x11, 0x0F}},
    {'H', {0x11, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}},
    {'I', {0x0E, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'J', {0x07, 0x02, 0x02, 0x02, 0x02, 0x12, 0x0C}},
    {'K', {0x11, 0x12, 0x14, 0x18, 0x14, 0x12, 0x11}},
    {'L', {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1F}},
    {'M', {0x11, 0x1B, 0x15, 0x15, 0x11, 0x11, 0x11}},
    {'N', {0x11, 0x11, 0x19, 0x15, 0x13, 0x11, 0x11}},
    {'O', {0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}},
    {'P', {0x1E, 0x11, 0x11, 0x1E, 0x10, 0x10, 0x10}},
    {'Q', {0x0E, 0x11, 0x11, 0x11, 0x15, 0x12, 0x0D}},
    {'R', {0x1E, 0x11, 0x11, 0x1E, 0x14, 0x12, 0x11}},
    {'S', {0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E}},
    {'T', {0x1F, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04}},
    {'U', {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}},
    {'V', {0x11, 0x11, 0x11, 0x11, 0x11, 0x0A, 0x04}},
    {'W', {0x11, 0x11, 0x11, 0x15, 0x15, 0x15, 0x0A}},
    {'X', {0x11, 0x11, 0x0A, 0x04, 0x0A, 0x11, 0x11}},
    {'Y', {0x11, 0x11, 0x11, 0x0A, 0x04, 0x04, 0x04}},
    {'Z', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x10, 0x1F}},
    {':', {0x00, 0x0C, 0x0C, 0x00, 0x0C, 0x0C, 0x00}},
    {'.', {0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x0C}},
    {'-', {0x00, 0x00, 0x00, 0x1F, 0x00, 0x00, 0x00}},
    {'/', {0x00, 0x01, 0x02, 0x04, 0x08, 0x10, 0x00}},
};

const Glyph* findGlyph(char c) {
  // Lower case maps to upper case. A character without a glyph returns null, and drawText leaves a
  // blank cell for it.
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  for (const Glyph& g : kFont)
    if (g.c == c) return &g;
  return nullptr;
}

uint8_t clampByte(double v) {
  // Rounds to the nearest integer before clamping, so 235.6 becomes 236 and any negative value
  // becomes 0.
  return static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L));
}

}  // namespace

TestPicture::TestPicture(int channel) {
  // A saturated hue wheel, turned a quarter per channel so that channels look different.
  for (int i = 0; i < 256; ++i) {
    // hue lies in [0, 6). For channel 1, entry 0 gets 0.25 * 6 = 1.5, which falls in sector 1.
    const double hue = std::fmod((i / 256.0) + channel * 0.25, 1.0) * 6.0;
    const int sector = static_cast<int>(hue);
    const double f = hue - sector;
    double r = 0, g = 0, b = 0;
    switch (sector) {
      case 0:
        r = 1;
        g = f;
        break;
      case 1:
        r = 1 - f;
        g = 1;
        break;
      case 2:
        g = 1;
        b = f;
        break;
      case 3:
        g = 1 - f;
        b = 1;
        break;
      case 4:
        r = f;
        b = 1;
        break;
      default:
        r = 1;
        b = 1 - f;
        break;
    }
    // Full scale is 235, which keeps the RGB values inside video range before the conversion.
    r *= 235;
    g *= 235;
    b *= 235;
    // These are the BT.601 studio-range RGB to YCbCr formulas. For example, red (235, 0, 0) gives
    // Y 76, U 93 and V 231.
    wheel_[i] = Yuv{clampByte(16 + 0.257 * r + 0.504 * g + 0.098 * b),
                    clampByte(128 - 0.148 * r - 0.291 * g + 0.439 * b),
                    clampByte(128 + 0.439 * r - 0.368 * g - 0.071 * b)};
  }
}

void TestPicture::fillRect(const PlanarPicture& p, int x, int y, int w, int h, Yuv c) const {
  // Clamping both edges clips the rectangle. One that lies wholly outside ends with x0 == x1 or y0
  // == y1 and fills nothing.
  const int x0 = std::clamp(x, 0, p.width), x1 = std::clamp(x + w, 0, p.width);
  const int y0 = std::clamp(y, 0, p.height), y1 = std::clamp(y + h, 0, p.height);
  for (int row = y0; row < y1; ++row)
    std::fill(p.planes[0] + row * p.strides[0] + x0, p.planes[0] + row * p.strides[0] + x1, c.y);
  // Chroma covers every half-resolution sample the luma rectangle touches, rounding the start down
  // and the end up. For example, x0 = 3 and x1 = 7 fill chroma columns 1 to 3.
  for (int row = y0 / 2; row < (y1 + 1) / 2; ++row) {
    std::fill(p.planes[1] + row * p.strides[1] + x0 / 2,
              p.planes[1] + row * p.strides[1] + (x1 + 1) / 2, c.u);
    std::fill(p.planes[2] + row * p.strides[2] + x0 / 2,
              p.planes[2] + row * p.strides[2] + (x1 + 1) / 2, c.v);
  }
}

void TestPicture::drawText(const PlanarPicture& p, int x, int y, int scale, std::string_view text,
                           Yuv colour) const {
  for (char c : text) {
    if (const Glyph* g = findGlyph(c)) {
      for (int row = 0; row < 7; ++row)
        for (int col = 0; col < 5; ++col)
          if (g->rows[row] & (0x10 >> col))
            fillRect(p, x + col * scale, y + row * scale, scale, scale, colour);
    }
    // Each character advances 6 cells, 5 for the glyph and 1 for spacing, including characters
    // without a glyph.
    x += 6 * scale;
  }
}

void TestPicture::paint(const PlanarPicture& p, uint32_t frameIndex, const std::string_view* lines,
                        int lineCount) const {
  // Diagonal colour bands drifting with the frame count.
  const unsigned shift = frameIndex * 3u;
  // Moving 3 wheel entries per frame slides the bands along the diagonal. Since 3 and 256 share no
  // factor, the pattern repeats after 256 frames.
  for (int row = 0; row < p.height; ++row) {
    uint8_t* y = p.planes[0] + row * p.strides[0];
    for (int col = 0; col < p.width; ++col) y[col] = wheel_[(col + row + shift) & 0xFF].y;
  }
  for (int row = 0; row < p.height / 2; ++row) {
    uint8_t* u = p.planes[1] + row * p.strides[1];
    uint8_t* v = p.planes[2] + row * p.strides[2];
    for (int col = 0; col < p.width / 2; ++col) {
      // Each chroma sample takes the wheel entry of the top-left luma sample it covers.
      const Yuv& c = wheel_[(2 * col + 2 * row + shift) & 0xFF];
      u[col] = c.u;
      v[col] = c.v;
    }
  }

  // A white block bouncing from side to side.
  const int block = p.height / 6;
  const int span = std::max(1, p.width - block);
  // phase runs from 0 to 2 * span - 1 and folds back, so the block goes out and back. For example,
  // at 352x288 the block is 48 and span is 304, and frame 50 gives phase 400 and bx 208.
  const int phase = static_cast<int>((frameIndex * 8u) % (2u * static_cast<unsigned>(span)));
  const int bx = phase < span ? phase : 2 * span - phase;
  fillRect(p, bx, p.height - block - p.height / 12, block, block, Yuv{235, 128, 128});

  // Text panel.
  const int scale = std::max(1, p.width / 160);
  const int lineHeight = 9 * scale;
  // The panel spans the width less the margins and is 4 scale units taller than its lines.
  fillRect(p, 4 * scale, 4 * scale, p.width - 8 * scale, lineHeight * lineCount + 4 * scale,
           Yuv{40, 160, 110});
  for (int i = 0; i < lineCount; ++i)
    drawText(p, 6 * scale, 6 * scale + i * lineHeight, scale, lines[i], Yuv{235, 128, 128});
}

}  // namespace stationhub::vidarasim
