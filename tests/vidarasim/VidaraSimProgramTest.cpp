// The vidara-sim program as an integration test runs it: options, event lines
// on standard output, a clean end on SIGTERM.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "link/UdpEndpoint.h"
#include "tests/support/ChildProcess.h"

namespace {

using namespace std::chrono_literals;
using stationhub::testing::ChildProcess;

// vidara-sim with these options, its standard output and error on one pipe.
ChildProcess vidaraSim(std::vector<std::string> args) {
  // The program path becomes argv[0] ahead of the options. Merged streams mean output() shows
  // standard output and error together.
  args.insert(args.begin(), VIDARA_SIM_PATH);
  return ChildProcess(args, ChildProcess::Streams::Merged);
}

TEST(VidaraSimProgram, HelpListsTheOptions) {
  ChildProcess program = vidaraSim({"--help"});
  // --help exits with 0 within five seconds, and its text names every option.
  EXPECT_EQ(program.waitExit(5000ms), 0);
  for (const char* option :
       {"--bind", "--motion", "--mp3-out", "--duration", "--refuse-link", "--probe-status",
        "--mute-keepalive", "--drop-every", "--motion-burst"})
    EXPECT_NE(program.output().find(option), std::string::npos) << option;
}

TEST(VidaraSimProgram, RefusesToBindOutsideLoopbackAndBadOptions) {
  // A non-loopback bind address ends the program with status 1 and a message mentioning loopback.
  ChildProcess outside = vidaraSim({"--bind", "192.0.2.1"});
  EXPECT_EQ(outside.waitExit(5000ms), 1);
  EXPECT_NE(outside.output().find("loopback"), std::string::npos);
  // Option values the program rejects end it with status 2. For --motion-burst, these are a value
  // with two fields, a non-number field, and a burst the program refuses.
  ChildProcess bad = vidaraSim({"--motion", "7:1"});
  EXPECT_EQ(bad.waitExit(5000ms), 2);
  for (const char* burst : {"1:2", "4:1:1", "1:x:1"}) {
    ChildProcess badBurst = vidaraSim({"--motion-burst", burst});
    EXPECT_EQ(badBurst.waitExit(5000ms), 2) << burst;
  }
}

TEST(VidaraSimProgram, AnswersProbesAsToldAndEndsCleanlyOnSigterm) {
  ChildProcess program =
      vidaraSim({"--bind", "127.3.0.13", "--probe-status", "255", "--duration", "60"});
  ASSERT_TRUE(program.waitForOutput("listening", 5000ms)) << program.output();

  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in local = stationhub::link::ipv4Address(htonl(INADDR_LOOPBACK), 0);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)), 0);
  socklen_t length = sizeof(local);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
  // The 13-byte probe has the same layout as SimTest::linkRequest: host address in bytes 0 to 3,
  // reply port little-endian in 4 and 5, and stream port 0 in 6 and 7, which makes it a probe.
  // Bytes 8 to 12 are the configuration record.
  uint8_t probe[13] = {127, 0, 0, 1};
  probe[4] = static_cast<uint8_t>(stationhub::link::portOf(local));
  probe[5] = static_cast<uint8_t>(stationhub::link::portOf(local) >> 8);
  probe[9] = 0x2A;
  probe[11] = 5;
  probe[12] = 4;
  const sockaddr_in server = stationhub::link::ipv4Address("127.3.0.13", 8001);
  ::sendto(fd, probe, sizeof(probe), 0, reinterpret_cast<const sockaddr*>(&server), sizeof(server));
  pollfd pfd{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&pfd, 1, 3000), 1);
  uint8_t reply[32];
  const ssize_t n = ::recv(fd, reply, sizeof(reply), 0);
  ::close(fd);
  // The reply is 5 bytes, with the status set by --probe-status at byte 4.
  ASSERT_EQ(n, 5);
  EXPECT_EQ(reply[4], 255);
  EXPECT_TRUE(program.waitForOutput("answered with status 255", 3000ms)) << program.output();

  program.signal(SIGTERM);
  // SIGTERM ends the program with status 0, after it prints "stopped".
  EXPECT_EQ(program.waitExit(5000ms), 0);
  EXPECT_NE(program.output().find("stopped"), std::string::npos) << program.output();
}

}  // namespace
