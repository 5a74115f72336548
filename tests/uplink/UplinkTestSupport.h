#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "link/UdpEndpoint.h"

// What the control and end-to-end tests of the talking side share: a UDP
// listener on a loopback address, the test capture PCM, and the programs.
namespace stationhub::uplink::testing {

// The capture PCM of these tests: ALSA's file plugin reading speechInfile()
// over a test PCM that delivers frames in real time, so that the sound comes
// at a microphone's pace (see UplinkTestMain.cpp).
inline constexpr const char* kSpeechPcm = "stationhub_uplink_speech";

// The folder of this test process (removed at its end).
const std::filesystem::path& testDir();
// The samples the capture PCMs deliver: lead-in silence, the speech, a tail
// of silence; speechStart() and speechEnd() bound the speech.
const std::vector<int16_t>& speechInfile();
size_t speechStart();
size_t speechEnd();

inline std::filesystem::path binFolder() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path();
}

// A datagram socket bound to one loopback address and port.
class Listener {
 public:
  Listener() = default;
  ~Listener() {
    if (fd_ >= 0) ::close(fd_);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  bool bind(const std::string& ip, uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in a = link::ipv4Address(ip.c_str(), port);
    return fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) == 0;
  }
  // One datagram within `timeoutMs`; empty when none came.
  std::vector<uint8_t> receive(int timeoutMs = 2000) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) != 1) return {};
    uint8_t buffer[2048];
    const ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
    if (n < 0) return {};
    return std::vector<uint8_t>(buffer, buffer + n);
  }
  // Whether anything is waiting now (nothing sent on the loopback is late).
  bool pending(int waitMs = 50) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, waitMs) == 1;
  }

 private:
  int fd_ = -1;
};

}  // namespace stationhub::uplink::testing
