// HTTP requests through the relay's status server as the relay wires it: the
// server is started once on 127.0.0.1 (a port of the system's choice) with
// the relay's figures behind it (stations in use, a channel with a picture
// for its snapshot), and each input is sent on a connection of its own, which
// is then closed for writing; the answer is read to its end.
//
// Input: the bytes sent, as they are (one request, several, or none).
// Whatever comes, each answer begins with an HTTP status line, no request
// makes the server fail (500), and the server answers the next connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

extern "C" {
#include <libavutil/log.h>
}

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>

#include "fuzz/FuzzInput.h"
#include "relay/ClientTable.h"
#include "relay/EventLog.h"
#include "relay/RelayStats.h"
#include "relay/SnapshotCache.h"
#include "relay/StationControl.h"
#include "relay/StationSettings.h"
#include "relay/StationSupervisor.h"
#include "relay/http/StatusServer.h"

namespace {

using namespace stationhub;
using fuzz::fail;

constexpr const char* kName = "status_http";
// Enough of an answer to judge it; a longer one is read no further.
constexpr size_t kMaxAnswer = 256 * 1024;

struct Relay {
  relay::RelayStats stats;
  relay::SnapshotCache cache;
  relay::SettingsTable settings;
  relay::StationBank bank;
  relay::EventLog log{"/dev/null"};
  std::atomic<bool> quit{false};
  relay::StationSupervisor supervisor{bank, settings, log, quit};
  relay::ClientTable table;
  relay::UplinkPeers peers;
  relay::http::StatusServer server{relay::http::StatusSources{
      stats, cache, settings, supervisor, table, peers, "rtsp://127.0.0.1:8554"}};

  Relay() {
    for (int s = 0; s < 3; ++s) {
      relay::StationSettings st;
      st.used = 1;
      for (int c = 0; c < link::kChannels; ++c) st.channelEnable[c] = c < 2;
      settings.set(s, st);
    }
    cache.enable();
    av_log_set_level(AV_LOG_QUIET);
    // 64 x 48; the frame is no picture, so snapshots go the decoder's way
    // and give "no picture" without costing a decode of a large frame.
    const uint8_t header[5] = {64, 0, 48, 0, 1};
    cache.putHeader(0, 0, header, 5);
    const uint8_t frame[8] = {0, 0, 1, 0xB6, 0, 0, 0, 0};
    cache.putFrame(0, 0, true, frame, sizeof frame);
  }
};

Relay* gRelay = nullptr;

int connectToServer() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(gRelay->server.port()));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gRelay = new Relay;
  gRelay->server.setSampling(false);
  std::string error;
  if (!gRelay->server.start("127.0.0.1", 0, error)) fail(kName, error.c_str());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int fd = connectToServer();
  if (fd < 0) fail(kName, "the server takes no more connections");
  // The request may be answered (and the connection closed) before all of it
  // is sent: a failed send is no fault.
  size_t sent = 0;
  while (sent < size) {
    const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);

  std::string answer;
  char buffer[8192];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (answer.size() < kMaxAnswer) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count())) != 1) break;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    answer.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);

  if (!answer.empty()) {
    if (answer.size() < 12 || answer.compare(0, 9, "HTTP/1.1 ") != 0 || answer[9] < '1' ||
        answer[9] > '5')
      fail(kName, "an answer that does not begin with a status line");
    if (answer[9] == '5' && answer.compare(9, 3, "503") != 0)
      fail(kName, "a request made the server fail");
  }
  return 0;
}
