#pragma once

// What the media sink's tests share: a fake owner with a fake picture window,
// and the two stream headers as the relay delivers them.

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "media/MediaOwner.h"

namespace stationhub::media::testing {

// Keeps its picture in rows longer than the picture, as an image with padded
// rows would, so that a pipeline ignoring the stride shows a skewed picture.
struct FakeVideoWindow : VideoWindow {
  static constexpr int kRowPadding = 64;
  int opens = 0, closes = 0, presents = 0;
  int pictureWidth = 0, pictureHeight = 0;
  int x = -1, y = -1, w = -1, h = -1;
  std::vector<uint8_t> pixels;
  std::vector<uint8_t> lastPixel;  // B, G, R of the picture's first and last pixel
  int stride() const { return pictureWidth * 4 + kRowPadding; }
  void open(int pw, int ph) override {
    ++opens;
    pictureWidth = pw;
    pictureHeight = ph;
    pixels.assign(static_cast<size_t>(stride()) * ph, 0);
  }
  void setPosition(int px, int py, int pw, int ph) override {
    x = px;
    y = py;
    w = pw;
    h = ph;
  }
  uint8_t* pictureBuffer(int& s) override {
    s = stride();
    return pixels.data();
  }
  void present() override {
    ++presents;
    const uint8_t* last =
        pixels.data() + static_cast<size_t>(pictureHeight - 1) * stride() + (pictureWidth - 1) * 4;
    lastPixel = {pixels[0], pixels[1], pixels[2], last[0], last[1], last[2]};
    // Alpha is opaque everywhere, and the row padding is left alone.
    for (int row = 0; row < pictureHeight; ++row) {
      const uint8_t* p = pixels.data() + static_cast<size_t>(row) * stride();
      for (int col = 0; col < pictureWidth; ++col) ASSERT_EQ(p[col * 4 + 3], 255);
      for (int b = pictureWidth * 4; b < stride(); ++b) ASSERT_EQ(p[b], 0);
    }
  }
  void close() override { ++closes; }
};

struct FakeOwner : MediaOwner {
  bool visible = true;
  int invalidations = 0;
  int width = 320, height = 240;
  FakeVideoWindow video;
  bool windowExists() const override { return true; }
  bool windowVisible() const override { return visible; }
  void windowClientSize(int& w, int& h) const override {
    w = width;
    h = height;
  }
  void invalidateWindow() override { ++invalidations; }
  VideoWindow* videoWindow() override { return &video; }
};

inline std::vector<uint8_t> videoHeader(uint16_t width, uint16_t height, uint8_t divisor) {
  return {static_cast<uint8_t>(width), static_cast<uint8_t>(width >> 8),
          static_cast<uint8_t>(height), static_cast<uint8_t>(height >> 8), divisor};
}

inline std::vector<uint8_t> audioHeader(int32_t sampleRate, int32_t bitRate) {
  std::vector<uint8_t> b(9, 0);
  for (int i = 0; i < 4; ++i) {
    b[i] = static_cast<uint8_t>(sampleRate >> (8 * i));
    b[4 + i] = static_cast<uint8_t>(bitRate >> (8 * i));
  }
  return b;
}

}  // namespace stationhub::media::testing
