#pragma once

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numbers>
#include <string>
#include <vector>

#include "tests/support/TempDir.h"

// Test sound for the MP3 encoder: made with espeak-ng and sox or computed,
// and MP3 decoded back by ffmpeg, a decoder independent of ours.
namespace stationhub::uplink::testing {

inline constexpr int kSampleRate = 44100;

using stationhub::testing::TempDir;

inline std::vector<uint8_t> readBytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline bool writeBytes(const std::filesystem::path& file, const uint8_t* data, size_t size) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  return static_cast<bool>(out);
}

// Raw signed 16-bit little-endian samples.
inline std::vector<int16_t> readSamples(const std::filesystem::path& file) {
  const std::vector<uint8_t> bytes = readBytes(file);
  std::vector<int16_t> samples(bytes.size() / 2);
  for (size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<int16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
  }
  return samples;
}

inline bool writeSamples(const std::filesystem::path& file, const std::vector<int16_t>& samples) {
  std::vector<uint8_t> bytes(samples.size() * 2);
  for (size_t i = 0; i < samples.size(); ++i) {
    bytes[2 * i] = static_cast<uint8_t>(samples[i] & 0xFF);
    bytes[2 * i + 1] = static_cast<uint8_t>((samples[i] >> 8) & 0xFF);
  }
  return writeBytes(file, bytes.data(), bytes.size());
}

inline std::string quoted(const std::filesystem::path& p) {
  return "'" + p.string() + "'";
}

// A sine tone at 44.1 kHz.
inline std::vector<int16_t> toneSamples(double hz, double seconds, double amplitude = 12000) {
  std::vector<int16_t> samples(static_cast<size_t>(seconds * kSampleRate));
  for (size_t i = 0; i < samples.size(); ++i) {
    samples[i] =
        static_cast<int16_t>(amplitude * std::sin(2 * std::numbers::pi * hz * i / kSampleRate));
  }
  return samples;
}

// A spoken phrase, mono 16-bit at 44.1 kHz; empty when espeak-ng or sox failed.
inline std::vector<int16_t> speechSamples(const std::filesystem::path& dir) {
  const auto wav = dir / "speech.wav";
  const auto raw = dir / "speech.raw";
  const std::string speak =
      "espeak-ng --stdout 'Station zero, audio uplink test, one two three.' > " + quoted(wav) +
      " 2>/dev/null";
  const std::string convert = "sox " + quoted(wav) +
                              " -r 44100 -c 1 -b 16 -e signed-integer -t raw " + quoted(raw) +
                              " 2>/dev/null";
  if (std::system(speak.c_str()) != 0 || std::system(convert.c_str()) != 0) return {};
  return readSamples(raw);
}

// An MP3 file decoded by ffmpeg to mono 16-bit at 44.1 kHz; empty on failure.
inline std::vector<int16_t> decodeWithFfmpeg(const std::filesystem::path& mp3,
                                             const std::filesystem::path& dir) {
  const auto raw = dir / "decoded.raw";
  const std::string command = "ffmpeg -v error -y -i " + quoted(mp3) +
                              " -f s16le -ac 1 -ar 44100 " + quoted(raw) + " </dev/null";
  if (std::system(command.c_str()) != 0) return {};
  return readSamples(raw);
}

struct Alignment {
  size_t lag = 0;            // decoded[i + lag] lines up with source[i]
  double correlation = 0.0;  // normalised, over the whole overlap at that lag
};

// The lag (0 to maxLag samples) at which `decoded` best matches `source`,
// searched on a one-second window, and the correlation over all the overlap.
inline Alignment align(const std::vector<int16_t>& source, const std::vector<int16_t>& decoded,
                       size_t maxLag) {
  auto correlate = [&](size_t lag, size_t length) {
    double xy = 0, xx = 0, yy = 0;
    for (size_t i = 0; i < length && i + lag < decoded.size(); ++i) {
      const double x = source[i];
      const double y = decoded[i + lag];
      xy += x * y;
      xx += x * x;
      yy += y * y;
    }
    return xx > 0 && yy > 0 ? xy / std::sqrt(xx * yy) : 0.0;
  };
  // The window starts where the source has sound: speech opens with silence.
  size_t start = 0;
  while (start < source.size() && std::abs(source[start]) < 1000) ++start;
  Alignment best;
  const size_t window =
      std::min<size_t>(kSampleRate, source.size() - std::min(start, source.size()));
  for (size_t lag = 0; lag <= maxLag; ++lag) {
    double xy = 0, xx = 0, yy = 0;
    for (size_t i = start; i < start + window && i + lag < decoded.size(); ++i) {
      const double x = source[i];
      const double y = decoded[i + lag];
      xy += x * y;
      xx += x * x;
      yy += y * y;
    }
    const double c = xx > 0 && yy > 0 ? xy / std::sqrt(xx * yy) : 0.0;
    if (c > best.correlation) best = {lag, c};
  }
  best.correlation = correlate(best.lag, source.size());
  return best;
}

}  // namespace stationhub::uplink::testing
