// The talking side's latency: the time from a full capture buffer (1152
// samples) to its packet leaving the socket, through the real Voxcast control
// and its engine: the device's notice posted to the window, delivered, the
// buffer encoded, queued again and its chunk sent behind the token. The wave
// input is the manual one and the window thread the manual loop, so the
// figure leaves out the wake-up of a real event loop (which a test cannot
// pace) and holds everything the control adds.
//
// Peer, in the same run on the same samples: the bare minimum for the same
// work, encoding the 1152 samples with the same encoder layer and sending the
// token and the chunk with one sendto from a plain socket. The ratio is the
// cost of the engine and control around encoding and sending.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "audio/ManualWaveIn.h"
#include "link/UdpEndpoint.h"
#include "mp3/BladeEncoder.h"
#include "platform/ManualEventLoop.h"
#include "tests/support/TestSound.h"
#include "uplink/CVoxcastCtrl.h"

namespace {

using namespace stationhub;
using Clock = std::chrono::steady_clock;

constexpr size_t kBuffersPerIteration = 400;  // about 10 s of sound
constexpr uint32_t kBufferBytes = mp3::Mp3Encoder::kCaptureBufferBytes;

// A loopback datagram socket on a port of the system's choice.
struct Socket {
  Socket() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a = link::ipv4Address(htonl(INADDR_LOOPBACK), 0);
    socklen_t len = sizeof(a);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    address = a;
  }
  ~Socket() { ::close(fd); }
  // Reads what is waiting; the number of datagrams.
  size_t drain() {
    uint8_t b[2048];
    size_t n = 0;
    while (::recv(fd, b, sizeof(b), 0) >= 0) ++n;
    return n;
  }
  int fd;
  sockaddr_in address;
};

// Speech (a tone without espeak-ng or sox) as little-endian bytes.
const std::vector<uint8_t>& material(const char** what) {
  static const char* kind = "speech";
  static const std::vector<uint8_t> bytes = [] {
    uplink::testing::TempDir dir("uplink-send-bench");
    std::vector<int16_t> s = uplink::testing::speechSamples(dir.path());
    if (s.empty()) {
      s = uplink::testing::toneSamples(1000, 2);
      kind = "1 kHz tone (no espeak-ng or sox)";
    }
    std::vector<uint8_t> b(s.size() * 2);
    for (size_t i = 0; i < s.size(); ++i) {
      b[2 * i] = static_cast<uint8_t>(s[i] & 0xFF);
      b[2 * i + 1] = static_cast<uint8_t>((s[i] >> 8) & 0xFF);
    }
    b.resize(b.size() / kBufferBytes * kBufferBytes);
    return b;
  }();
  *what = kind;
  return bytes;
}

// The bare peer: encode and send, nothing else. Seconds for `buffers` buffers.
double bareRun(mp3::BladeEncoder& encoder, mp3::HbeStream stream, uint8_t* output,
               const std::vector<uint8_t>& sound, size_t& at, size_t buffers, int fd,
               const sockaddr_in& to) {
  std::vector<int16_t> input(1152);
  uint8_t datagram[1024] = {1, 2, 3, 4};
  const auto start = Clock::now();
  for (size_t i = 0; i < buffers; ++i) {
    std::memcpy(input.data(), &sound[at], kBufferBytes);
    at = (at + kBufferBytes) % sound.size();
    uint32_t length = 0;
    encoder.beEncodeChunk(stream, 1152, input.data(), output, &length);
    if (length > 1020) length = 1020;
    std::memcpy(datagram + 4, output, length);
    ::sendto(fd, datagram, 4 + length, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_CaptureBufferToPacketSent(benchmark::State& state) {
  const char* what = "";
  const std::vector<uint8_t>& sound = material(&what);
  Socket requests, uplinkPort, bareSink;

  platform::ManualEventLoop loop;
  auto device = std::make_unique<audio::ManualWaveIn>();
  audio::ManualWaveIn* in = device.get();
  voxcast::CVoxcastCtrl ctrl(nullptr, &loop, std::move(device),
                             voxcast::CVoxcastCtrl::engineOptions());
  ctrl.initNew();
  ctrl.createWindow();
  if (!ctrl.encoderReady()) {
    state.SkipWithError("the encoder did not load");
    return;
  }
  ctrl.setRelayPorts(link::portOf(requests.address), link::portOf(uplinkPort.address));
  ctrl.SetStationhubIP("127.0.0.1");
  ctrl.Start();
  loop.pump();

  mp3::BladeEncoder peer;
  const mp3::BeConfig config = mp3::uplinkConfig();
  uint32_t perChunk = 0, outputSize = 0;
  mp3::HbeStream stream = 0;
  peer.beInitStream(&config, &perChunk, &outputSize, &stream);
  std::vector<uint8_t> peerOutput(outputSize);
  const int peerFd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);

  size_t at = 0, peerAt = 0;
  double ours = 0, bare = 0, worst = 0;
  size_t buffers = 0, received = 0;
  for (auto _ : state) {
    double spent = 0;
    for (size_t i = 0; i < kBuffersPerIteration; ++i) {
      const auto start = Clock::now();
      in->capture(&sound[at], kBufferBytes);  // the buffer is full: its notice is posted
      loop.pump();                            // ...handled: encoded, queued, sent
      const double t = std::chrono::duration<double>(Clock::now() - start).count();
      spent += t;
      worst = std::max(worst, t);
      at = (at + kBufferBytes) % sound.size();
      received += uplinkPort.drain();
    }
    state.SetIterationTime(spent);
    ours += spent;
    bare += bareRun(peer, stream, peerOutput.data(), sound, peerAt, kBuffersPerIteration, peerFd,
                    bareSink.address);
    bareSink.drain();
    buffers += kBuffersPerIteration;
  }
  received += uplinkPort.drain();
  ::close(peerFd);
  peer.beCloseStream(stream);
  ctrl.Stop();
  loop.pump();

  const double oursUs = ours / static_cast<double>(buffers) * 1e6;
  const double bareUs = bare / static_cast<double>(buffers) * 1e6;
  state.counters["ours_us_per_buffer"] = oursUs;
  state.counters["worst_us"] = worst * 1e6;
  state.counters["bare_us_per_buffer"] = bareUs;
  state.counters["ours_over_bare"] = ours / bare;
  state.counters["packets_received"] = static_cast<double>(received);
  std::fprintf(stderr,
               "sound: %s; %zu buffers of 1152 samples (26.1 ms each)\n"
               "ours: %.1f us from a full buffer to its packet sent (worst %.1f us), "
               "%zu packets received\n"
               "bare encode + sendto: %.1f us\nratio ours/bare: %.3f\n",
               what, buffers, oursUs, worst * 1e6, received, bareUs, ours / bare);
}
BENCHMARK(BM_CaptureBufferToPacketSent)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
