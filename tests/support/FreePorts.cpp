/*
 * Finds a run of free UDP ports by letting the kernel pick a base port for a probe socket, then
 * binding each port of the run on a socket of its own; any failure in the run moves on to a new
 * base, for up to 50 tries.
 */
#include "tests/support/FreePorts.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "link/UdpEndpoint.h"

namespace stationhub::testing {

int freePorts(const char* address, int count) {
  in_addr parsed{};
  if (address == nullptr || ::inet_pton(AF_INET, address, &parsed) != 1 || count < 1) return -1;
  sockaddr_in at = link::ipv4Address(parsed.s_addr, 0);
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int probe = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (probe < 0) return -1;
    at = link::ipv4Address(parsed.s_addr, 0);
    socklen_t length = sizeof(at);
    const bool bound = ::bind(probe, reinterpret_cast<const sockaddr*>(&at), sizeof(at)) == 0 &&
                       ::getsockname(probe, reinterpret_cast<sockaddr*>(&at), &length) == 0;
    ::close(probe);
    if (!bound) return -1;
    const int base = link::portOf(at);
    // A run that would pass 65535 is skipped: base 65530 with count 10 would end at 65539.
    if (base + count > 65535) continue;
    std::vector<int> held;
    bool free = true;
    for (int i = 0; i < count && free; ++i) {
      const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
      if (s < 0) break;
      held.push_back(s);
      at = link::ipv4Address(parsed.s_addr, static_cast<uint16_t>(base + i));
      free = ::bind(s, reinterpret_cast<const sockaddr*>(&at), sizeof(at)) == 0;
    }
    // Every socket is closed before returning, so the ports are free again; a socket that could
    // not be created leaves held short of count, and the try fails.
    for (const int s : held) ::close(s);
    if (free && static_cast<int>(held.size()) == count) return base;
  }
  return -1;
}

uint16_t freeUdpPort() {
  link::UdpEndpoint probe;
  return probe.CreateBound(0, link::UdpEndpoint::kDatagram) ? probe.localPort() : 0;
}

}  // namespace stationhub::testing
