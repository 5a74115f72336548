// The viewer's costs at the PAL full size (704 x 576, 25 frames a second):
//  - CPU time per second of video on the window thread: decode, convert and
//    draw 25 frames, beside libavcodec decoding the same frames on one thread
//    (peer "decode", what `ffmpeg -threads 1 -f null` does) and decoding and
//    converting them with libswscale to the same 32-bit pixels (peer
//    "decode_convert"), measured in turns within every iteration;
//  - the delay from a frame's arrival at the client (its last fragment sent
//    on loopback) to its picture drawn, with the playout tick fired as soon
//    as the frame is queued (the pacing wait, up to one frame interval, comes
//    on top by design).

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <time.h>

#include <QApplication>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include "link/RelayProtocol.h"
#include "link/UdpEndpoint.h"
#include "media/MediaSink.h"
#include "media/qt/VideoWidget.h"
#include "platform/ManualEventLoop.h"
#include "platform/PeriodicTimer.h"
#include "tests/support/Mpeg4TestStream.h"
#include "tools/vidara-sim/Mpeg4Encoder.h"
#include "tools/vidara-sim/TestPicture.h"
#include "viewer/CGlimmetCtrl.h"

namespace {

using namespace stationhub;
using Frames = std::vector<media::testing::EncodedFrame>;

constexpr int kWidth = 704;
constexpr int kHeight = 576;
constexpr int kFramesPerSecond = 25;

// Two seconds of the simulator's moving test picture (a drifting colour
// wheel, a moving block and a text panel), encoded as the video server would
// (quantizer 5, a key frame every 32 frames, headers on each key frame).
const Frames& frames() {
  static const Frames f = [] {
    Frames out;
    vidarasim::Mpeg4Encoder encoder;
    vidarasim::VideoFormat format;
    format.width = kWidth;
    format.height = kHeight;
    if (!encoder.open(format, nullptr)) return out;
    const vidarasim::TestPicture painter(0);
    const std::string_view lines[] = {"VIDARA BENCH", "CH 0  704X576"};
    for (uint32_t n = 0; n < 2 * kFramesPerSecond; ++n) {
      vidarasim::PlanarPicture picture;
      if (!encoder.picture(&picture)) break;
      painter.paint(picture, n, lines, 2);
      vidarasim::Mpeg4Encoder::Frame frame;
      if (!encoder.encode(&frame) || frame.size == 0) continue;
      out.push_back({std::vector<uint8_t>(frame.data, frame.data + frame.size), frame.key});
    }
    return out;
  }();
  return f;
}

double threadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// libavcodec on its own: the same decoder, one thread, the same frames; with
// a format, every picture is also converted with libswscale into a buffer of
// that format (as the ffmpeg command's scale filter would).
class PeerDecoder {
 public:
  explicit PeerDecoder(AVPixelFormat convertTo) : format_(convertTo) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MPEG4);
    context_ = avcodec_alloc_context3(codec);
    context_->thread_count = 1;
    ok_ = codec != nullptr && avcodec_open2(context_, codec, nullptr) == 0;
    packet_ = av_packet_alloc();
    frame_ = av_frame_alloc();
    if (format_ != AV_PIX_FMT_NONE) {
      av_image_alloc(pixels_, linesize_, kWidth, kHeight, format_, 64);
    }
  }
  ~PeerDecoder() {
    if (format_ != AV_PIX_FMT_NONE) av_freep(&pixels_[0]);
    sws_freeContext(scaler_);
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&context_);
  }
  bool ok() const { return ok_; }
  void decode(const std::vector<uint8_t>& data) {
    if (av_new_packet(packet_, static_cast<int>(data.size())) < 0) return;
    std::memcpy(packet_->data, data.data(), data.size());
    avcodec_send_packet(context_, packet_);
    av_packet_unref(packet_);
    while (avcodec_receive_frame(context_, frame_) == 0) {
      if (format_ != AV_PIX_FMT_NONE) {
        scaler_ = sws_getCachedContext(scaler_, frame_->width, frame_->height,
                                       static_cast<AVPixelFormat>(frame_->format), kWidth, kHeight,
                                       format_, SWS_BILINEAR, nullptr, nullptr, nullptr);
        if (scaler_)
          sws_scale(scaler_, frame_->data, frame_->linesize, 0, frame_->height, pixels_, linesize_);
      }
      ++pictures_;
      av_frame_unref(frame_);
    }
  }
  int pictures() const { return pictures_; }

 private:
  AVPixelFormat format_;
  AVCodecContext* context_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
  SwsContext* scaler_ = nullptr;
  uint8_t* pixels_[4] = {};
  int linesize_[4] = {};
  int pictures_ = 0;
  bool ok_ = false;
};

void BM_CpuPerSecondOfVideo(benchmark::State& state) {
  QWidget control;
  control.resize(kWidth, kHeight);
  control.show();
  media::WidgetMediaOwner owner(control);
  platform::ManualEventLoop loop;
  media::MediaSink sink(owner, loop);
  sink.Open();
  const uint8_t header[5] = {kWidth & 0xFF, kWidth >> 8, kHeight & 0xFF, kHeight >> 8, 1};
  if (frames().empty() || sink.PutHeader(true, header, 5) != 0) {
    state.SkipWithError("no display");
    return;
  }
  PeerDecoder decodeOnly(AV_PIX_FMT_NONE);
  PeerDecoder decodeConvert(media::VideoPipeline::kPictureFormat);
  if (!decodeOnly.ok() || !decodeConvert.ok()) {
    state.SkipWithError("no libavcodec MPEG-4 decoder");
    return;
  }
  // A first pass through every frame for each, so that none pays for its
  // start-up in the figures.
  for (const auto& f : frames()) {
    sink.PutData(true, 0, f.key, f.data.data(), static_cast<uint32_t>(f.data.size()));
    decodeOnly.decode(f.data);
    decodeConvert.decode(f.data);
  }
  owner.videoWidget()->repaint();
  const int presentedBefore = owner.videoWidget()->framesPresented();
  double ours = 0, decode = 0, convert = 0;
  size_t next = 0;
  for (auto _ : state) {
    // One second of video through each in turn, the same frames.
    const size_t first = next;
    double start = threadCpuSeconds();
    for (int i = 0; i < kFramesPerSecond; ++i) {
      const auto& f = frames()[next];
      next = (next + 1) % frames().size();
      benchmark::DoNotOptimize(
          sink.PutData(true, 0, f.key, f.data.data(), static_cast<uint32_t>(f.data.size())));
      owner.videoWidget()->repaint();
    }
    double end = threadCpuSeconds();
    ours += end - start;
    state.SetIterationTime(end - start);
    state.PauseTiming();
    start = threadCpuSeconds();
    for (int i = 0; i < kFramesPerSecond; ++i)
      decodeOnly.decode(frames()[(first + i) % frames().size()].data);
    end = threadCpuSeconds();
    decode += end - start;
    start = end;
    for (int i = 0; i < kFramesPerSecond; ++i)
      decodeConvert.decode(frames()[(first + i) % frames().size()].data);
    convert += threadCpuSeconds() - start;
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  // Pictures actually decoded and drawn per iteration (25 when every frame was shown).
  state.counters["pictures_per_second_of_video"] =
      static_cast<double>(owner.videoWidget()->framesPresented() - presentedBefore) / n;
  state.counters["ours_cpu_ms_per_s"] = ours / n * 1000;
  state.counters["decode_cpu_ms_per_s"] = decode / n * 1000;
  state.counters["decode_convert_cpu_ms_per_s"] = convert / n * 1000;
  state.counters["ours_over_decode"] = ours / decode;
  state.counters["ours_over_decode_convert"] = ours / convert;
  state.counters["ours_over_decode_convert_target"] = 1.1;
  std::fprintf(stderr,
               "viewer, %dx%d at %d frames/s, CPU per second of video:\n"
               "ours (decode, convert, draw)  %7.2f ms\n"
               "libavcodec decode             %7.2f ms; ours/decode %.3f\n"
               "libavcodec decode + swscale   %7.2f ms; ours/decode_convert %.3f (target at most "
               "1.10)\n",
               kWidth, kHeight, kFramesPerSecond, ours / n * 1000, decode / n * 1000, ours / decode,
               convert / n * 1000, ours / convert);
  sink.Close();
}
// One iteration is one second of video; its time is the window thread's CPU
// time for it, so the figure is the viewer's share of a core.
BENCHMARK(BM_CpuPerSecondOfVideo)->UseManualTime()->Iterations(100)->Unit(benchmark::kMillisecond);

void BM_ArrivalToDrawn(benchmark::State& state) {
  platform::ManualEventLoop loop;
  auto timerOwned = std::make_unique<platform::ManualRepeatingTimer>();
  auto* timer = timerOwned.get();
  viewer::CGlimmetCtrl ctrl(nullptr, &loop, std::move(timerOwned));
  ctrl.createWindow();
  ctrl.resize(kWidth, kHeight);
  ctrl.show();

  link::UdpEndpoint relay;
  relay.Create(0, link::UdpEndpoint::kDatagram, nullptr);
  relay.Bind(0, "127.5.4.1");
  ctrl.setRelayPort(relay.localPort());
  ctrl.SetStationhubIP("127.5.4.1");
  ctrl.Start();
  sockaddr_in client{};
  socklen_t len = sizeof(client);
  uint8_t buf[link::kMaxDatagram];
  if (relay.Wait(link::UdpEndpoint::kWaitReadable, 2000000) != 1 ||
      recvfrom(relay.handle(), buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&client), &len) !=
          8) {
    state.SkipWithError("no login");
    return;
  }
  uint64_t sent = 0;
  auto send = [&](const uint8_t* p, int n) {
    relay.SendToAddress(p, n, reinterpret_cast<const sockaddr*>(&client), sizeof(client));
    ++sent;
  };
  auto caughtUp = [&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (ctrl.streamClient().datagramsRead() < sent) {
      if (std::chrono::steady_clock::now() > deadline) return false;
    }
    return true;
  };
  const uint8_t header[5] = {kWidth & 0xFF, kWidth >> 8, kHeight & 0xFF, kHeight >> 8, 1};
  send(buf, link::buildHeaderPacket(buf, sizeof(buf), link::kMediaVideo, header, 5));
  send(buf, link::buildPacingPacket(buf, sizeof(buf), 40));
  caughtUp();
  loop.pump();

  size_t next = 0;
  uint32_t number = 0;
  media::VideoWidget* video = ctrl.videoWidget();
  for (auto _ : state) {
    const auto& f = frames()[next];
    next = (next + 1) % frames().size();
    const int count = link::fragmentCount(f.data.size());
    std::chrono::steady_clock::time_point arrival;
    for (int i = 0; i < count; ++i) {
      link::DataPacketFields fields;
      fields.mediaFlag = link::kMediaVideo;
      fields.frameNumber = number;
      fields.fragmentIndex = static_cast<uint8_t>(i);
      fields.fragmentCount = static_cast<uint8_t>(count);
      fields.keyFlag = f.key ? 1 : 0;
      const int n =
          link::buildDataPacket(buf, sizeof(buf), fields, f.data.data() + i * link::kFragmentSize,
                                link::fragmentPayloadSize(f.data.size(), i));
      if (i == count - 1) arrival = std::chrono::steady_clock::now();
      send(buf, n);
    }
    ++number;
    if (!caughtUp()) {
      state.SkipWithError("receive thread did not catch up");
      break;
    }
    timer->fire();
    loop.pump();
    video->repaint();
    const auto drawn = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(drawn - arrival).count());
  }
  ctrl.Stop();
  ctrl.destroyWindow();
}
BENCHMARK(BM_ArrivalToDrawn)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
