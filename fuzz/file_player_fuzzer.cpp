// Media files opened for playback: the input is written to a file, the
// playback engine opens it (libavformat, the best video and audio streams,
// their decoders, the pools sized from the streams) and plays it on a
// window thread driven by hand, for at most a few seconds of the file's time.
//
// Input: a byte that picks the file's extension (.avi, .mp4, .mkv, .wav,
// .mp3, none), then the file's bytes.
// The picture window is opened at the size the player reports, within the
// player's limit, and every picture is written inside it (the window's
// buffer is exactly that large, so the address sanitizer sees a write
// outside it).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "fuzz/FuzzInput.h"
#include "media/FilePlayer.h"
#include "media/MediaOwner.h"
#include "platform/ManualEventLoop.h"

namespace {

using namespace stationhub;
using namespace std::chrono_literals;
using fuzz::fail;

constexpr const char* kName = "file_player";

struct CheckingWindow : media::VideoWindow {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;
  void open(int w, int h) override {
    if (w <= 0 || h <= 0 || w > media::FilePlayer::kMaxDimension ||
        h > media::FilePlayer::kMaxDimension)
      fail(kName, "a picture window of a size the player refuses");
    width = w;
    height = h;
    pixels.assign(static_cast<size_t>(w) * static_cast<size_t>(h) * 4, 0);
  }
  void setPosition(int, int, int, int) override {}
  uint8_t* pictureBuffer(int& stride) override {
    stride = width * 4;
    return pixels.empty() ? nullptr : pixels.data();
  }
  void present() override {}
  void close() override { pixels.clear(); }
};

std::string folder;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The demuxers' and decoders' complaints would drown the fuzzer's lines.
  av_log_set_level(AV_LOG_QUIET);
  char pattern[] = "/tmp/file_player_fuzz.XXXXXX";
  if (::mkdtemp(pattern) == nullptr) fail(kName, "no temporary folder");
  folder = pattern;
  std::atexit([] {
    const std::string command = "rm -rf '" + folder + "'";
    [[maybe_unused]] const int rc = std::system(command.c_str());
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const char* const kExtensions[] = {".avi", ".mp4", ".mkv", ".wav", ".mp3", ""};
  fuzz::FuzzInput in(data, size);
  const std::string file = folder + "/input" + kExtensions[in.u8() % 6];
  const auto bytes = in.rest();
  if (FILE* f = std::fopen(file.c_str(), "wb")) {
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  } else {
    fail(kName, "the file could not be written");
  }

  platform::ManualEventLoop loop;
  CheckingWindow window;
  media::FilePlayer player(loop, window);
  if (player.open(file.c_str()) != media::FilePlayer::kOpened) {
    if (player.isOpen()) fail(kName, "open failed but a file is open");
    return 0;
  }
  if (!player.hasVideo() && !player.hasAudio()) fail(kName, "opened with no stream to play");
  if (player.hasVideo() &&
      (window.width != player.pictureWidth() || window.height != player.pictureHeight()))
    fail(kName, "the window is not at the picture's size");
  if (player.hasAudio() &&
      (player.channels() < 1 || player.channels() > 2 || player.sampleRate() <= 0))
    fail(kName, "sound of a layout the wave output cannot play");
  player.play();
  // Up to five seconds of the file, in steps the pictures are shown at.
  for (int step = 0; step < 50 && !player.finished(); ++step) {
    if (!loop.pumpUntil([&] { return player.workerIdle(); }, 10s))
      fail(kName, "the worker never came to rest");
    loop.advance(100ms);
  }
  player.close();
  return 0;
}
