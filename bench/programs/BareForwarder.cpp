// bare-forwarder: the least a relay can do, as a peer for the relay's
// whole-program benchmark. It links to up to four video servers the way the
// relay's stations do (a link request, then a keep-alive every 100 ms), and
// forwards every stream datagram to the clients of its station and channel:
// recvmmsg in, one sendmmsg per datagram out to that channel's clients. No
// reassembly, no rings, no pacing, no client table: the floor a relay's CPU per
// delivered packet is measured against.
//
//   bare-forwarder --bind ADDR --local-port N --server ADDR [--server ADDR ...]
//                  --channels C --clients K --client-net A.B.C --client-port P
//
// Station s receives on N + 2s and takes replies on N + 2s + 1, as the relay's
// stations do. Client k of lane l (= 4s + channel) is A.B.C.(10 + 10l + k):P.
// With --channels 0 the servers stream nothing and the program only keeps its
// links alive: the idle relay's peer. Ends on SIGTERM or SIGINT with an unlink.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "devicelink/DeviceProtocol.h"
#include "platform/CommandLine.h"

namespace {

using namespace stationhub;

volatile sig_atomic_t gStop = 0;
void onSignal(int) {
  gStop = 1;
}

constexpr int kMaxServers = 4;
constexpr int kMaxClients = 10;
constexpr int kBatch = 64;

int64_t nowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int udpSocket(uint32_t address, uint16_t port, int receiveBuffer) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (receiveBuffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(int));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = address;
  a.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

sockaddr_in addressOf(uint32_t address, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = address;
  a.sin_port = htons(port);
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  std::string bind;
  std::vector<std::string> servers;
  int localPort = 0, channels = 0, clients = 0, clientPort = 0;
  std::string clientNet;
  platform::CommandLine line("bare-forwarder",
                             {"bare-forwarder --bind ADDR --local-port N --server ADDR ..."},
                             "Links to video servers and forwards their stream datagrams to "
                             "fixed clients: the relay benchmark's floor.");
  line.text("--bind", "ADDR", "the address to link and receive from", bind);
  line.port("--local-port", "N", "station s receives on N + 2s, takes replies on N + 2s + 1",
            localPort);
  line.texts("--server", "ADDR", "a video server's address (up to four)", servers);
  line.integer("--channels", "C", "channels each server streams (0: keep-alives only)", 0, 4,
               channels);
  line.integer("--clients", "K", "clients a channel", 0, kMaxClients, clients);
  line.text("--client-net", "A.B.C", "the clients' first three address bytes", clientNet);
  line.port("--client-port", "P", "the clients' port", clientPort);
  line.exitCode(0, "ended normally");
  line.exitCode(1, "a socket could not be made or a server did not answer");
  if (const auto exit = line.parse(argc, argv)) return *exit;
  if (servers.empty() || servers.size() > kMaxServers || bind.empty() || localPort == 0) {
    std::fprintf(stderr, "bare-forwarder: --bind, --local-port and one to four --server needed\n");
    return 2;
  }
  signal(SIGINT, onSignal);
  signal(SIGTERM, onSignal);

  const uint32_t host = inet_addr(bind.c_str());
  const int stations = static_cast<int>(servers.size());
  int streamFd[kMaxServers], replyFd[kMaxServers];
  sockaddr_in commandTo[kMaxServers];
  // The relay's record for a station with `channels` enabled (settings
  // "1 2 3 0 1 ..."): PAL full for one channel, PAL CIF for more, 25 frames/s,
  // quantizer 5, key interval code 4, motion sensitivity 63.
  devicelink::ConfigurationRecord record;
  for (int c = 0; c < channels; ++c) record.enables |= static_cast<uint8_t>(0x11 << c);
  record.mode = static_cast<uint8_t>((63 << 2) | (channels > 1 ? 2 : 3));
  record.frameRate = 0;
  record.quantization = 5;
  record.ipInterval = 4;

  for (int s = 0; s < stations; ++s) {
    const uint16_t av = static_cast<uint16_t>(localPort + 2 * s);
    streamFd[s] = udpSocket(host, av, 1 << 20);
    replyFd[s] = udpSocket(host, static_cast<uint16_t>(av + 1), 0);
    if (streamFd[s] < 0 || replyFd[s] < 0) {
      std::fprintf(stderr, "bare-forwarder: cannot bind %s:%d\n", bind.c_str(), av);
      return 1;
    }
    const uint32_t server = inet_addr(servers[s].c_str());
    commandTo[s] = addressOf(server, devicelink::kCommandPort);
    uint8_t request[devicelink::kLinkRequestSize];
    const size_t n = devicelink::buildLinkRequest(request, sizeof(request), host,
                                                  static_cast<uint16_t>(av + 1), av, record);
    const sockaddr_in to = addressOf(server, devicelink::kLinkPort);
    bool linked = false;
    for (int attempt = 0; attempt < 20 && !linked && gStop == 0; ++attempt) {
      sendto(replyFd[s], request, n, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
      pollfd p{replyFd[s], POLLIN, 0};
      if (poll(&p, 1, 250) == 1) {
        uint8_t reply[devicelink::kReplyReceiveSize];
        linked = recv(replyFd[s], reply, sizeof(reply), 0) > 0;
      }
    }
    if (!linked) {
      std::fprintf(stderr, "bare-forwarder: %s did not answer the link request\n",
                   servers[s].c_str());
      return 1;
    }
  }
  std::printf("linked %d\n", stations);
  std::fflush(stdout);

  const int outFd = udpSocket(host, 0, 0);
  int sendBuffer = 8 << 20;
  setsockopt(outFd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof(int));
  // A.B.C.0 in host order, the clients' last byte added to it.
  // A.B.C.0 in host order; a client adds its last byte.
  const uint32_t net =
      ntohl(inet_addr(((clientNet.empty() ? std::string("127.0.0") : clientNet) + ".0").c_str()));
  // One message per client of each lane, each pointing at the one iovec of the
  // datagram being forwarded.
  iovec outIov{};
  mmsghdr out[kMaxServers * 4][kMaxClients]{};
  sockaddr_in clientAddress[kMaxServers * 4][kMaxClients]{};
  for (int lane = 0; lane < kMaxServers * 4; ++lane)
    for (int k = 0; k < clients; ++k) {
      clientAddress[lane][k] = addressOf(htonl(net | static_cast<uint32_t>(10 + 10 * lane + k)),
                                         static_cast<uint16_t>(clientPort));
      msghdr& m = out[lane][k].msg_hdr;
      m.msg_name = &clientAddress[lane][k];
      m.msg_namelen = sizeof(sockaddr_in);
      m.msg_iov = &outIov;
      m.msg_iovlen = 1;
    }

  static uint8_t buffers[kBatch][devicelink::kStreamDatagramMax];
  iovec inIov[kBatch];
  mmsghdr in[kBatch]{};
  for (int i = 0; i < kBatch; ++i) {
    inIov[i] = {buffers[i], sizeof(buffers[i])};
    in[i].msg_hdr.msg_iov = &inIov[i];
    in[i].msg_hdr.msg_iovlen = 1;
  }
  pollfd fds[2 * kMaxServers];
  for (int s = 0; s < stations; ++s) {
    fds[s] = {streamFd[s], POLLIN, 0};
    fds[stations + s] = {replyFd[s], POLLIN, 0};
  }
  uint8_t keepAlive[1];
  devicelink::buildCommand(keepAlive, sizeof(keepAlive), devicelink::Command::kKeepAlive);
  int64_t nextKeepAlive = nowMs();
  while (gStop == 0) {
    const int64_t now = nowMs();
    if (now >= nextKeepAlive) {
      for (int s = 0; s < stations; ++s)
        sendto(replyFd[s], keepAlive, 1, 0, reinterpret_cast<const sockaddr*>(&commandTo[s]),
               sizeof(sockaddr_in));
      nextKeepAlive += devicelink::kKeepAlivePeriodMs;
      if (nextKeepAlive <= now) nextKeepAlive = now + devicelink::kKeepAlivePeriodMs;
      continue;
    }
    if (poll(fds, static_cast<nfds_t>(2 * stations), static_cast<int>(nextKeepAlive - now)) <= 0)
      continue;
    for (int s = 0; s < stations; ++s) {
      if (fds[stations + s].revents & POLLIN) {
        uint8_t reply[devicelink::kReplyReceiveSize];
        while (recv(replyFd[s], reply, sizeof(reply), 0) > 0) {
        }
      }
      if (!(fds[s].revents & POLLIN)) continue;
      for (;;) {
        const int n = recvmmsg(streamFd[s], in, kBatch, MSG_DONTWAIT, nullptr);
        if (n <= 0) break;
        for (int i = 0; i < n; ++i) {
          const uint8_t* d = buffers[i];
          const unsigned size = in[i].msg_len;
          // Fragments go to their channel's clients; headers are not forwarded.
          if (size < 8 || d[0] != devicelink::kTypeFragment || clients == 0) continue;
          const int channel = d[7] >> devicelink::kFlagChannelShift;
          if (channel >= 4) continue;
          outIov = {const_cast<uint8_t*>(d), size};
          const int lane = 4 * s + channel;
          for (int done = 0; done < clients;) {
            const int sent =
                sendmmsg(outFd, &out[lane][done], static_cast<unsigned>(clients - done), 0);
            done += sent > 0 ? sent : 1;
          }
        }
        if (n < kBatch) break;
      }
    }
  }
  uint8_t unlink[1];
  devicelink::buildCommand(unlink, sizeof(unlink), devicelink::Command::kUnlink);
  for (int s = 0; s < stations; ++s)
    sendto(replyFd[s], unlink, 1, 0, reinterpret_cast<const sockaddr*>(&commandTo[s]),
           sizeof(sockaddr_in));
  return 0;
}
