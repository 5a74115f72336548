#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "audio/Wave.h"
#include "platform/ManualEventLoop.h"

namespace stationhub::audio::support {

using namespace std::chrono_literals;

// One notice as the owner's window received it.
struct Notice {
  uint32_t message;
  uintptr_t handle;
  WaveBuffer* buffer;
};

// The owner's window on the manual window thread: keeps every notice, and
// lets a test react to one (as an owner requeueing a buffer does).
class NoticeWindow : public platform::WindowHandler {
 public:
  explicit NoticeWindow(platform::ManualEventLoop& loop)
      : loop_(loop), window_(loop.createWindow(*this)) {}

  platform::Window& window() { return *window_; }
  const std::vector<Notice>& notices() const { return notices_; }
  std::vector<Notice> notices(uint32_t message) const {
    std::vector<Notice> out;
    for (const Notice& n : notices_)
      if (n.message == message) out.push_back(n);
    return out;
  }
  size_t count(uint32_t message) const { return notices(message).size(); }
  // Pumps until `n` notices of `message` have arrived; bounded.
  bool waitFor(uint32_t message, size_t n, std::chrono::milliseconds timeout = 10s) {
    return loop_.pumpUntil([&] { return count(message) >= n; }, timeout);
  }

  std::function<void(const Notice&)> onNotice;

  void onWindowMessage(uint32_t message, uintptr_t wParam, intptr_t lParam) override {
    notices_.push_back({message, wParam, reinterpret_cast<WaveBuffer*>(lParam)});
    if (onNotice) onNotice(notices_.back());
  }
  void onWindowTimer(int) override {}

 private:
  platform::ManualEventLoop& loop_;
  std::unique_ptr<platform::Window> window_;
  std::vector<Notice> notices_;
};

// Sets (or, with nullopt, removes) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      setenv(name, value->c_str(), 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The capture PCM of the tests: ALSA's file plugin over the null PCM, reading
// captureSamples() from its infile (defined in the folder's asound.conf).
inline constexpr const char* kCapturePcm = "stationhub_test_in";
inline constexpr int kCaptureRate = 44100;

// The folder of this test process: the capture PCM's files and whatever a
// test plays into (see AlsaTestEnvironment.cpp).
const std::filesystem::path& testDir();
// One second of mono 16-bit sound that the capture PCM delivers.
const std::vector<int16_t>& captureSamples();

// A playback PCM that plays in real time (a test plugin; ALSA's file plugin
// over the null PCM takes sound as fast as it is written) and appends every
// frame it takes, as raw 16-bit samples, to pacedOutput().
inline constexpr const char* kPacedPcm = "stationhub_test_paced";
std::filesystem::path pacedOutput();

// The PCM that writes what is played into a WAV file.
inline std::string filePcm(const std::filesystem::path& wav) {
  return "file:'" + wav.string() + "',wav";
}

inline std::vector<uint8_t> toBytes(const std::vector<int16_t>& samples) {
  std::vector<uint8_t> bytes(samples.size() * 2);
  for (size_t i = 0; i < samples.size(); ++i) {
    bytes[2 * i] = static_cast<uint8_t>(samples[i] & 0xFF);
    bytes[2 * i + 1] = static_cast<uint8_t>((samples[i] >> 8) & 0xFF);
  }
  return bytes;
}

// A tone of `hz` at `rate`, `count` samples from sample number `first` on.
inline std::vector<int16_t> tone(double hz, int rate, size_t count, size_t first = 0,
                                 double amplitude = 8000) {
  std::vector<int16_t> s(count);
  for (size_t i = 0; i < count; ++i)
    s[i] = static_cast<int16_t>(
        std::lround(amplitude * std::sin(2 * std::numbers::pi * hz * double(first + i) / rate)));
  return s;
}

// A 16-bit PCM WAV file as ALSA's file plugin writes it.
struct WavFile {
  bool ok = false;
  int formatTag = 0;
  int channels = 0;
  int rate = 0;
  int bits = 0;
  std::vector<int16_t> samples;  // interleaved
  size_t frames() const { return channels > 0 ? samples.size() / channels : 0; }
};

inline uint32_t readLe(const std::vector<uint8_t>& b, size_t at, int width) {
  uint32_t v = 0;
  for (int i = 0; i < width; ++i) v |= uint32_t{b[at + i]} << (8 * i);
  return v;
}

inline WavFile readWav(const std::filesystem::path& path) {
  WavFile w;
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (b.size() < 12 || std::string(b.begin(), b.begin() + 4) != "RIFF" ||
      std::string(b.begin() + 8, b.begin() + 12) != "WAVE")
    return w;
  bool haveFormat = false;
  for (size_t at = 12; at + 8 <= b.size();) {
    const std::string id(b.begin() + at, b.begin() + at + 4);
    const size_t size = readLe(b, at + 4, 4);
    const size_t body = at + 8;
    if (id == "fmt " && body + 16 <= b.size()) {
      w.formatTag = static_cast<int>(readLe(b, body, 2));
      w.channels = static_cast<int>(readLe(b, body + 2, 2));
      w.rate = static_cast<int>(readLe(b, body + 4, 4));
      w.bits = static_cast<int>(readLe(b, body + 14, 2));
      haveFormat = true;
    } else if (id == "data" && haveFormat) {
      const size_t end = std::min(b.size(), body + size);
      for (size_t i = body; i + 1 < end; i += 2)
        w.samples.push_back(static_cast<int16_t>(readLe(b, i, 2)));
      w.ok = w.bits == 16;
      return w;
    }
    at = body + size + (size & 1);
  }
  return w;
}

// One channel of interleaved samples.
inline std::vector<int16_t> channelOf(const WavFile& w, int channel) {
  std::vector<int16_t> out;
  for (size_t i = static_cast<size_t>(channel); i < w.samples.size(); i += w.channels)
    out.push_back(w.samples[i]);
  return out;
}

// The pitch of a steady tone from its upward crossings of zero (with a
// margin against coding noise near zero), in Hz.
inline double pitchOf(const std::vector<int16_t>& s, int rate, int margin = 1000) {
  int crossings = 0;
  bool below = false;
  size_t first = 0;
  size_t last = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] < -margin) below = true;
    if (below && s[i] > margin) {
      below = false;
      if (crossings == 0) first = i;
      last = i;
      ++crossings;
    }
  }
  if (crossings < 2) return 0;
  return double(crossings - 1) * rate / double(last - first);
}

// The longest run of near-silent samples: a tone has none longer than a few
// samples, a gap in the sound shows as a long one.
inline size_t longestQuietRun(const std::vector<int16_t>& s, int level = 300) {
  size_t longest = 0;
  size_t run = 0;
  for (int16_t v : s) {
    run = std::abs(v) < level ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return longest;
}

}  // namespace stationhub::audio::support
