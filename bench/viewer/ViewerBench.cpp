// The viewer's costs at the PAL full size (704 x 576, 25 frames a second):
//  - CPU time per second of video on the window thread: decode, convert and
//    draw 25 frames (the receive thread's copies are measured with the delay);
//  - the delay from a frame's arrival at the client (its last fragment sent
//    on loopback) to its picture drawn, with the playout tick fired as soon
//    as the frame is queued (the pacing wait, up to one frame interval, comes
//    on top by design).

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <QApplication>
#include <chrono>
#include <thread>
#include <vector>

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

void BM_CpuPerSecondOfVideo(benchmark::State& state) {
  QWidget control;
  control.resize(kWidth, kHeight);
  control.show();
  media::WidgetMediaOwner owner(control);
  media::MediaSink sink(owner);
  sink.Open();
  const uint8_t header[5] = {kWidth & 0xFF, kWidth >> 8, kHeight & 0xFF, kHeight >> 8, 1};
  if (frames().empty() || sink.PutHeader(true, header, 5) != 0) {
    state.SkipWithError("no display");
    return;
  }
  size_t next = 0;
  for (auto _ : state) {
    for (int i = 0; i < kFramesPerSecond; ++i) {
      const auto& f = frames()[next];
      next = (next + 1) % frames().size();
      benchmark::DoNotOptimize(
          sink.PutData(true, 0, f.key, f.data.data(), static_cast<uint32_t>(f.data.size())));
      owner.videoWidget()->repaint();
    }
  }
  // Pictures actually decoded and drawn per iteration (25 when every frame was shown).
  state.counters["pictures_per_second_of_video"] =
      benchmark::Counter(static_cast<double>(owner.videoWidget()->framesPresented()) /
                         static_cast<double>(state.iterations()));
  sink.Close();
}
// One iteration is one second of video; its CPU time is the viewer's share of a core.
BENCHMARK(BM_CpuPerSecondOfVideo)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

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
  send(buf, link::BuildHeaderPacket(buf, sizeof(buf), link::kMediaVideo, header, 5));
  send(buf, link::BuildPacingPacket(buf, sizeof(buf), 40));
  caughtUp();
  loop.pump();

  size_t next = 0;
  uint32_t number = 0;
  media::VideoWidget* video = ctrl.videoWidget();
  for (auto _ : state) {
    const auto& f = frames()[next];
    next = (next + 1) % frames().size();
    const int count = link::FragmentCount(f.data.size());
    std::chrono::steady_clock::time_point arrival;
    for (int i = 0; i < count; ++i) {
      link::DataPacketFields fields;
      fields.mediaFlag = link::kMediaVideo;
      fields.frameNumber = number;
      fields.fragmentIndex = static_cast<uint8_t>(i);
      fields.fragmentCount = static_cast<uint8_t>(count);
      fields.keyFlag = f.key ? 1 : 0;
      const int n =
          link::BuildDataPacket(buf, sizeof(buf), fields, f.data.data() + i * link::kFragmentSize,
                                link::FragmentPayloadSize(f.data.size(), i));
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
