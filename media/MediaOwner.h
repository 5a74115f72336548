#pragma once

#include <cstdint>

namespace stationhub::media {

// The window in which a video pipeline shows its pictures: a child of the
// owner's window that the owner places and that draws the last picture it was
// given, scaled to its own size. The window owns the picture's pixels: the
// pipeline converts each decoded picture straight into them and then presents
// it, so a picture is written once and drawn from where it was written.
class VideoWindow {
 public:
  virtual ~VideoWindow() = default;
  // Makes the window ready for pictures of width x height and shows it.
  virtual void open(int pictureWidth, int pictureHeight) = 0;
  // Places the window inside the owner's window.
  virtual void setPosition(int x, int y, int width, int height) = 0;
  // Where the next picture goes: width x height 32-bit pixels (of the size
  // given to open()) in byte order B, G, R, A with A 255, top row first,
  // `stride` bytes from one row to the next. Owned by the window; valid until
  // the next call of open(), present() or close(). Null when the window has
  // no picture to take.
  virtual uint8_t* pictureBuffer(int& stride) = 0;
  // Draws the picture just written into pictureBuffer().
  virtual void present() = 0;
  // Hides the window and lets its picture go.
  virtual void close() = 0;
};

// What a MediaSink needs of the control that owns it: its window's state, a
// repaint, and the child window for the picture.
class MediaOwner {
 public:
  virtual ~MediaOwner() = default;
  virtual bool windowExists() const = 0;
  // Frames are decoded only while this holds.
  virtual bool windowVisible() const = 0;
  virtual void windowClientSize(int& width, int& height) const = 0;
  // Repaints the whole window with its background (the control's own drawing).
  virtual void invalidateWindow() = 0;
  // The child window for pictures; none where nothing is drawn.
  virtual VideoWindow* videoWindow() = 0;
};

}  // namespace stationhub::media
