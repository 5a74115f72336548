/*
 * Tests the UDP endpoint wrapper, its IPv4 address helpers, its name look-ups and the
 * AddressResolver against real sockets on the loopback network. Each test makes its own endpoints
 * and checks results through plain socket calls: recvfrom on the endpoint's handle, fcntl on
 * descriptors and localPort after sends. Error messages are caught with ScopedMessageCapture, so
 * each test can count them and read their text. The receive helper calls Wait before recvfrom, so
 * a missing datagram fails the test after two seconds instead of blocking it.
 */
#include "link/UdpEndpoint.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include "platform/MessageBox.h"

namespace stationhub::link {
namespace {

constexpr const char* kLoopback = "127.1.0.1";

// Reads one datagram (after Wait) and returns its size, -1 on timeout.
int receive(UdpEndpoint& endpoint, uint8_t* buffer, sockaddr_in* from = nullptr) {
  // Wait takes its timeout in microseconds, so 2000000 is 2 s; any result but 1 (0 for timeout, -1
  // for error) becomes -1 here.
  if (endpoint.Wait(UdpEndpoint::kWaitReadable, 2000000) != 1) return -1;
  sockaddr_in source{};
  socklen_t length = sizeof(source);
  // Reads at most 1024 bytes, so every buffer passed in must hold that many.
  const auto n =
      ::recvfrom(endpoint.handle(), buffer, 1024, 0, reinterpret_cast<sockaddr*>(&source), &length);
  if (from != nullptr) *from = source;
  return static_cast<int>(n);
}

bool isOpen(int fd) {
  // F_GETFD fails on a descriptor number that no longer names an open file.
  return ::fcntl(fd, F_GETFD) != -1;
}

TEST(Ipv4AddressTest, MakesAndReadsBackAddressesInWireOrder) {
  const sockaddr_in a = ipv4Address("127.1.2.3", 25500);
  EXPECT_EQ(a.sin_family, AF_INET);
  EXPECT_EQ(a.sin_port, htons(25500));
  EXPECT_EQ(a.sin_addr.s_addr, htonl(0x7F010203u));
  EXPECT_EQ(portOf(a), 25500);
  EXPECT_EQ(addressText(a), "127.1.2.3");
  EXPECT_EQ(addressText(htonl(0x7F000001u)), "127.0.0.1");
  // The number form and the text form are one address.
  const sockaddr_in b = ipv4Address(htonl(0x7F010203u), 25500);
  EXPECT_EQ(std::memcmp(&a, &b, sizeof(a)), 0);
  // Text that is no dotted address is not looked up.
  EXPECT_EQ(ipv4Address("localhost", 1).sin_addr.s_addr, htonl(INADDR_NONE));
  EXPECT_EQ(ipv4Address(nullptr, 1).sin_addr.s_addr, htonl(INADDR_NONE));
}

TEST(UdpEndpointTest, UnboundSocketGetsPortAtFirstSendAndRepliesReachIt) {
  UdpEndpoint server;
  ASSERT_TRUE(server.Create(0, UdpEndpoint::kDatagram, kLoopback));
  const int serverPort = server.localPort();
  ASSERT_NE(serverPort, 0);

  UdpEndpoint client;
  ASSERT_TRUE(client.Create(0, UdpEndpoint::kDatagram));
  EXPECT_EQ(client.socketType(), UdpEndpoint::kDatagram);
  // With no local address given, Create leaves the socket unbound; the kernel picks an ephemeral
  // port at the first sendto.
  EXPECT_EQ(client.localPort(), 0) << "unbound until the first send";

  const char request[] = "ping";
  ASSERT_EQ(client.SendTo(request, 4, serverPort, kLoopback), 4);
  const int clientPort = client.localPort();
  EXPECT_NE(clientPort, 0);

  uint8_t buffer[1024];
  sockaddr_in from{};
  ASSERT_EQ(receive(server, buffer, &from), 4);
  // The sender's port seen by the server is the client's ephemeral port, so a reply to `from`
  // reaches the client.
  EXPECT_EQ(ntohs(from.sin_port), clientPort);

  const char reply[] = "pong!";
  ASSERT_EQ(server.SendToAddress(reply, 5, reinterpret_cast<sockaddr*>(&from), sizeof(from)), 5);
  ASSERT_EQ(receive(client, buffer), 5);
  EXPECT_EQ(std::memcmp(buffer, reply, 5), 0);
}

TEST(UdpEndpointTest, CreateTwiceClosesTheFirstSocket) {
  UdpEndpoint endpoint;
  EXPECT_EQ(endpoint.handle(), -1);
  // Before Create, the endpoint has no descriptor and reports kStream as its type.
  EXPECT_EQ(endpoint.socketType(), UdpEndpoint::kStream);
  ASSERT_TRUE(endpoint.Create(0, UdpEndpoint::kDatagram, kLoopback));
  const int port = endpoint.localPort();
  ASSERT_NE(port, 0);
  ASSERT_TRUE(endpoint.Create(0, UdpEndpoint::kDatagram));
  EXPECT_NE(endpoint.handle(), -1);
  // The first socket's port is free again only if that socket was closed.
  UdpEndpoint other;
  EXPECT_TRUE(other.Create(port, UdpEndpoint::kDatagram, kLoopback));
}

TEST(UdpEndpointTest, CloseTwiceClosesOnceAndCloseWithoutSocketDoesNothing) {
  UdpEndpoint endpoint;
  endpoint.Close();
  EXPECT_EQ(endpoint.handle(), -1);
  ASSERT_TRUE(endpoint.Create(0, UdpEndpoint::kDatagram));
  const int fd = endpoint.handle();
  endpoint.Close();
  EXPECT_EQ(endpoint.handle(), -1);
  EXPECT_FALSE(isOpen(fd));
  // Another socket now takes the same number; a second Close must leave it alone.
  const int other = ::socket(AF_INET, SOCK_DGRAM, 0);
  // POSIX hands out the lowest free descriptor, so the new socket reuses the number the endpoint
  // just closed.
  ASSERT_EQ(other, fd);
  endpoint.Close();
  EXPECT_TRUE(isOpen(other));
  ::close(other);
}

TEST(UdpEndpointTest, WaitWithUnknownModeReturnsZeroAtOnce) {
  UdpEndpoint endpoint;
  ASSERT_TRUE(endpoint.Create(0, UdpEndpoint::kDatagram, kLoopback));
  const auto start = std::chrono::steady_clock::now();
  // 3 is neither the readable nor the writable mode; the 5 s timeout (5000000 µs) must not be
  // waited out, so the call has to return in under 1 s.
  EXPECT_EQ(endpoint.Wait(3, 5000000), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  // A bound datagram socket is writable.
  EXPECT_EQ(endpoint.Wait(UdpEndpoint::kWaitWritable, 0), 1);
}

TEST(UdpEndpointTest, SendToWithoutHostReturnsMinusOneWithoutMessage) {
  platform::ScopedMessageCapture capture;
  UdpEndpoint endpoint;
  ASSERT_TRUE(endpoint.Create(0, UdpEndpoint::kDatagram));
  EXPECT_EQ(endpoint.SendTo("x", 1, 9, nullptr), -1);
  // A port of 0 shows that no implicit bind happened, so the call returned before sendto.
  EXPECT_EQ(endpoint.localPort(), 0) << "nothing was sent";
  EXPECT_EQ(capture.count(), 0u);
}

TEST(UdpEndpointTest, SendWithoutSocketFailsQuietly) {
  platform::ScopedMessageCapture capture;
  UdpEndpoint endpoint;
  EXPECT_EQ(endpoint.SendTo("x", 1, 9, kLoopback), -1);
  EXPECT_EQ(endpoint.Send("x", 1), -1);
  uint8_t buffer[4];
  EXPECT_EQ(endpoint.Receive(buffer, 4), -1);
  EXPECT_FALSE(endpoint.Bind(0));
  EXPECT_EQ(capture.count(), 0u);
}

TEST(UdpEndpointTest, BroadcastAddressCannotBeResolved) {
  EXPECT_EQ(UdpEndpoint::Resolve("255.255.255.255"), UdpEndpoint::kResolveFailed);
  EXPECT_EQ(UdpEndpoint::Resolve(nullptr), UdpEndpoint::kResolveFailed);
  EXPECT_EQ(UdpEndpoint::Resolve("127.1.0.1"), htonl(0x7F010001u));
}

TEST(UdpEndpointTest, FailedNameLookupShowsGethostbynameMessage) {
  platform::ScopedMessageCapture capture;
  UdpEndpoint endpoint;
  ASSERT_TRUE(endpoint.Create(0, UdpEndpoint::kDatagram));
  // The .invalid domain never resolves.
  EXPECT_EQ(endpoint.SendTo("x", 1, 9, "no-such-host.invalid"), -1);
  ASSERT_EQ(capture.count(), 1u);
  const std::string message = capture.messages()[0];
  // rfind with position 0 only matches at the start, so this checks that the message begins with
  // the prefix.
  EXPECT_EQ(message.rfind("Error (", 0), 0u) << message;
  EXPECT_NE(message.find("): gethostbyname()"), std::string::npos) << message;
}

// The quiet look-up shows nothing and says why; a resolver for a sender on a
// timer shows the first failure after each rearm(), naming the address.
TEST(UdpEndpointTest, QuietLookupAndResolverThatReportsOncePerRun) {
  platform::ScopedMessageCapture capture;
  std::string reason;
  EXPECT_EQ(UdpEndpoint::ResolveQuietly("no-such-host.invalid", &reason),
            UdpEndpoint::kResolveFailed);
  EXPECT_FALSE(reason.empty());
  EXPECT_EQ(UdpEndpoint::ResolveQuietly("127.1.0.1"), htonl(0x7F010001u));
  EXPECT_EQ(capture.count(), 0u);

  AddressResolver resolver;
  // After rearm, only the first failure is shown: three failed calls give one message.
  resolver.rearm();
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(resolver.resolve("no-such-host.invalid", "relay address", "station 2"),
              UdpEndpoint::kResolveFailed);
  EXPECT_FALSE(resolver.lastResolved());
  ASSERT_EQ(capture.count(), 1u);
  EXPECT_EQ(capture.messages()[0].rfind("Error (", 0), 0u);
  EXPECT_TRUE(capture.messages()[0].ends_with("): gethostbyname()")) << capture.messages()[0];
  EXPECT_EQ(resolver.lastCause().rfind("the relay address \"no-such-host.invalid\" for station 2 "
                                       "does not resolve: ",
                                       0),
            0u)
      << resolver.lastCause();
  // A successful look-up does not rearm reporting: the empty address on the next line adds no
  // message.
  EXPECT_EQ(resolver.resolve("127.1.0.1"), htonl(0x7F010001u));
  EXPECT_TRUE(resolver.lastResolved());
  resolver.resolve("");
  EXPECT_EQ(capture.count(), 1u);
  resolver.rearm();
  // After the new rearm, the empty address is the first failure of the run, so it is shown, and
  // lastCause names the missing address.
  resolver.resolve("");
  ASSERT_EQ(capture.count(), 2u);
  EXPECT_TRUE(capture.messages()[1].ends_with("): gethostbyname()")) << capture.messages()[1];
  EXPECT_EQ(resolver.lastCause(), "no address is set");
}

TEST(UdpEndpointTest, WaitTimeoutOfOneSecondOrMoreIsHonoured) {
  UdpEndpoint endpoint;
  ASSERT_TRUE(endpoint.Create(0, UdpEndpoint::kDatagram, kLoopback));
  const auto start = std::chrono::steady_clock::now();
  // 1200000 µs is 1.2 s; the lower bound of 1100 ms leaves room for clock slack, and 5 s bounds a
  // wait that hangs.
  EXPECT_EQ(endpoint.Wait(UdpEndpoint::kWaitReadable, 1200000), 0);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(1100));
  EXPECT_LT(waited, std::chrono::seconds(5));

  // A datagram that arrives during a long wait ends it with 1.
  UdpEndpoint sender;
  ASSERT_TRUE(sender.Create(0, UdpEndpoint::kDatagram));
  ASSERT_EQ(sender.SendTo("x", 1, endpoint.localPort(), kLoopback), 1);
  // The datagram is queued before the 3 s wait, so Wait returns 1 for readable without waiting out
  // its timeout.
  EXPECT_EQ(endpoint.Wait(UdpEndpoint::kWaitReadable, 3000000), 1);
}

TEST(UdpEndpointTest, WaitWithoutSocketReportsError) {
  UdpEndpoint endpoint;
  // With no socket created, the handle is -1 and Wait reports -1 instead of timing out.
  EXPECT_EQ(endpoint.Wait(UdpEndpoint::kWaitReadable, 1000), -1);
}

}  // namespace
}  // namespace stationhub::link
