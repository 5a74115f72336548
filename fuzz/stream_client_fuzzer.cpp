// Relay packets at the stream client: the source check, the packet checks,
// reassembly into the 256 receive slots, the playout queue, delivery on the
// window thread and the watch (keep-alives, re-logins, stale signal), all but
// the socket: the client is fed through its receiveDatagram() seam.
//
// Input: records, each an operation byte and its fields:
//   op % 8 < 4   a datagram from the relay: size (u16 % 1025), bytes
//   op % 8 == 4  a playout tick, then the window thread's messages
//   op % 8 == 5  a datagram from another sender: size (u16 % 1025), bytes
//   op % 8 == 6  the window clock moves on by (u8 % 64) x 100 ms
//   op % 8 == 7  the window thread's messages
// What the client hands its consumer must lie inside what it received: sizes
// within their limits, every byte readable.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>

#include "fuzz/FuzzInput.h"
#include "link/FrameConsumer.h"
#include "link/RelayProtocol.h"
#include "link/StreamClient.h"
#include "link/UdpEndpoint.h"
#include "platform/ManualEventLoop.h"
#include "platform/PeriodicTimer.h"

namespace {

using namespace stationhub;
using fuzz::fail;

constexpr const char* kName = "stream_client";

class CheckingConsumer : public link::FrameConsumer {
 public:
  int PutHeader(bool, const uint8_t* data, uint32_t size) override {
    if (size > link::kMaxDatagram - 8) fail(kName, "a header larger than its packet");
    sum_ += fuzz::touch(data, size);
    return 0;
  }
  int PutData(bool video, uint32_t, uint8_t, const uint8_t* data, uint32_t size) override {
    const uint32_t limit = video ? static_cast<uint32_t>(link::StreamClient::kMaxFrameLength)
                                 : static_cast<uint32_t>(link::kMaxDatagram - 20);
    if (size > limit) fail(kName, "a frame larger than a slot or an audio packet holds");
    sum_ += fuzz::touch(data, size);
    return 0;
  }

 private:
  uint32_t sum_ = 0;
};

struct Client {
  platform::ManualEventLoop loop;
  CheckingConsumer consumer;
  platform::ManualRepeatingTimer* timer = nullptr;
  std::unique_ptr<link::StreamClient> client;
  // Where the client's requests go on loopback; nothing ever answers from it.
  link::UdpEndpoint relay;
  sockaddr_in relayAddress{};
  sockaddr_in stranger{};

  Client() {
    if (!relay.CreateBound(0, link::UdpEndpoint::kDatagram, "127.0.0.1"))
      fail(kName, "no loopback socket");
    relayAddress = link::ipv4Address(htonl(INADDR_LOOPBACK), relay.localPort());
    stranger =
        link::ipv4Address(htonl(INADDR_LOOPBACK), static_cast<uint16_t>(relay.localPort() ^ 1));
    auto manual = std::make_unique<platform::ManualRepeatingTimer>();
    timer = manual.get();
    client = std::make_unique<link::StreamClient>(loop, consumer, nullptr, std::move(manual));
    client->receiveFromCaller();
    client->setRelayAddress("127.0.0.1");
    client->setRelayPort(relay.localPort());
  }

  // The requests the client sent are read and dropped.
  void drainRequests() {
    uint8_t b[64];
    while (::recv(relay.handle(), b, sizeof(b), MSG_DONTWAIT) >= 0) {
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One client for the whole run: its 16 MiB of slots are made once, as in a
  // control, and every Start resets what a run uses.
  static Client* c = new Client;
  c->client->Start();
  if (!c->client->running()) fail(kName, "the client did not start");

  fuzz::FuzzInput in(data, size);
  while (!in.empty()) {
    const uint8_t op = in.u8() % 8;
    if (op < 4 || op == 5) {
      // The receive thread reads into a 1024-byte buffer and drops anything larger.
      const auto bytes = in.bytes(in.u16() % (link::kMaxDatagram + 1));
      c->client->receiveDatagram(bytes.data(), static_cast<int>(bytes.size()),
                                 op == 5 ? c->stranger : c->relayAddress);
    } else if (op == 4) {
      if (c->timer->running()) c->timer->fire();
      c->loop.pump();
    } else if (op == 6) {
      c->loop.advance(std::chrono::milliseconds(100 * (in.u8() % 64)));
    } else {
      c->loop.pump();
    }
  }
  c->loop.pump();
  c->client->Stop();
  if (c->timer->running()) fail(kName, "a playout timer outlived Stop");
  if (c->loop.pendingMessages() != 0) fail(kName, "slot messages outlived Stop");
  c->drainRequests();
  return 0;
}
