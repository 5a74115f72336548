// The device link's receive path for a full-rate stream of four channels of
// PAL full video (704x576, 25 frames/s) with their audio:
//  - BM_ReceivePathOnLoopback: a video server (a sender thread, paced as a
//    100 Mbit/s device sends) streams to a linked VideoServerLink over a
//    loopback socket; the link's stream thread takes each datagram into the
//    DatagramPool and wakes the window thread (this thread), which drains the
//    pool and puts the frames together. Beside it, in every iteration, the
//    same datagrams with the same pacing go to two bare receivers on one
//    thread each: a recv loop and a recvmmsg loop. Compared: CPU time per
//    datagram (the link's stream and window threads against the receiver's
//    thread).
//  - BM_PoolPutAndDrain: both sides of the pool in memory on one core, no
//    sockets: the stream thread's copy in and the window thread's drain.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "devicelink/DatagramPool.h"
#include "devicelink/DeviceProtocol.h"
#include "devicelink/StreamAssembler.h"
#include "devicelink/VideoServerLink.h"
#include "link/UdpEndpoint.h"
#include "platform/ManualEventLoop.h"
#include "tests/support/FakeVideoServer.h"
#include "tests/support/FreePorts.h"

namespace {

using namespace stationhub::devicelink;
using stationhub::link::UdpEndpoint;
using Clock = std::chrono::steady_clock;

// Frame sizes of MPEG-4 at 704x576 with a fine quantizer: a key frame every
// 32 frames. Audio: 508-byte IMA ADPCM blocks, about 7.9 a second at 8000 Hz.
constexpr size_t kKeyFrameBytes = 60000;
constexpr size_t kPredictedFrameBytes = 12000;
constexpr int kFramesPerSecond = 25;
constexpr int kKeyInterval = 32;
constexpr size_t kAudioBlockBytes = 508;
constexpr int kAudioBlocksPerSecond = 8;
// The device's link: 100 Mbit/s, so each byte takes 80 ns on the wire.
constexpr double kWireNsPerByte = 80;
// The sender sleeps between groups of this many datagrams.
constexpr int kSendGroup = 8;

double threadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::set<std::string> threadIds() {
  std::set<std::string> ids;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (const dirent* e = readdir(dir))
      if (e->d_name[0] != '.') ids.insert(e->d_name);
    closedir(dir);
  }
  return ids;
}

// CPU time of one thread of this process so far, from the scheduler's figures.
double taskCpuSeconds(const std::string& tid) {
  std::ifstream in("/proc/self/task/" + tid + "/schedstat");
  unsigned long long ns = 0;
  in >> ns;
  return static_cast<double>(ns) * 1e-9;
}

// Consumes each event the way a host does at the least: reads the data.
class Sink : public VideoServerLinkOwner {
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
};

// One second of the stream as the video server sends it: frames of the four
// channels in turn, each cut into fragments, audio blocks in between, with
// stream headers at the start.
struct Stream {
  std::vector<std::vector<uint8_t>> datagrams;
  size_t bytes = 0;
  int frames = 0;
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
  ++s.frames;
}

Stream makeSecond() {
  Stream s;
  std::vector<uint8_t> header(32);
  header.resize(
      buildVideoHeader(header.data(), header.size(), stationhub::link::VideoHeader{704, 576, 1}));
  s.datagrams.push_back(header);
  header.resize(32);
  header.resize(
      buildAudioHeader(header.data(), header.size(), stationhub::link::AudioHeader{8000, 32216}));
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

const Stream& second() {
  static const Stream s = makeSecond();
  return s;
}

// Sends the second of stream from `from` to `to` as the device would: the
// datagrams of each 40 ms in a burst at the wire's pace. One byte more at the
// end tells a bare receiver that the stream is over.
void sendSecond(int fd, const sockaddr_in& to, bool endMarker) {
  const Stream& s = second();
  const auto start = Clock::now();
  double wireNs = 0;
  const size_t perFrame = s.datagrams.size() / kFramesPerSecond;
  for (size_t i = 0; i < s.datagrams.size(); ++i) {
    const auto& d = s.datagrams[i];
    ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    wireNs += static_cast<double>(d.size()) * kWireNsPerByte;
    if ((i + 1) % perFrame == 0) {
      // The next frame period.
      const auto frameStart = std::chrono::milliseconds(40 * static_cast<int>((i + 1) / perFrame));
      std::this_thread::sleep_until(start + frameStart);
      wireNs = 0;
    } else if ((i + 1) % kSendGroup == 0) {
      const auto frameStart = std::chrono::milliseconds(40 * static_cast<int>(i / perFrame));
      std::this_thread::sleep_until(start + frameStart +
                                    std::chrono::nanoseconds(static_cast<int64_t>(wireNs)));
    }
  }
  if (endMarker) {
    const uint8_t end = 0;
    ::sendto(fd, &end, 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
  }
}

sockaddr_in boundAddress(const UdpEndpoint& e, uint32_t address) {
  return stationhub::link::ipv4Address(address, e.localPort());
}

// A bare receiver on its own thread: recv (batch 1) or recvmmsg (batch > 1)
// into fixed buffers until the end marker. Returns its CPU seconds and counts
// the datagrams.
struct BareResult {
  double cpuSeconds = 0;
  uint64_t datagrams = 0;
};

BareResult runBare(int senderFd, int batch) {
  BareResult result;
  UdpEndpoint socket;
  if (!socket.Create(0, UdpEndpoint::kDatagram, "127.0.0.1")) return result;
  int size = static_cast<int>(kStreamReceiveBuffer);
  setsockopt(socket.handle(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size));
  timeval timeout{2, 0};
  setsockopt(socket.handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  std::thread receiver([&] {
    const double start = threadCpuSeconds();
    constexpr int kMaxBatch = 64;
    static uint8_t buffers[kMaxBatch][kStreamDatagramMax];
    mmsghdr messages[kMaxBatch]{};
    iovec iov[kMaxBatch];
    for (int i = 0; i < kMaxBatch; ++i) {
      iov[i] = {buffers[i], kStreamDatagramMax};
      messages[i].msg_hdr.msg_iov = &iov[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    bool ended = false;
    while (!ended) {
      int n = 0;
      if (batch > 1) {
        n = recvmmsg(socket.handle(), messages, static_cast<unsigned>(std::min(batch, kMaxBatch)),
                     MSG_WAITFORONE, nullptr);
        for (int i = 0; i < n; ++i) ended = ended || messages[i].msg_len == 1;
      } else {
        const ssize_t got = recv(socket.handle(), buffers[0], kStreamDatagramMax, 0);
        n = got > 0 ? 1 : -1;
        ended = got == 1;
      }
      if (n < 0) break;  // timed out: the rest was lost
      result.datagrams += static_cast<uint64_t>(n);
    }
    result.cpuSeconds = threadCpuSeconds() - start;
  });
  sendSecond(senderFd, boundAddress(socket, inet_addr("127.0.0.1")), true);
  receiver.join();
  if (result.datagrams > 0) --result.datagrams;  // the end marker
  return result;
}

void BM_ReceivePathOnLoopback(benchmark::State& state) {
  testing::FakeVideoServer server;
  if (!server.ok()) {
    state.SkipWithError("no loopback address for the video server");
    return;
  }
  stationhub::platform::ManualEventLoop loop;
  Sink sink;
  VideoServerLink link(loop, sink);
  link.SetIP_Address(server.address().c_str());
  link.SetLocalPort(stationhub::testing::freeUdpPort());
  link.SetAV_LocalPort(stationhub::testing::freeUdpPort());
  const std::set<std::string> before = threadIds();
  if (link.VS_Link() != VideoServerLink::kLinkOk) {
    state.SkipWithError("the link to the video server failed");
    return;
  }
  // The link's own threads: its stream thread and its serial thread.
  std::vector<std::string> linkThreads;
  for (const std::string& id : threadIds())
    if (!before.count(id)) linkThreads.push_back(id);
  auto linkThreadsCpu = [&] {
    double s = 0;
    for (const std::string& id : linkThreads) s += taskCpuSeconds(id);
    return s;
  };

  // The stream comes from the video server's address, as the link demands.
  UdpEndpoint sender;
  if (!sender.Create(0, UdpEndpoint::kDatagram, server.address().c_str())) {
    state.SkipWithError("cannot bind the sender");
    return;
  }
  const sockaddr_in linkAddress =
      stationhub::link::ipv4Address(link.hostAddress(), link.GetAV_LocalPort());

  const Stream& s = second();
  double ours = 0, bareRecv = 0, bareRecvmmsg = 0;
  uint64_t oursFrames = 0, recvDatagrams = 0, recvmmsgDatagrams = 0;
  for (auto _ : state) {
    // Ours: the window thread (this one) waits for the link's messages and
    // drains the pool whenever one comes, until the second's frames are all in.
    const uint64_t framesBefore = sink.frames + sink.drops;
    const double threadsStart = linkThreadsCpu();
    const double windowStart = threadCpuSeconds();
    std::thread streamer([&] { sendSecond(sender.handle(), linkAddress, false); });
    const auto deadline = Clock::now() + std::chrono::seconds(3);
    while (sink.frames + sink.drops - framesBefore < static_cast<uint64_t>(s.frames) &&
           Clock::now() < deadline) {
      loop.waitForPosted(std::chrono::milliseconds(100));
      loop.pump();
    }
    const double spent = (threadCpuSeconds() - windowStart) + (linkThreadsCpu() - threadsStart);
    streamer.join();
    ours += spent;
    oursFrames += sink.frames + sink.drops - framesBefore;
    state.SetIterationTime(spent);

    const BareResult r1 = runBare(sender.handle(), 1);
    const BareResult r2 = runBare(sender.handle(), 64);
    bareRecv += r1.cpuSeconds;
    recvDatagrams += r1.datagrams;
    bareRecvmmsg += r2.cpuSeconds;
    recvmmsgDatagrams += r2.datagrams;
  }
  link.VS_unLink();

  const double n = static_cast<double>(state.iterations());
  const double datagrams = static_cast<double>(s.datagrams.size()) * n;
  const double oursUs = ours / datagrams * 1e6;
  const double recvUs = bareRecv / datagrams * 1e6;
  const double recvmmsgUs = bareRecvmmsg / datagrams * 1e6;
  state.counters["datagrams_per_s"] = static_cast<double>(s.datagrams.size());
  state.counters["frame_drops"] = static_cast<double>(sink.drops);
  state.counters["frames_missing"] = static_cast<double>(s.frames) * n - oursFrames;
  state.counters["ours_cpu_us_per_datagram"] = oursUs;
  state.counters["recv_cpu_us_per_datagram"] = recvUs;
  state.counters["recvmmsg_cpu_us_per_datagram"] = recvmmsgUs;
  state.counters["recv_lost"] = datagrams - static_cast<double>(recvDatagrams);
  state.counters["recvmmsg_lost"] = datagrams - static_cast<double>(recvmmsgDatagrams);
  state.counters["ours_over_recv"] = oursUs / recvUs;
  state.counters["ours_over_recvmmsg"] = oursUs / recvmmsgUs;
  std::fprintf(stderr,
               "device link receive path, %zu datagrams/s on loopback, CPU per datagram:\n"
               "ours (stream thread, pool, window drain, frames)  %6.2f us, %llu frame drops\n"
               "bare recv loop                                    %6.2f us; ours/recv %.3f\n"
               "bare recvmmsg loop                                %6.2f us; ours/recvmmsg %.3f\n",
               s.datagrams.size(), oursUs, static_cast<unsigned long long>(sink.drops), recvUs,
               oursUs / recvUs, recvmmsgUs, oursUs / recvmmsgUs);
}
// One iteration is one second of stream, each of the three in turn.
BENCHMARK(BM_ReceivePathOnLoopback)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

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

void BM_PoolPutAndDrain(benchmark::State& state) {
  const Stream& s = second();
  Sink sink;
  StreamAssembler assembler(sink);
  DatagramPool pool;
  std::recursive_mutex work;
  uint64_t byteCount = 0;
  for (auto _ : state) {
    size_t next = 0;
    while (next < s.datagrams.size()) {
      for (int i = 0; i < DatagramPool::kBuffers && next < s.datagrams.size(); ++i, ++next)
        pool.put(s.datagrams[next].data(), s.datagrams[next].size());
      drain(work, pool, assembler, byteCount);
    }
  }
  benchmark::DoNotOptimize(sink.bytes);
  if (sink.drops != 0) state.SkipWithError("the stream dropped frames");
  state.SetItemsProcessed(static_cast<int64_t>(s.datagrams.size()) * state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(s.bytes) * state.iterations());
  state.counters["stream seconds/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PoolPutAndDrain)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
