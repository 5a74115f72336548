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

// The child window that plays a media file in the sink's file playback mode:
// a window of the owner's, placed inside the owner's window, that shows the
// file's pictures and plays its sound on its own (whatever the sink's audio
// switch says), once, at the file's own pace. It keeps the size it is given
// (it does not follow the owner's size, unlike the live picture). Every call
// on the owner's window thread.
class PlaybackWindow {
 public:
  virtual ~PlaybackWindow() = default;
  // Opens the file for playing: 0, or non-zero when it cannot be opened (no
  // such file, no stream that can be decoded). Any earlier file is let go first.
  virtual int open(const char* file) = 0;
  // Starts playing the open file from its beginning: 0, or non-zero when
  // nothing is open.
  virtual int play() = 0;
  // Places the window inside the owner's window and shows it.
  virtual void setPosition(int x, int y, int width, int height) = 0;
  // The close request: ends the playback, lets the file go and hides the window.
  virtual void close() = 0;
};

// What a MediaSink needs of the control that owns it: its window's state, a
// repaint, and the child windows for the picture and for file playback.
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
  // The child window for file playback; none (the default) where the owner
  // plays no files, and the sink's Open of a file then returns 2.
  virtual PlaybackWindow* playbackWindow() { return nullptr; }
};

// The owner of a pipeline that decodes with no window to show it in (the
// relay's snapshots and the motion events' thumbnails).
class NoWindowOwner : public MediaOwner {
 public:
  bool windowExists() const override { return false; }
  bool windowVisible() const override { return false; }
  void windowClientSize(int& width, int& height) const override { width = height = 0; }
  void invalidateWindow() override {}
  VideoWindow* videoWindow() override { return nullptr; }
};

}  // namespace stationhub::media
