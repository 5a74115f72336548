#include "tests/support/FreePorts.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace stationhub::testing {

int freePorts(const char* address, int count) {
  sockaddr_in at{};
  at.sin_family = AF_INET;
  if (::inet_pton(AF_INET, address, &at.sin_addr) != 1 || count < 1) return -1;
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int probe = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (probe < 0) return -1;
    at.sin_port = 0;
    socklen_t length = sizeof(at);
    const bool bound = ::bind(probe, reinterpret_cast<const sockaddr*>(&at), sizeof(at)) == 0 &&
                       ::getsockname(probe, reinterpret_cast<sockaddr*>(&at), &length) == 0;
    ::close(probe);
    if (!bound) return -1;
    const int base = ntohs(at.sin_port);
    if (base + count > 65535) continue;
    std::vector<int> held;
    bool free = true;
    for (int i = 0; i < count && free; ++i) {
      const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
      if (s < 0) break;
      held.push_back(s);
      at.sin_port = htons(static_cast<uint16_t>(base + i));
      free = ::bind(s, reinterpret_cast<const sockaddr*>(&at), sizeof(at)) == 0;
    }
    for (const int s : held) ::close(s);
    if (free && static_cast<int>(held.size()) == count) return base;
  }
  return -1;
}

}  // namespace stationhub::testing
