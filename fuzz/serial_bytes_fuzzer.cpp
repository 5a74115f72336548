// Serial bytes from a video server through the link's serial passthrough: the
// TCP channel's receive thread, the block queue, text and binary delivery and
// the receive ring, and the send buffer on the way back.
//
// The fuzzer plays the server's serial port on a loopback address of its own
// in 127.3.0.0/16 (the first whose serial port is free); each run connects
// the passthrough anew.
//
// Input: records, each an operation byte and its fields:
//   op % 5 == 0  the server sends: size (u16 % 700), bytes
//   op % 5 == 1  delivery on the window thread of what has been received
//   op % 5 == 2  the receive type: u8 (0 binary, else text)
//   op % 5 == 3  reads of the ring: count (u8 % 64)
//   op % 5 == 4  a send: index (u16 % 2100 - 20), value (u8), length (u16 % 300)
// Every byte the server sent is delivered once, in order: as text (the block
// up to its first zero, with the block's length) or into the ring, which
// holds the newest 2048 unread bytes and gives them back in order; a send of
// 1 to 255 bytes reaches the server as the send buffer holds them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "devicelink/DeviceProtocol.h"
#include "devicelink/SerialPassthrough.h"
#include "fuzz/FuzzInput.h"
#include "link/UdpEndpoint.h"

namespace {

using namespace stationhub;
using namespace stationhub::devicelink;
using fuzz::fail;

constexpr const char* kName = "serial_bytes";

// What has been sent and what has come out of the passthrough so far.
struct Model : SerialEvents {
  std::vector<uint8_t> sent;
  size_t delivered = 0;
  std::deque<uint8_t> ring;

  void ReceiveRS232String(const char* data, int32_t size) override {
    const std::vector<uint8_t> block = take(size);
    const size_t text = ::strnlen(data, block.size() + 1);
    if (text > block.size()) fail(kName, "text longer than its block");
    if (std::memcmp(data, block.data(), text) != 0) fail(kName, "text differs from the bytes sent");
    if (text < block.size() && block[text] != 0) fail(kName, "text cut short before a zero byte");
  }
  void ReceiveRS232Binary(int32_t length) override {
    for (uint8_t b : take(length)) {
      if (ring.size() == SerialPassthrough::kRingSize) ring.pop_front();
      ring.push_back(b);
    }
  }

 private:
  std::vector<uint8_t> take(int32_t size) {
    if (size <= 0 || static_cast<size_t>(size) > kSerialReceiveMax)
      fail(kName, "a block of a size the channel does not read");
    if (delivered + static_cast<size_t>(size) > sent.size())
      fail(kName, "more bytes delivered than were sent");
    std::vector<uint8_t> block(sent.begin() + static_cast<long>(delivered),
                               sent.begin() + static_cast<long>(delivered + size));
    delivered += static_cast<size_t>(size);
    return block;
  }
};

struct Harness {
  link::UdpEndpoint listener;
  uint32_t address = 0;
  std::mutex mutex;
  std::condition_variable ready;
  int blocks = 0;  // guarded by mutex

  bool start() {
    char text[32];
    for (unsigned n = 0; n < 2000 && listener.handle() == -1; ++n) {
      std::snprintf(text, sizeof text, "127.3.%u.%u", n / 250 + 1, n % 250 + 1);
      if (!listener.Create(0, link::UdpEndpoint::kStream) || !listener.Bind(kSerialPort, text) ||
          ::listen(listener.handle(), 4) != 0)
        listener.Close();
    }
    if (listener.handle() == -1) return false;
    return ::inet_pton(AF_INET, text, &address) == 1;
  }
};

Harness* harness = nullptr;

void sendAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) fail(kName, "the server could not send");
    data += n;
    size -= static_cast<size_t>(n);
  }
}

// Delivers until everything sent has come out, bounded.
void deliverAll(SerialPassthrough& serial, Model& model) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    serial.deliver(model);
    if (model.delivered == model.sent.size()) return;
    std::unique_lock lock(harness->mutex);
    if (!harness->ready.wait_until(lock, deadline, [] { return harness->blocks > 0; }))
      fail(kName, "bytes sent never came out");
    harness->blocks = 0;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  harness = new Harness;
  if (!harness->start()) fail(kName, "no loopback address for the simulated server");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SerialPassthrough serial([] {
    std::lock_guard lock(harness->mutex);
    ++harness->blocks;
    harness->ready.notify_all();
  });
  if (!serial.open()) fail(kName, "no socket");
  serial.startReceiver();
  serial.connect(harness->address);
  const int server = ::accept(harness->listener.handle(), nullptr, nullptr);
  if (server < 0 || !serial.connected()) fail(kName, "the channel did not connect");

  Model model;
  uint8_t sendBuffer[SerialPassthrough::kSendBufferSize] = {};
  fuzz::FuzzInput in(data, size);
  while (!in.empty()) {
    switch (in.u8() % 5) {
      case 0: {
        const auto bytes = in.bytes(in.u16() % 700);
        model.sent.insert(model.sent.end(), bytes.begin(), bytes.end());
        sendAll(server, bytes.data(), bytes.size());
        break;
      }
      case 1:
        serial.deliver(model);
        break;
      case 2:
        serial.setReceiveType(in.u8());
        break;
      case 3:
        for (int n = in.u8() % 64; n > 0; --n) {
          const int16_t got = serial.readByte();
          const int16_t want = model.ring.empty() ? -1 : model.ring.front();
          if (!model.ring.empty()) model.ring.pop_front();
          if (got != want) fail(kName, "the ring gave another byte");
        }
        break;
      case 4: {
        const int index = in.u16() % 2100 - 20;
        const uint8_t value = in.u8();
        const int length = in.u16() % 300;
        serial.setSendByte(static_cast<int16_t>(index), value);
        if (index >= 0 && index < SerialPassthrough::kSendBufferSize) sendBuffer[index] = value;
        serial.send(length);
        if (length < 1 || length > static_cast<int>(kSerialSendMax)) break;
        uint8_t got[kSerialSendMax];
        size_t have = 0;
        while (have < static_cast<size_t>(length)) {
          pollfd pfd{server, POLLIN, 0};
          if (::poll(&pfd, 1, 5000) != 1) fail(kName, "a send never reached the server");
          const ssize_t n = ::recv(server, got + have, static_cast<size_t>(length) - have, 0);
          if (n <= 0) fail(kName, "the channel closed on a send");
          have += static_cast<size_t>(n);
        }
        if (std::memcmp(got, sendBuffer, have) != 0) fail(kName, "sent other bytes");
        break;
      }
    }
  }
  deliverAll(serial, model);
  serial.close();
  ::close(server);
  return 0;
}
