// What transcoding one channel for the live pages costs the relay, beside the
// ffmpeg command that transcodes the same stream with the same settings.
//
// The real programs on loopback: vidara-sim plays one station, stationhub
// relays it with --http and --rtsp. Measured over the same span, in turn and
// twice over: the relay's CPU (all its threads) idle; the relay's CPU with one
// viewer of /live/0/0/stream.mp4 (this process reads it); and ffmpeg's own CPU
// reading the channel over RTSP and encoding it to fragmented MP4 with the
// live encoder's settings (libx264 veryfast, zerolatency, no B-frames, 2 s
// GOP, 1.5 Mbit/s, one thread; AAC at 48 kHz mono). The figure is CPU seconds
// per second of video: ours is the relay's above idle, the reference is
// ffmpeg's; the goal is at most 1.1 x.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/FreePorts.h"
#include "tests/support/StationConfig.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

namespace {

using namespace std::chrono_literals;
using stationhub::testing::ChildProcess;
using stationhub::testing::readFile;
using stationhub::testing::TempDir;
using stationhub::testing::waitFor;

constexpr auto kSpan = 10s;
constexpr int kRounds = 2;
constexpr const char* kPrefix = "127.7.2.";
constexpr int kHttpPort = 8550;

double processCpu(pid_t pid) {
  clockid_t clock{};
  timespec ts{};
  if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &ts) != 0) return -1;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

template <typename F>
double cpuOver(pid_t pid, F during) {
  const double start = processCpu(pid);
  during();
  return processCpu(pid) - start;
}

void BM_LiveTranscodeCpuVsFfmpeg(benchmark::State& state) {
  for (auto _ : state) {
    TempDir dir;
    const std::string relayIp = std::string(kPrefix) + "1";
    stationhub::testing::writeStationConfig(dir.file("Stationhub.cfg"),
                                            {{std::string(kPrefix) + "2", "1 2 3 0 1 1 1 0 0"}});
    ChildProcess sim({STATIONHUB_VIDARA_SIM, "--bind", std::string(kPrefix) + "2"},
                     dir.file("sim.out"));
    const int localBase = stationhub::testing::freePorts("0.0.0.0", 8);
    ChildProcess relay(
        {STATIONHUB_PROGRAM, "--headless", "--config", dir.file("Stationhub.cfg"), "--log",
         dir.file("Stationhub.log"), "--bind", relayIp, "--local-port", std::to_string(localBase),
         "--rtsp", relayIp + ":0", "--http", relayIp + ":" + std::to_string(kHttpPort)},
        dir.file("relay.out"));
    int port = 0;
    if (!waitFor(
            [&] {
              const std::string out = readFile(dir.file("relay.out"));
              const size_t at = out.find("RTSP on rtsp://");
              if (at == std::string::npos) return false;
              port = std::atoi(out.c_str() + out.find(':', at + 15) + 1);
              return port > 0;
            },
            10s)) {
      state.SkipWithError("the relay did not start");
      return;
    }
    const std::string url = "rtsp://" + relayIp + ":" + std::to_string(port) + "/0/0";
    const bool streaming = waitFor(
        [&] {
          ChildProcess probe({"ffprobe", "-v", "quiet", "-rtsp_transport", "tcp", url});
          return probe.waitExit(10s) == 0;
        },
        30s, 200ms);
    if (!streaming) {
      state.SkipWithError("the channel did not stream");
      return;
    }
    const pid_t pid = relay.pid();
    double idle = 0, live = 0, ffmpeg = 0;
    uint64_t liveBytes = 0;
    for (int round = 0; round < kRounds; ++round) {
      idle += cpuOver(pid, [] { std::this_thread::sleep_for(kSpan); }) / kRounds;

      // One viewer; the span starts once its stream flows and its encoder runs.
      std::atomic<bool> stop{false};
      std::atomic<uint64_t> bytes{0};
      std::thread viewer([&] {
        httplib::Client c(relayIp, kHttpPort);
        c.set_read_timeout(10, 0);
        c.Get("/live/0/0/stream.mp4", [&](const char*, size_t size) {
          bytes.fetch_add(size);
          return !stop.load();
        });
      });
      waitFor([&] { return bytes.load() > 0; }, 10s);
      std::this_thread::sleep_for(1s);
      const uint64_t before = bytes.load();
      live += cpuOver(pid, [] { std::this_thread::sleep_for(kSpan); }) / kRounds;
      liveBytes += bytes.load() - before;
      stop.store(true);
      viewer.join();
      // The encoder's linger ends before the next span.
      std::this_thread::sleep_for(5s);

      ChildProcess encoder({"ffmpeg",
                            "-v",
                            "error",
                            "-rtsp_transport",
                            "tcp",
                            "-i",
                            url,
                            "-map",
                            "0:v",
                            "-map",
                            "0:a",
                            "-c:v",
                            "libx264",
                            "-preset",
                            "veryfast",
                            "-tune",
                            "zerolatency",
                            "-bf",
                            "0",
                            "-g",
                            "50",
                            "-b:v",
                            "1500k",
                            "-maxrate",
                            "2000k",
                            "-bufsize",
                            "1000k",
                            "-threads",
                            "1",
                            "-forced-idr",
                            "1",
                            "-c:a",
                            "aac",
                            "-ar",
                            "48000",
                            "-ac",
                            "1",
                            "-b:a",
                            "64k",
                            "-f",
                            "mp4",
                            "-movflags",
                            "frag_keyframe+empty_moov+default_base_moof+frag_every_frame",
                            "-y",
                            "/dev/null"},
                           dir.file("ffmpeg.out"));
      std::this_thread::sleep_for(2s);
      ffmpeg += cpuOver(encoder.pid(), [] { std::this_thread::sleep_for(kSpan); }) / kRounds;
      if (!encoder.running()) state.SkipWithError("ffmpeg ended early");
    }
    const double seconds = std::chrono::duration<double>(kSpan).count();
    const double ours = (live - idle) / seconds;
    const double reference = ffmpeg / seconds;
    state.counters["relay_cpu_idle"] = idle / seconds;
    state.counters["ours_cpu_per_second"] = ours;
    state.counters["ffmpeg_cpu_per_second"] = reference;
    state.counters["ours_over_ffmpeg"] = ours / reference;
    state.counters["ours_over_ffmpeg_target"] = 1.1;
    state.counters["live_bits_per_second"] = static_cast<double>(liveBytes) * 8 / seconds / kRounds;
    std::fprintf(stderr,
                 "CPU seconds per second of one transcoded channel: relay above idle %.4f "
                 "(idle %.4f), ffmpeg %.4f: ours/ffmpeg %.2f (target at most 1.1)\n",
                 ours, idle / seconds, reference, ours / reference);
  }
}
BENCHMARK(BM_LiveTranscodeCpuVsFfmpeg)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
