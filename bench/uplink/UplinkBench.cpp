// The MP3 encoder layer's cost: CPU time per second of sound to encode the
// uplink's mono 44.1 kHz 16-bit capture at 128 kbit/s CBR without a bit
// reservoir, chunk by chunk as the capture hands it over, beside the lame
// command encoding the same samples with the same settings in the same run:
//   lame -m m -b 128 --cbr -r -s 44.1 --bitwidth 16 --nores --noreplaygain
// (--noreplaygain: the command otherwise adds a loudness analysis the
// library does not run, which would flatter the ratio). The command's
// figure includes starting the process and its file I/O, a few
// milliseconds against the tens of milliseconds of encoding.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "mp3/BladeEncoder.h"
#include "tests/support/TestSound.h"

extern char** environ;

namespace {

using namespace stationhub::mp3;
namespace fs = std::filesystem;

constexpr double kSeconds = 30;

// Speech repeated to kSeconds; a tone when espeak-ng or sox is missing.
struct Material {
  Material() {
    std::vector<int16_t> phrase = stationhub::uplink::testing::speechSamples(dir.path());
    what = "speech";
    if (phrase.empty()) {
      phrase = stationhub::uplink::testing::toneSamples(1000, 1);
      what = "1 kHz tone (no espeak-ng or sox)";
    }
    const size_t total = static_cast<size_t>(kSeconds * stationhub::uplink::testing::kSampleRate);
    while (samples.size() < total) samples.insert(samples.end(), phrase.begin(), phrase.end());
    samples.resize(total);
    raw = dir.path() / "sound.raw";
    stationhub::uplink::testing::writeSamples(raw, samples);
  }

  stationhub::uplink::testing::TempDir dir{"uplink-bench"};
  std::vector<int16_t> samples;  // kSeconds of sound
  std::filesystem::path raw;     // the same samples for the lame command
  const char* what = "";
};

const Material& material() {
  static const Material m;
  return m;
}

double processCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Runs the lame command on the raw samples; its CPU seconds (user and
// system), or a negative value when it could not run.
double runLame(const fs::path& raw, const fs::path& mp3) {
  std::vector<std::string> args = {
      "lame",       "--quiet",   "-m",   "m",          "-b", "128",     "--cbr",
      "-r",         "-s",        "44.1", "--bitwidth", "16", "--nores", "--noreplaygain",
      raw.string(), mp3.string()};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, "lame", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return -1;
  }
  auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Ours: the whole stream through the BladeEnc-style entry points, 1152
// samples a call as the capture delivers them; returns the bytes written.
size_t encodeOurs(BladeEncoder& encoder, const std::vector<int16_t>& samples,
                  std::vector<uint8_t>& output) {
  const BeConfig config = uplinkConfig();
  uint32_t perChunk = 0, size = 0;
  HbeStream stream = 0;
  if (encoder.beInitStream(&config, &perChunk, &size, &stream) != kBeErrSuccessful) return 0;
  if (output.size() < size) output.resize(size);
  size_t bytes = 0;
  uint32_t length = 0;
  for (size_t at = 0; at + perChunk <= samples.size(); at += perChunk) {
    if (encoder.beEncodeChunk(stream, perChunk, &samples[at], output.data(), &length) != 0) break;
    bytes += length;
  }
  if (encoder.beDeinitStream(stream, output.data(), &length) == kBeErrSuccessful) bytes += length;
  encoder.beCloseStream(stream);
  return bytes;
}

void BM_EncodeCpuPerSecondOfSound(benchmark::State& state) {
  const Material& m = material();
  BladeEncoder encoder;
  if (!encoder.loaded()) {
    state.SkipWithError(encoder.loadFailureText());
    return;
  }
  const fs::path peerOut = m.dir.path() / "lame.mp3";
  bool peer = runLame(m.raw, peerOut) >= 0;  // also warms the page cache
  if (!peer) std::fprintf(stderr, "lame is not installed or failed: the peer is skipped\n");
  std::vector<uint8_t> output;
  double ours = 0, theirs = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    const double start = processCpuSeconds();
    bytes = encodeOurs(encoder, m.samples, output);
    const double spent = processCpuSeconds() - start;
    state.SetIterationTime(spent);
    ours += spent;
    // The peer runs in the same iteration, so both see the same machine load.
    if (peer) {
      const double t = runLame(m.raw, peerOut);
      if (t < 0) {
        std::fprintf(stderr, "lame failed: the peer is skipped\n");
        peer = false;
      }
      theirs += t;
    }
  }
  const double sound = kSeconds * static_cast<double>(state.iterations());
  state.counters["ours_cpu_ms_per_s"] = ours / sound * 1000;
  state.counters["mp3_bytes"] = static_cast<double>(bytes);
  std::fprintf(stderr, "sound: %s, %.0f s per iteration\nours: %.2f ms CPU per second of sound\n",
               m.what, kSeconds, ours / sound * 1000);
  if (peer) {
    state.counters["lame_cpu_ms_per_s"] = theirs / sound * 1000;
    state.counters["ours_over_lame"] = ours / theirs;
    state.counters["lame_mp3_bytes"] = static_cast<double>(fs::file_size(peerOut));
    std::fprintf(stderr,
                 "lame: %.2f ms CPU per second of sound\nratio ours/lame: %.3f (target at most "
                 "1.1)\n",
                 theirs / sound * 1000, ours / theirs);
  }
}
BENCHMARK(BM_EncodeCpuPerSecondOfSound)
    ->UseManualTime()
    ->Iterations(8)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
