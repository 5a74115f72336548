// The stream side of a link on its own: which datagrams reach the pool, and how
// many wake-ups a burst costs.
#include "devicelink/StreamReceiver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "devicelink/DeviceProtocol.h"
#include "link/UdpEndpoint.h"
#include "tests/support/FakeVideoServer.h"
#include "tests/support/FreePorts.h"

namespace stationhub::devicelink {
namespace {

constexpr const char* kServer = "127.0.0.1";
constexpr const char* kStranger = "127.6.0.3";

// Waits (bounded) until `count` datagrams are ready in the pool.
bool waitForReady(const StreamReceiver& receiver, int count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (receiver.pool().readyCount() < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(StreamReceiverTest, KeepsTheServersDatagramsInOrderAndWakesOncePerBurst) {
  std::atomic<int> wakes{0};
  StreamReceiver receiver([&] { wakes.fetch_add(1); });
  const uint16_t port = stationhub::testing::freeUdpPort();
  ASSERT_NE(port, 0);
  ASSERT_TRUE(receiver.open(port, ::inet_addr(kServer)));
  EXPECT_FALSE(receiver.open(port, ::inet_addr(kServer))) << "already open";

  link::UdpEndpoint server;
  ASSERT_TRUE(server.CreateBound(0, link::UdpEndpoint::kDatagram, kServer));
  link::UdpEndpoint stranger;
  ASSERT_TRUE(stranger.CreateBound(0, link::UdpEndpoint::kDatagram, kStranger));

  std::vector<uint8_t> bytes(kStreamDatagramMax + 1);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
  // Dropped: a stranger's datagram, and one a byte too long for a stream datagram.
  ASSERT_EQ(stranger.SendTo(bytes.data(), 20, port, kServer), 20);
  ASSERT_EQ(server.SendTo(bytes.data(), static_cast<int>(kStreamDatagramMax + 1), port, kServer),
            static_cast<int>(kStreamDatagramMax + 1));
  // Kept, as one burst before any drain.
  const std::vector<int> sizes = {7, static_cast<int>(kStreamDatagramMax), 30};
  for (int size : sizes) ASSERT_EQ(server.SendTo(bytes.data(), size, port, kServer), size);
  // The socket is read in order: once the last one is ready, the two before
  // the burst have been dealt with.
  ASSERT_TRUE(waitForReady(receiver, 3));
  EXPECT_EQ(wakes.load(), 1);

  std::vector<int> drained;
  const size_t counted = receiver.drain([&](const uint8_t* data, size_t size) {
    drained.push_back(static_cast<int>(size));
    EXPECT_EQ(std::vector<uint8_t>(data, data + size),
              std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<long>(size)));
    return size;
  });
  EXPECT_EQ(drained, sizes);
  EXPECT_EQ(counted, 7u + kStreamDatagramMax + 30u);
  EXPECT_EQ(receiver.pool().freeCount(), DatagramPool::kBuffers);

  // After a drain the next datagram wakes the window thread again.
  ASSERT_EQ(server.SendTo(bytes.data(), 9, port, kServer), 9);
  ASSERT_TRUE(waitForReady(receiver, 1));
  EXPECT_EQ(wakes.load(), 2);

  receiver.close();
  EXPECT_TRUE(receiver.open(port, ::inet_addr(kServer))) << "opens again after close";
}

}  // namespace
}  // namespace stationhub::devicelink
