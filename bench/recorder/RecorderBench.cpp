// The recorder's costs, each beside a peer from the same run:
//  - recording: CPU time per second of a 704 x 576, 25 frames a second stream
//    with its audio (the simulator's MPEG-4 frames and IMA ADPCM blocks), as
//    the recorder's media sink writes it to an AVI file with its flush timer
//    flushing once a second, against what `ffmpeg -c copy` does with the
//    same frames: libavformat's AVI muxer on a file opened by avio_open, fed
//    through av_interleaved_write_frame. The peer runs in this process on the
//    same frames in memory, which leaves out what the command adds (starting
//    a process, demuxing an input; its start alone costs a hundred times a
//    second of stream, which would make the command's figure noise). A second
//    peer is made as durable as the recorder, which keeps a cut-off recording
//    readable to about its last second: its output flushed and its disk
//    writes started once a second, the data on disk at the end; ffmpeg leaves
//    both to the kernel, whose flusher threads then do the work outside the
//    process's account. The start (file, streams, and for the sink the
//    decoder it builds at the video header) is reported apart from the cost
//    per second of stream;
//  - playback: CPU time per second of sound for the viewer's sound path (the
//    sink's copy into a playback buffer, ALSA's wave output decoding each
//    block with libavcodec in its thread and writing it to the PCM "null",
//    the done notices back through the window), against decoding the same
//    blocks with libavcodec's adpcm_ima_wav alone: the floor of any player.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}

#include "audio/AlsaWaveOut.h"
#include "media/MediaSink.h"
#include "platform/ByteOrder.h"
#include "platform/ManualEventLoop.h"
#include "tools/vidara-sim/ImaAdpcmEncoder.h"
#include "tools/vidara-sim/Mpeg4Encoder.h"
#include "tools/vidara-sim/TestPicture.h"

namespace {

using namespace stationhub;
namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

constexpr int kWidth = 704;
constexpr int kHeight = 576;
constexpr int kFramesPerSecond = 25;
constexpr double kBlocksPerSecond = 8000.0 / 1009.0;
constexpr int kSeconds = 120;

struct Frame {
  Bytes data;
  bool key;
};

// Two seconds of the simulator's moving test picture, encoded as the video
// server does (quantizer 5, a key frame every 32), and a second of its tone
// in IMA ADPCM blocks; longer streams repeat them.
struct Material {
  Material() {
    vidarasim::Mpeg4Encoder encoder;
    vidarasim::VideoFormat format;
    format.width = kWidth;
    format.height = kHeight;
    if (encoder.open(format, nullptr)) {
      const vidarasim::TestPicture painter(0);
      const std::string_view lines[] = {"VIDARA BENCH", "CH 0  704X576"};
      for (uint32_t n = 0; n < 2 * kFramesPerSecond; ++n) {
        vidarasim::PlanarPicture picture;
        if (!encoder.picture(&picture)) break;
        painter.paint(picture, n, lines, 2);
        vidarasim::Mpeg4Encoder::Frame f;
        if (!encoder.encode(&f) || f.size == 0) continue;
        video.push_back({Bytes(f.data, f.data + f.size), f.key});
      }
    }
    vidarasim::ImaAdpcmEncoder adpcm;
    std::vector<int16_t> pcm(vidarasim::ImaAdpcmEncoder::kSamplesPerBlock);
    int n = 0;
    for (int b = 0; b < 8; ++b) {
      for (auto& s : pcm)
        s = static_cast<int16_t>(9000 * std::sin(2 * std::numbers::pi * 440 * n++ / 8000));
      Bytes block(vidarasim::ImaAdpcmEncoder::kBlockAlign);
      adpcm.encodeBlock(pcm.data(), block.data());
      audio.push_back(std::move(block));
    }
    dir = fs::temp_directory_path() / ("recorder_bench_" + std::to_string(::getpid()));
    fs::create_directories(dir);
  }
  ~Material() { fs::remove_all(dir); }
  std::vector<Frame> video;
  std::vector<Bytes> audio;
  fs::path dir;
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

struct HiddenOwner : media::MediaOwner {
  bool windowExists() const override { return true; }
  bool windowVisible() const override { return false; }
  void windowClientSize(int& w, int& h) const override {
    w = kWidth;
    h = kHeight;
  }
  void invalidateWindow() override {}
  media::VideoWindow* videoWindow() override { return nullptr; }
};

// CPU seconds of a recording: its start (file created, streams added) and
// the rest (every frame and block, the file completed at the end).
struct Cost {
  double start = -1;
  double stream = -1;
};

// The stream's own time: the recording's flushing is paced by it, so that a
// stream fed faster than real time is flushed as often as one in real time.
std::chrono::steady_clock::time_point streamNow;
std::chrono::steady_clock::time_point streamClock() {
  return streamNow;
}

// The recorder's path: a sink whose window is hidden (the recorder decodes
// nothing) records `seconds` of the stream as it arrives, audio blocks among
// the frames at their own pace, with the sink flush timer's flush once a
// second.
Cost recordOurs(const fs::path& file, int seconds) {
  const Material& m = material();
  HiddenOwner owner;
  platform::ManualEventLoop loop;
  media::MediaSink sink(owner, loop);
  sink.setRecordingClock(&streamClock);
  sink.SetSavedFileName(file.string());
  Cost cost;
  const double start = processCpuSeconds();
  if (sink.Open() != 0) return cost;
  const uint8_t video[5] = {kWidth & 0xFF, kWidth >> 8, kHeight & 0xFF, kHeight >> 8, 1};
  const uint8_t audio[9] = {0x40, 0x1F, 0, 0, 0xD8, 0x7D, 0, 0, 0};
  if (sink.PutHeader(true, video, 5) != 0 || sink.PutHeader(false, audio, 9) != 0) return cost;
  const double started = processCpuSeconds();
  cost.start = started - start;
  double blocksDue = 0;
  size_t nextBlock = 0;
  for (int i = 0; i < seconds * kFramesPerSecond; ++i) {
    const Frame& f = m.video[static_cast<size_t>(i) % m.video.size()];
    streamNow += std::chrono::milliseconds(1000 / kFramesPerSecond);
    sink.PutData(true, static_cast<uint32_t>(i), f.key ? 1 : 0, f.data.data(),
                 static_cast<uint32_t>(f.data.size()));
    for (blocksDue += kBlocksPerSecond / kFramesPerSecond; blocksDue >= 1; blocksDue -= 1) {
      const Bytes& b = m.audio[nextBlock++ % m.audio.size()];
      sink.PutData(false, 0, 1, b.data(), static_cast<uint32_t>(b.size()));
    }
    // The sink flush timer's flush, once a second.
    if (i % kFramesPerSecond == kFramesPerSecond - 1) sink.FlushRecording();
  }
  sink.Close();
  cost.stream = processCpuSeconds() - started;
  return cost;
}

// How far a peer takes its data towards the disk within its own account.
enum class PeerWrites {
  kLeftToKernel,      // as ffmpeg does: the kernel's flusher threads write it back later
  kWrittenBackAtEnd,  // the same, then the data on disk at the end (fdatasync)
  kDurable,           // as durable as the recorder: flushed and written back once a second
};

// The peer: libavformat's AVI muxer, as `ffmpeg -c copy` drives it, writing
// the same frames and blocks in the same order, taking its data as far
// towards the disk as `writes` says. Left to the kernel, the write-back of
// the data happens in the kernel's threads and is in nobody's process
// account; written back at the end, the same work is in the peer's account,
// as the recorder's once-a-second write-back is in its own.
Cost recordPeer(const fs::path& file, int seconds, PeerWrites writes) {
  const bool durable = writes == PeerWrites::kDurable;
  const Material& m = material();
  Cost cost;
  const double start = processCpuSeconds();
  // A new file each time, as the recorder makes one: writing over pages the
  // last run's file still has under writeback would cost either side a wait.
  ::unlink(file.c_str());
  AVFormatContext* out = nullptr;
  if (avformat_alloc_output_context2(&out, nullptr, "avi", file.c_str()) < 0) return cost;
  AVStream* v = avformat_new_stream(out, nullptr);
  AVStream* a = avformat_new_stream(out, nullptr);
  if (v == nullptr || a == nullptr) {
    avformat_free_context(out);
    return cost;
  }
  v->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
  v->codecpar->codec_id = AV_CODEC_ID_MPEG4;
  v->codecpar->codec_tag = MKTAG('d', 'i', 'v', 'x');
  v->codecpar->width = kWidth;
  v->codecpar->height = kHeight;
  v->time_base = {1, kFramesPerSecond};
  a->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
  a->codecpar->codec_id = AV_CODEC_ID_ADPCM_IMA_WAV;
  a->codecpar->sample_rate = 8000;
  av_channel_layout_default(&a->codecpar->ch_layout, 1);
  a->codecpar->block_align = 508;
  a->codecpar->bits_per_coded_sample = 4;
  a->codecpar->frame_size = 1009;
  a->time_base = {1, 8000};
  const AVRational videoBase = v->time_base, audioBase = a->time_base;
  if (avio_open(&out->pb, file.c_str(), AVIO_FLAG_WRITE) < 0 ||
      avformat_write_header(out, nullptr) < 0) {
    avio_closep(&out->pb);
    avformat_free_context(out);
    return cost;
  }
  // Write-back goes through a descriptor of the peer's own.
  const int fd =
      writes != PeerWrites::kLeftToKernel ? ::open(file.c_str(), O_WRONLY | O_CLOEXEC) : -1;
  const double started = processCpuSeconds();
  cost.start = started - start;
  AVPacket* packet = av_packet_alloc();
  double blocksDue = 0;
  int64_t block = 0;
  for (int i = 0; i < seconds * kFramesPerSecond; ++i) {
    const Frame& f = m.video[static_cast<size_t>(i) % m.video.size()];
    packet->data = const_cast<uint8_t*>(f.data.data());
    packet->size = static_cast<int>(f.data.size());
    packet->stream_index = 0;
    packet->flags = f.key ? AV_PKT_FLAG_KEY : 0;
    packet->pts = packet->dts = av_rescale_q(i, {1, kFramesPerSecond}, v->time_base);
    packet->duration = av_rescale_q(1, videoBase, v->time_base);
    av_interleaved_write_frame(out, packet);
    for (blocksDue += kBlocksPerSecond / kFramesPerSecond; blocksDue >= 1; blocksDue -= 1) {
      const Bytes& b = m.audio[static_cast<size_t>(block) % m.audio.size()];
      packet->data = const_cast<uint8_t*>(b.data());
      packet->size = static_cast<int>(b.size());
      packet->stream_index = 1;
      packet->flags = AV_PKT_FLAG_KEY;
      packet->pts = packet->dts = av_rescale_q(block * 1009, audioBase, a->time_base);
      packet->duration = av_rescale_q(1009, audioBase, a->time_base);
      av_interleaved_write_frame(out, packet);
      ++block;
    }
    if (durable && i % kFramesPerSecond == kFramesPerSecond - 1) {
      avio_flush(out->pb);
      ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    }
  }
  av_write_trailer(out);
  av_packet_free(&packet);
  avio_closep(&out->pb);
  avformat_free_context(out);
  if (fd >= 0) {
    ::fdatasync(fd);
    ::close(fd);
  }
  cost.stream = processCpuSeconds() - started;
  return cost;
}

void BM_RecordingCpuPerSecondOfStream(benchmark::State& state) {
  const Material& m = material();
  if (m.video.empty()) {
    state.SkipWithError("no MPEG-4 encoder");
    return;
  }
  const fs::path oursFile = m.dir / "ours.avi", peerFile = m.dir / "peer.avi";
  const fs::path durableFile = m.dir / "durable.avi", writtenFile = m.dir / "written.avi";
  Cost ours, theirs, written, durable;
  ours.start = ours.stream = theirs.start = theirs.stream = durable.start = durable.stream = 0;
  written.start = written.stream = 0;
  for (auto _ : state) {
    const Cost a = recordOurs(oursFile, kSeconds);
    const Cost b = recordPeer(peerFile, kSeconds, PeerWrites::kLeftToKernel);
    const Cost c = recordPeer(durableFile, kSeconds, PeerWrites::kDurable);
    const Cost d = recordPeer(writtenFile, kSeconds, PeerWrites::kWrittenBackAtEnd);
    if (a.stream < 0 || b.stream < 0 || c.stream < 0 || d.stream < 0) {
      state.SkipWithError("a recording failed");
      return;
    }
    state.SetIterationTime(a.stream / kSeconds);
    ours.start += a.start;
    ours.stream += a.stream / kSeconds;
    theirs.start += b.start;
    theirs.stream += b.stream / kSeconds;
    durable.stream += c.stream / kSeconds;
    written.stream += d.stream / kSeconds;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_cpu_ms_per_s"] = ours.stream / n * 1000;
  state.counters["ffmpeg_cpu_ms_per_s"] = theirs.stream / n * 1000;
  state.counters["ours_over_ffmpeg"] = ours.stream / theirs.stream;
  state.counters["ours_over_durable_ffmpeg"] = ours.stream / durable.stream;
  state.counters["ours_over_ffmpeg_written_back"] = ours.stream / written.stream;
  std::fprintf(
      stderr,
      "stream: %dx%d, %d frames/s, %.0f bytes a second, with audio; %d s a run\n"
      "recording, ours: %.3f ms CPU per second of stream, %.2f ms to start\n"
      "recording, ffmpeg -c copy (libavformat's AVI muxer): %.3f ms CPU per second of "
      "stream, %.2f ms to start\n"
      "recording, the same with its data written back to disk at the end (the kernel's "
      "write-back in its account, as in ours): %.3f ms CPU per second of stream\n"
      "recording, the same made as durable as ours (flushed and written back once a "
      "second): %.3f ms CPU per second of stream\n"
      "ratio ours/ffmpeg per second of stream: %.3f (write-back left out of ffmpeg's "
      "account)\n"
      "ratio ours/ffmpeg written back: %.3f (target at most 1.2)\n"
      "ratio ours/durable ffmpeg per second of stream: %.3f\n",
      kWidth, kHeight, kFramesPerSecond, static_cast<double>(fs::file_size(oursFile)) / kSeconds,
      kSeconds, ours.stream / n * 1000, ours.start / n * 1000, theirs.stream / n * 1000,
      theirs.start / n * 1000, written.stream / n * 1000, durable.stream / n * 1000,
      ours.stream / theirs.stream, ours.stream / written.stream, ours.stream / durable.stream);
}
BENCHMARK(BM_RecordingCpuPerSecondOfStream)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

// The viewer's sound path for `seconds` of sound: the blocks as the stream
// brings them, one a frame, through the sink into ALSA's wave output on the
// PCM "null", the done notices pumped back on the manual window thread.
// Returns the CPU seconds spent by the whole process (the play thread's
// decoding included).
double playOurs(int seconds) {
  const Material& m = material();
  platform::ManualEventLoop loop;
  HiddenOwner owner;
  media::MediaSink sink(owner, loop);
  sink.setWaveOut(std::make_unique<audio::AlsaWaveOut>("null"));
  sink.setAudioPlaybackEnabled(true);
  const double start = processCpuSeconds();
  sink.Open();
  const uint8_t header[9] = {0x40, 0x1F, 0, 0, 0xD8, 0x7D, 0, 0, 0};
  if (sink.PutHeader(false, header, 9) != 0) return -1;
  const size_t blocks = static_cast<size_t>(seconds * kBlocksPerSecond);
  for (size_t b = 0; b < blocks; ++b) {
    if (!loop.pumpUntil([&] { return sink.freeBuffers() > 0; }, std::chrono::seconds(5))) return -1;
    const Bytes& block = m.audio[b % m.audio.size()];
    sink.PutData(false, 0, 1, block.data(), static_cast<uint32_t>(block.size()));
  }
  loop.pumpUntil([&] { return sink.freeBuffers() == media::MediaSink::kPlaybackBuffers; },
                 std::chrono::seconds(10));
  sink.Close();
  loop.pump();
  return processCpuSeconds() - start;
}

// The peer: libavcodec's decoder on the same blocks, one packet each.
double decodePeer(int seconds) {
  const Material& m = material();
  const double start = processCpuSeconds();
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_ADPCM_IMA_WAV);
  AVCodecContext* c = codec ? avcodec_alloc_context3(codec) : nullptr;
  if (c == nullptr) return -1;
  c->sample_rate = 8000;
  av_channel_layout_default(&c->ch_layout, 1);
  c->block_align = 508;
  c->bits_per_coded_sample = 4;
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  if (avcodec_open2(c, codec, nullptr) < 0 || av_new_packet(packet, 508) < 0) return -1;
  const size_t blocks = static_cast<size_t>(seconds * kBlocksPerSecond);
  int64_t samples = 0;
  for (size_t b = 0; b < blocks; ++b) {
    std::memcpy(packet->data, m.audio[b % m.audio.size()].data(), 508);
    if (avcodec_send_packet(c, packet) < 0) break;
    while (avcodec_receive_frame(c, frame) == 0) samples += frame->nb_samples;
  }
  benchmark::DoNotOptimize(samples);
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&c);
  return processCpuSeconds() - start;
}

void BM_PlaybackCpuPerSecondOfSound(benchmark::State& state) {
  if (playOurs(2) < 0) {
    state.SkipWithError("the PCM \"null\" cannot be opened");
    return;
  }
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    const double a = playOurs(kSeconds) / kSeconds;
    const double b = decodePeer(kSeconds) / kSeconds;
    state.SetIterationTime(a);
    ours += a;
    theirs += b;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_cpu_ms_per_s"] = ours / n * 1000;
  state.counters["decode_cpu_ms_per_s"] = theirs / n * 1000;
  state.counters["ours_over_decode"] = ours / theirs;
  std::fprintf(stderr,
               "playback, ours: %.3f ms CPU per second of sound\n"
               "playback, libavcodec decoding alone: %.3f ms CPU per second of sound\n"
               "ratio ours/decoding: %.3f\n",
               ours / n * 1000, theirs / n * 1000, ours / theirs);
}
BENCHMARK(BM_PlaybackCpuPerSecondOfSound)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
