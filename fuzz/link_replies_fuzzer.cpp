// The link engine's exchanges with a video server as it meets them on the
// wire: link requests and readiness probes, configuration commands, queries,
// keep-alive ticks and stream datagrams, each answered by whatever the input
// says, from the server's address or from a stranger's.
//
// The fuzzer plays the video server on a loopback address of its own in
// 127.3.0.0/16 (the first whose link port is free): a thread answers every
// link request and probe with the scripted replies, and the replies to the
// other exchanges are queued on the link's reply port before the exchange
// starts. Every script ends with a datagram from the server that ends a wait,
// so no exchange ever waits for its time-out.
//
// Input: records, each an operation byte and its fields:
//   op % 7 == 0  link (a script, answered to the link request)
//   op % 7 == 1  configuration command (a script, queued first)
//   op % 7 == 2  query through each setting's read (a script, queued first)
//   op % 7 == 3  keep-alive tick (a script, queued first)
//   op % 7 == 4  readiness probe (a script, answered to the probe)
//   op % 7 == 5  unlink
//   op % 7 == 6  stream datagram: size (u16 % 1600), bytes, from the server
// A script: count (u8 % 4), then per datagram a flags byte (bit 0: from a
// stranger; bit 1: a keep-alive reply), size (u8 % 40), bytes.
// The fuzzer keeps its own account of what waits on the link's reply port,
// and every exchange's result follows the first datagram from the server
// that is not a keep-alive reply (a long one is a time-out, a wrong length or
// code a wrong reply, else its status byte): the link, probe and
// configuration results, the record a query reply carries, being linked
// exactly after an accepting reply, and the miss count, which a keep-alive
// reply clears and the server-down rule ends.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "devicelink/DeviceProtocol.h"
#include "devicelink/VideoServerLink.h"
#include "fuzz/FuzzInput.h"
#include "link/UdpEndpoint.h"
#include "platform/ManualEventLoop.h"

namespace {

using namespace stationhub;
using namespace stationhub::devicelink;
using fuzz::fail;

constexpr const char* kName = "link_replies";
// At most this many datagrams queued a run: well below what a socket's
// receive buffer holds, so that no script's last datagram is dropped.
constexpr int kMaxDatagramsPerRun = 48;

struct Datagram {
  bool stranger = false;
  std::vector<uint8_t> bytes;
};
using Script = std::vector<Datagram>;

class CheckingOwner : public VideoServerLinkOwner {
 public:
  void ServerDown() override { ++serverDowns; }
  void HeadStreamReady(int32_t channel, bool, const uint8_t* data, int32_t size) override {
    check(channel, data, size);
  }
  void DataStreamReady(int32_t channel, bool, int32_t, bool, const uint8_t* data,
                       int32_t size) override {
    check(channel, data, size);
  }
  void FrameDrop(int32_t channel) override { check(channel, nullptr, 0); }
  void MotionDetected(int32_t channel) override { check(channel, nullptr, 0); }
  int serverDowns = 0;

 private:
  void check(int32_t channel, const uint8_t* data, int32_t size) {
    if (channel < 0 || channel >= kChannels) fail(kName, "an event for a channel out of range");
    if (size < 0 || static_cast<size_t>(size) > kFrameBufferSize)
      fail(kName, "a block larger than a frame buffer");
    sum_ += fuzz::touch(data, static_cast<size_t>(size));
  }
  uint32_t sum_ = 0;
};

// The link binds its reply and stream ports anew at every link request, so
// they are taken below the system's range of ephemeral ports, where no other
// program's socket of a port of the system's choice can take them between
// two runs; each fuzzer process starts at a place of its own.
uint16_t freeUdpPort() {
  static uint16_t next = static_cast<uint16_t>(29000 + (::getpid() % 500) * 6);
  for (; next < 32700; ++next) {
    link::UdpEndpoint probe;
    if (probe.CreateBound(next, link::UdpEndpoint::kDatagram)) return next++;
  }
  return 0;
}

struct Harness {
  platform::ManualEventLoop loop;
  CheckingOwner owner;
  std::unique_ptr<VideoServerLink> link;
  std::string serverText;
  link::UdpEndpoint linkPort;    // the server's link port: requests and probes
  link::UdpEndpoint serialPort;  // the server's serial port, bound and never listening
  link::UdpEndpoint server;      // replies from the server's address
  link::UdpEndpoint stranger;    // replies from another address
  uint16_t replyPort = 0;
  uint16_t streamPort = 0;

  std::mutex mutex;
  std::condition_variable answered;
  Script script;  // guarded by mutex: the answer to the next request
  bool scriptSet = false;
  std::chrono::steady_clock::time_point answeredAt;  // guarded by mutex
  std::thread responder;

  bool start() {
    char text[32];
    for (unsigned n = 0; n < 2000 && linkPort.handle() == -1; ++n) {
      std::snprintf(text, sizeof text, "127.3.%u.%u", n / 250 + 1, n % 250 + 1);
      // The serial port is taken too but never listens, so that the link's
      // serial connect is refused at once, and no other fuzzer's simulated
      // serial port (serial_bytes) is on this address.
      if (!linkPort.Create(0, link::UdpEndpoint::kDatagram) || !linkPort.Bind(kLinkPort, text) ||
          !serialPort.Create(0, link::UdpEndpoint::kStream) ||
          !serialPort.Bind(kSerialPort, text)) {
        linkPort.Close();
        serialPort.Close();
      }
    }
    if (linkPort.handle() == -1) return false;
    serverText = text;
    if (!server.CreateBound(0, link::UdpEndpoint::kDatagram, text) ||
        !stranger.CreateBound(0, link::UdpEndpoint::kDatagram, "127.4.0.1"))
      return false;
    replyPort = freeUdpPort();
    streamPort = freeUdpPort();
    link = std::make_unique<VideoServerLink>(loop, owner);
    if (!link->SetIP_Address(text) || !link->SetLocalPort(replyPort) ||
        !link->SetAV_LocalPort(streamPort))
      return false;
    responder = std::thread([this] { respond(); });
    return true;
  }

  void send(const Datagram& d, uint16_t port) {
    link::UdpEndpoint& from = d.stranger ? stranger : server;
    const sockaddr_in to = link::ipv4Address(htonl(INADDR_LOOPBACK), port);
    from.SendToAddress(d.bytes.data(), static_cast<int>(d.bytes.size()),
                       reinterpret_cast<const sockaddr*>(&to), sizeof(to));
  }

  // Answers every request on the link port with the script set for it.
  void respond() {
    uint8_t buffer[64];
    for (;;) {
      const ssize_t n = ::recv(linkPort.handle(), buffer, sizeof buffer, 0);
      if (n < 0) return;
      if (n == 1 && buffer[0] == 0xFF) return;  // the harness's own stop
      std::lock_guard lock(mutex);
      if (!scriptSet) continue;
      for (const Datagram& d : script) send(d, replyPort);
      scriptSet = false;
      answeredAt = std::chrono::steady_clock::now();
      answered.notify_all();
    }
  }

  // After a request: waits (bounded) until its script has been sent in full,
  // so that nothing of it arrives during the next exchange. The wait is long:
  // on a busy machine a fuzzer run at low priority can be kept from running
  // for seconds.
  void awaitAnswered() {
    std::unique_lock lock(mutex);
    if (!answered.wait_for(lock, std::chrono::seconds(25), [this] { return !scriptSet; }))
      fail(kName,
           "a request never reached the simulated server (the link could not open "
           "its sockets: a port taken by another program?)");
  }

  void setScript(Script s) {
    std::lock_guard lock(mutex);
    script = std::move(s);
    scriptSet = true;
  }
  void clearScript() {
    std::lock_guard lock(mutex);
    scriptSet = false;
  }
  // Whether the last script went out later than `limitMs` after `start`: the
  // link's wait for it may then have run out through no fault of the link's,
  // the machine being too busy to run the simulated server in time.
  bool answeredLate(std::chrono::steady_clock::time_point start, int limitMs) {
    std::lock_guard lock(mutex);
    return answeredAt - start > std::chrono::milliseconds(limitMs);
  }
};

Harness* harness = nullptr;

bool keepAlive(const Datagram& d) {
  return !d.stranger && isKeepAliveReply(d.bytes.data(), d.bytes.size());
}

// A script read from the input, with a closing datagram from the server added
// when it would not end a wait by itself.
Script readScript(fuzz::FuzzInput& in, int& budget) {
  Script s;
  const int count = in.u8() % 4;
  for (int i = 0; i < count && budget > 1; ++i, --budget) {
    const uint8_t flags = in.u8();
    Datagram d;
    d.stranger = flags & 1;
    const auto bytes = in.bytes(in.u8() % 40);
    d.bytes.assign(bytes.begin(), bytes.end());
    if (flags & 2) {  // a keep-alive reply: five bytes, code 2 in the last
      d.bytes.resize(kStatusReplySize);
      d.bytes[4] = 2;
    }
    s.push_back(std::move(d));
  }
  if (s.empty() || s.back().stranger || keepAlive(s.back())) {
    s.push_back(Datagram{false, {0xEE}});
    --budget;
  }
  return s;
}

// What the fuzzer knows of the link: the datagrams waiting on its reply port
// (while that socket is open), its miss count and whether it is linked.
struct Model {
  std::deque<Datagram> queue;
  bool replyOpen = false;
  bool linked = false;
  int misses = 0;

  void arrive(const Script& s) {
    if (replyOpen) queue.insert(queue.end(), s.begin(), s.end());
  }
  void closeDown() {
    queue.clear();
    replyOpen = false;
    linked = false;
  }
  // An exchange's wait: what it reads up to and with the first datagram from
  // the server that is not a keep-alive reply (the answer); a keep-alive
  // reply from the server clears the miss count. Nothing when the queue has
  // no answer (the wait would run out).
  std::optional<Datagram> answer() {
    while (!queue.empty()) {
      Datagram d = std::move(queue.front());
      queue.pop_front();
      if (keepAlive(d)) misses = 0;
      if (d.stranger || keepAlive(d)) continue;
      return d;
    }
    return std::nullopt;
  }
  // The answer's length as the link reads it: -1 for one too long.
  static int length(const std::optional<Datagram>& d) {
    if (!d || d->bytes.size() > kReplyReceiveSize) return -1;
    return static_cast<int>(d->bytes.size());
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  harness = new Harness;
  if (!harness->start()) fail(kName, "no loopback address for the simulated server");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Harness& h = *harness;
  VideoServerLink& link = *h.link;
  link.VS_unLink();
  h.loop.pump();
  Model model;
  int budget = kMaxDatagramsPerRun;

  fuzz::FuzzInput in(data, size);
  while (!in.empty() && budget > 0) {
    const uint8_t op = in.u8() % 7;
    switch (op) {
      case 0: {  // link request
        Script s = readScript(in, budget);
        const bool wasLinked = model.linked;
        h.setScript(s);
        const auto start = std::chrono::steady_clock::now();
        const int32_t result = link.VS_Link();
        if (wasLinked) {
          h.clearScript();
          if (result != VideoServerLink::kLinkAlreadyLinked) fail(kName, "linked twice");
          break;
        }
        // A link that cannot open its sockets sends no request (its results 3
        // and 4 are also refusal codes a server may send).
        h.awaitAnswered();
        h.clearScript();
        model.queue.clear();
        model.replyOpen = true;
        model.arrive(s);
        const auto reply = model.answer();
        const int n = Model::length(reply);
        const int32_t want = n < 0 ? VideoServerLink::kLinkNoReply
                             : n != static_cast<int>(kStatusReplySize)
                                 ? VideoServerLink::kLinkWrongReply
                                 : reply->bytes[4];
        if (result == VideoServerLink::kLinkNoReply && want != result &&
            h.answeredLate(start, kExchangeTimeoutMs / 2))
          return 0;  // too busy a machine to tell
        if (result != want) fail(kName, "link result differs from the reply");
        model.linked = want == VideoServerLink::kLinkOk;
        if (model.linked) model.misses = 0;
        break;
      }
      case 4: {  // readiness probe
        Script s = readScript(in, budget);
        h.setScript(s);
        const auto start = std::chrono::steady_clock::now();
        const bool ready = link.ServerReady(true);
        h.awaitAnswered();
        h.clearScript();
        if (!model.replyOpen) model.queue.clear();
        model.replyOpen = true;
        model.arrive(s);
        const auto reply = model.answer();
        const bool want = Model::length(reply) == static_cast<int>(kStatusReplySize) &&
                          (reply->bytes[4] == 0 || reply->bytes[4] == 255);
        if (!ready && want && h.answeredLate(start, kProbeTimeoutMs / 2))
          return 0;  // too busy a machine to tell
        if (ready != want) fail(kName, "probe result differs from the reply");
        break;
      }
      case 1: {  // configuration command
        const Script s = readScript(in, budget);
        for (const Datagram& d : s) h.send(d, h.replyPort);
        model.arrive(s);
        const int32_t result = link.ConfigurationChange();
        if (!model.linked) {
          if (result != VideoServerLink::kConfigNotLinked) fail(kName, "configured unlinked");
          break;
        }
        const auto reply = model.answer();
        const int n = Model::length(reply);
        const int32_t want = n < 0 ? VideoServerLink::kConfigNoReply
                             : n != static_cast<int>(kConfigurationReplySize) ||
                                     reply->bytes[4] != static_cast<uint8_t>(Command::kConfigure)
                                 ? VideoServerLink::kConfigWrongReply
                                 : static_cast<int8_t>(reply->bytes[5]);
        if (result != want) fail(kName, "configuration result differs from the reply");
        break;
      }
      case 2: {  // query, as each setting's read runs it
        const Script s = readScript(in, budget);
        for (const Datagram& d : s) h.send(d, h.replyPort);
        model.arrive(s);
        uint8_t before[kConfigurationRecordSize];
        link.configuration().write(before);
        uint8_t after[kConfigurationRecordSize];
        link.QueryConfiguration().write(after);
        // What a server sends is taken as it comes.
        const uint8_t* want = before;
        if (model.linked) {
          const auto reply = model.answer();
          if (Model::length(reply) == static_cast<int>(kQueryReplySize) &&
              reply->bytes[4] == static_cast<uint8_t>(Command::kQuery))
            want = reply->bytes.data() + 5;
          if (std::memcmp(after, want, kConfigurationRecordSize) != 0)
            fail(kName, "the record is not the query reply's");
        } else if (std::memcmp(after, before, kConfigurationRecordSize) != 0) {
          fail(kName, "the record changed without a query");
        }
        break;
      }
      case 3: {  // keep-alive tick
        const Script s = readScript(in, budget);
        for (const Datagram& d : s) h.send(d, h.replyPort);
        model.arrive(s);
        const int downs = h.owner.serverDowns;
        h.loop.advance(std::chrono::milliseconds(kKeepAlivePeriodMs));
        bool down = false;
        if (model.linked) {
          model.answer();
          if (model.misses <= kServerDownMisses) ++model.misses;
          if (model.misses > kServerDownMisses) {
            model.closeDown();
            down = true;
          }
        }
        if ((h.owner.serverDowns != downs) != down) fail(kName, "server down told otherwise");
        break;
      }
      case 5:
        link.VS_unLink();
        model.closeDown();
        break;
      case 6: {
        const auto bytes = in.bytes(in.u16() % 1600);
        h.send(Datagram{false, {bytes.begin(), bytes.end()}}, h.streamPort);
        --budget;
        if (model.linked) {
          // The stream thread posts the datagram; a short bounded wait for it.
          h.loop.waitForPosted(std::chrono::milliseconds(20));
          h.loop.pump();
        }
        break;
      }
    }
    if (link.linked() != model.linked) fail(kName, "linked otherwise than the replies say");
    if (model.linked && link.missCount() != model.misses)
      fail(kName, "miss count differs from the keep-alive replies");
  }
  return 0;
}
