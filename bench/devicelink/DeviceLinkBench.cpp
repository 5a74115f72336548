// Window-thread cost of the stream path: draining the DatagramPool and putting
// frames together, for a full-rate stream of four channels of PAL full video
// (704x576, 25 frames/s) with their audio.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <mutex>
#include <vector>

#include "devicelink/DatagramPool.h"
#include "devicelink/DeviceProtocol.h"
#include "devicelink/StreamAssembler.h"

namespace {

using namespace stationhub::devicelink;

// Frame sizes of MPEG-4 at 704x576 with a fine quantizer: a key frame every
// 32 frames. Audio: 508-byte IMA ADPCM blocks, about 7.9 a second at 8000 Hz.
constexpr size_t kKeyFrameBytes = 60000;
constexpr size_t kPredictedFrameBytes = 12000;
constexpr int kFramesPerSecond = 25;
constexpr int kKeyInterval = 32;
constexpr size_t kAudioBlockBytes = 508;
constexpr int kAudioBlocksPerSecond = 8;

// Consumes each event the way a host does at the least: reads the data.
class Sink : public StreamEventSink {
 public:
  uint64_t bytes = 0;
  uint64_t frames = 0;
  uint64_t drops = 0;
  void FrameDrop(int32_t) override { ++drops; }
  void HeadStreamReady(int32_t, bool, const uint8_t* data, int32_t size) override {
    bytes += data[0] + static_cast<uint64_t>(size);
  }
  void DataStreamReady(int32_t, bool, int32_t, bool, const uint8_t* data, int32_t size) override {
    ++frames;
    bytes += static_cast<uint64_t>(size) + (size > 0 ? data[size - 1] : 0);
  }
  void MotionDetected(int32_t) override {}
};

// One second of the stream as the video server sends it: frames of the four
// channels in turn, each cut into fragments, audio blocks in between, with
// stream headers at the start.
struct Stream {
  std::vector<std::vector<uint8_t>> datagrams;
  size_t bytes = 0;
};

void appendFrame(Stream& s, uint8_t kind, uint8_t number, int channel, bool key, size_t size) {
  std::vector<uint8_t> data(size);
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i * 31 + number);
  const size_t count = fragmentCountFor(size);
  for (size_t i = 0; i < count; ++i) {
    const size_t piece = std::min(kFragmentDataMax, size - i * kFragmentDataMax);
    std::vector<uint8_t> datagram(kStreamDatagramMax);
    datagram.resize(buildFragment(datagram.data(), datagram.size(), kind, number,
                                  static_cast<uint8_t>(i), static_cast<uint8_t>(count),
                                  fragmentFlags(channel, key, false),
                                  data.data() + i * kFragmentDataMax, piece));
    s.bytes += datagram.size();
    s.datagrams.push_back(std::move(datagram));
  }
}

Stream makeSecond() {
  Stream s;
  std::vector<uint8_t> header(32);
  header.resize(buildVideoHeader(header.data(), header.size(),
                                 {.width = 704, .height = 576, .frameRateDivisor = 1}));
  s.datagrams.push_back(header);
  header.resize(32);
  header.resize(
      buildAudioHeader(header.data(), header.size(), {.sampleRate = 8000, .bitRate = 32216}));
  s.datagrams.push_back(header);
  int audioSent = 0;
  for (int f = 0; f < kFramesPerSecond; ++f) {
    for (int channel = 0; channel < kChannels; ++channel) {
      const bool key = f % kKeyInterval == 0;
      appendFrame(s, kKindVideo, static_cast<uint8_t>(f), channel, key,
                  key ? kKeyFrameBytes : kPredictedFrameBytes);
    }
    while (audioSent < (f + 1) * kAudioBlocksPerSecond / kFramesPerSecond) {
      for (int channel = 0; channel < kChannels; ++channel)
        appendFrame(s, kKindAudio, static_cast<uint8_t>(audioSent), channel, false,
                    kAudioBlockBytes);
      ++audioSent;
    }
  }
  return s;
}

// The window thread's drain, as the engine runs it: under the engine's work
// lock, take each ready buffer, dispatch it, give it back.
void drain(std::recursive_mutex& work, DatagramPool& pool, StreamAssembler& assembler,
           uint64_t& byteCount) {
  std::lock_guard lock(work);
  for (int b = pool.takeReady(); b >= 0; b = pool.takeReady()) {
    byteCount += assembler.dispatch(pool.data(b), pool.length(b), 0xFF);
    pool.release(b);
  }
}

void BM_DrainAndReassemble(benchmark::State& state) {
  const Stream second = makeSecond();
  Sink sink;
  StreamAssembler assembler(sink);
  DatagramPool pool;
  std::recursive_mutex work;
  uint64_t byteCount = 0;
  int64_t datagrams = 0;
  for (auto _ : state) {
    // The stream thread's side (copy into the pool) is left out of the timing;
    // the pool is filled in batches as large as it holds.
    size_t next = 0;
    while (next < second.datagrams.size()) {
      state.PauseTiming();
      for (int i = 0; i < DatagramPool::kBuffers && next < second.datagrams.size(); ++i, ++next)
        pool.put(second.datagrams[next].data(), second.datagrams[next].size());
      state.ResumeTiming();
      drain(work, pool, assembler, byteCount);
    }
    datagrams += static_cast<int64_t>(second.datagrams.size());
  }
  benchmark::DoNotOptimize(sink.bytes);
  if (sink.drops != 0) state.SkipWithError("the stream dropped frames");
  state.SetItemsProcessed(datagrams);
  state.SetBytesProcessed(static_cast<int64_t>(second.bytes) * state.iterations());
  state.counters["datagrams/s of stream"] = static_cast<double>(second.datagrams.size());
  // Seconds of full-rate stream handled per second of one core.
  state.counters["stream seconds/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DrainAndReassemble)->Unit(benchmark::kMillisecond);

// Both sides of the pool together: the stream thread's copy in and the window
// thread's drain, on one core.
void BM_PoolPutAndDrain(benchmark::State& state) {
  const Stream second = makeSecond();
  Sink sink;
  StreamAssembler assembler(sink);
  DatagramPool pool;
  std::recursive_mutex work;
  uint64_t byteCount = 0;
  for (auto _ : state) {
    size_t next = 0;
    while (next < second.datagrams.size()) {
      for (int i = 0; i < DatagramPool::kBuffers && next < second.datagrams.size(); ++i, ++next)
        pool.put(second.datagrams[next].data(), second.datagrams[next].size());
      drain(work, pool, assembler, byteCount);
    }
  }
  benchmark::DoNotOptimize(sink.bytes);
  state.SetItemsProcessed(static_cast<int64_t>(second.datagrams.size()) * state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(second.bytes) * state.iterations());
  state.counters["stream seconds/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PoolPutAndDrain)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
