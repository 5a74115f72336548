#include "link/DatagramReceiver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "link/UdpEndpoint.h"

namespace stationhub::link {
namespace {

constexpr const char* kLoopback = "127.1.0.7";

// Collects what the receive thread hands over.
struct Received {
  std::mutex mutex;
  std::vector<int> sizes;
  std::vector<uint16_t> fromPorts;
  void add(int size, const sockaddr_in& from) {
    std::lock_guard lock(mutex);
    sizes.push_back(size);
    fromPorts.push_back(ntohs(from.sin_port));
  }
};

// Waits (bounded) until the receiver has read `count` datagrams.
bool waitForReads(const DatagramReceiver& receiver, uint64_t count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (receiver.datagramsRead() < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(DatagramReceiverTest, HandsOverEachDatagramWithItsSenderAndDropsOverLongOnesWhole) {
  UdpEndpoint socket;
  ASSERT_TRUE(socket.CreateBound(0, UdpEndpoint::kDatagram, kLoopback));
  UdpEndpoint sender;
  ASSERT_TRUE(sender.CreateBound(0, UdpEndpoint::kDatagram, kLoopback));

  Received received;
  DatagramReceiver receiver(64);
  ASSERT_TRUE(receiver.start(
      socket.handle(),
      [&](const uint8_t*, int size, const sockaddr_in& from) { received.add(size, from); }));

  const uint8_t bytes[100] = {};
  for (int size : {0, 10, 64, 65, 100, 3}) {
    ASSERT_EQ(sender.SendTo(bytes, size, socket.localPort(), kLoopback), size);
  }
  ASSERT_TRUE(waitForReads(receiver, 6));
  receiver.stopAndJoin();

  std::lock_guard lock(received.mutex);
  EXPECT_EQ(received.sizes, (std::vector<int>{0, 10, 64, 3}));
  for (uint16_t port : received.fromPorts) EXPECT_EQ(port, sender.localPort());
}

// Datagrams queued before the thread starts are read as one burst, several
// a call: every one is handed over in order with its own bytes, and an
// over-long one inside the burst is dropped without disturbing its neighbours.
TEST(DatagramReceiverTest, ReadsABurstInOrderWithEachDatagramsOwnBytes) {
  UdpEndpoint socket;
  ASSERT_TRUE(socket.CreateBound(0, UdpEndpoint::kDatagram, kLoopback));
  UdpEndpoint sender;
  ASSERT_TRUE(sender.CreateBound(0, UdpEndpoint::kDatagram, kLoopback));

  constexpr int kCount = 3 * DatagramReceiver::kBatch + 5;
  int expectedReads = 0;
  std::vector<std::string> expected;
  for (int i = 0; i < kCount; ++i) {
    // Every seventh is one byte too long for the 32-byte buffers.
    const std::string text = i % 7 == 3 ? std::string(33, 'x') : "datagram " + std::to_string(i);
    ASSERT_EQ(
        sender.SendTo(text.data(), static_cast<int>(text.size()), socket.localPort(), kLoopback),
        static_cast<int>(text.size()));
    ++expectedReads;
    if (text.size() <= 32) expected.push_back(text);
  }

  std::mutex mutex;
  std::vector<std::string> seen;
  DatagramReceiver receiver(32);
  ASSERT_TRUE(
      receiver.start(socket.handle(), [&](const uint8_t* data, int size, const sockaddr_in&) {
        std::lock_guard lock(mutex);
        seen.emplace_back(reinterpret_cast<const char*>(data), static_cast<size_t>(size));
      }));
  ASSERT_TRUE(waitForReads(receiver, static_cast<uint64_t>(expectedReads)));
  receiver.stopAndJoin();

  std::lock_guard lock(mutex);
  EXPECT_EQ(seen, expected);
}

// A socket bound to all addresses: each datagram comes with the address it
// was sent to, whichever of the host's addresses that is. The socket only
// receives, on a port of the system's choice, and the senders are on loopback.
TEST(DatagramReceiverTest, HandsOverTheLocalAddressEachDatagramArrivedAt) {
  UdpEndpoint socket;
  ASSERT_TRUE(socket.CreateBound(0, UdpEndpoint::kDatagram));
  UdpEndpoint sender;
  ASSERT_TRUE(sender.CreateBound(0, UdpEndpoint::kDatagram, kLoopback));

  std::mutex mutex;
  std::vector<std::pair<int, std::string>> received;  // size, local address
  DatagramReceiver receiver(64);
  ASSERT_TRUE(receiver.startWithLocalAddress(
      socket.handle(), [&](const uint8_t*, int size, const sockaddr_in& from, in_addr local) {
        EXPECT_EQ(portOf(from), sender.localPort());
        std::lock_guard lock(mutex);
        received.emplace_back(size, addressText(local.s_addr));
      }));

  const uint8_t bytes[100] = {};
  ASSERT_EQ(sender.SendTo(bytes, 5, socket.localPort(), "127.1.0.8"), 5);
  ASSERT_EQ(sender.SendTo(bytes, 80, socket.localPort(), "127.1.0.9"), 80);  // too long
  ASSERT_EQ(sender.SendTo(bytes, 7, socket.localPort(), "127.1.0.9"), 7);
  ASSERT_EQ(sender.SendTo(bytes, 9, socket.localPort(), kLoopback), 9);
  ASSERT_TRUE(waitForReads(receiver, 4));
  receiver.stopAndJoin();

  std::lock_guard lock(mutex);
  EXPECT_EQ(received, (std::vector<std::pair<int, std::string>>{
                          {5, "127.1.0.8"}, {7, "127.1.0.9"}, {9, kLoopback}}));
}

TEST(DatagramReceiverTest, StopWakesTheThreadWithoutWaitingOutItsPoll) {
  UdpEndpoint socket;
  ASSERT_TRUE(socket.CreateBound(0, UdpEndpoint::kDatagram, kLoopback));
  DatagramReceiver receiver(16);
  ASSERT_TRUE(receiver.start(socket.handle(), [](const uint8_t*, int, const sockaddr_in&) {}));
  ASSERT_TRUE(receiver.running());
  receiver.stop();
  // The receiver's wait has no time limit; only the stop event can end it.
  EXPECT_TRUE(receiver.joinFor(std::chrono::milliseconds(400)));

  // The receiver starts again on the same socket and reads as before.
  int handled = 0;
  ASSERT_TRUE(
      receiver.start(socket.handle(), [&](const uint8_t*, int, const sockaddr_in&) { ++handled; }));
  UdpEndpoint sender;
  ASSERT_TRUE(sender.CreateBound(0, UdpEndpoint::kDatagram, kLoopback));
  const uint8_t byte = 1;
  ASSERT_EQ(sender.SendTo(&byte, 1, socket.localPort(), kLoopback), 1);
  ASSERT_TRUE(waitForReads(receiver, 1));
  receiver.stopAndJoin();
  EXPECT_EQ(handled, 1);
}

}  // namespace
}  // namespace stationhub::link
