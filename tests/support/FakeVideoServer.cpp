/*
 * Runs a scripted device on a loopback address. The constructor binds three UDP sockets and a
 * listening TCP socket on one address, then starts a thread that polls them and hands link
 * requests to handleLink and commands to handleCommand. Those handlers count what arrived in
 * seen_, wake waiters through changed_, and answer from the command socket to ports named in the
 * last link request. mutex_ guards seen_, serverRecord_ and the serial connection, which the test
 * thread also uses.
 */
#include "tests/support/FakeVideoServer.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace stationhub::devicelink::testing {

namespace {

// Creates a socket of the given type and binds it to address and port; false as soon as either
// step fails.
bool bindAt(link::UdpEndpoint& socket, int type, const char* address, uint16_t port) {
  if (!socket.Create(0, type)) return false;
  const int on = 1;
  // Lets a test bind the port again while an earlier test's connection lingers.
  if (type == link::UdpEndpoint::kStream)
    ::setsockopt(socket.handle(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  return socket.Bind(port, address);
}

}  // namespace

FakeVideoServer::FakeVideoServer() {
  using link::UdpEndpoint;
  // Start at an address derived from the process id and walk on until all four
  // ports can be bound there.
  const unsigned start = static_cast<unsigned>(::getpid()) * 7u;
  for (unsigned attempt = 0; attempt < 400 && !ok_; ++attempt) {
    const unsigned n = (start + attempt) % (250u * 250u);
    char text[32];
    std::snprintf(text, sizeof(text), "127.2.%u.%u", n / 250u + 1u, n % 250u + 1u);
    if (bindAt(audioOut_, UdpEndpoint::kDatagram, text, kAudioOutPort) &&
        bindAt(linkPort_, UdpEndpoint::kDatagram, text, kLinkPort) &&
        bindAt(command_, UdpEndpoint::kDatagram, text, kCommandPort) &&
        bindAt(serialListen_, UdpEndpoint::kStream, text, kSerialPort) &&
        ::listen(serialListen_.handle(), 1) == 0) {
      ok_ = true;
      address_ = text;
      addressValue_ = ::inet_addr(text);
    }
  }
  if (ok_) thread_ = std::thread([this] { run(); });
}

// The thread sees stop_ within one 50 ms poll, so the join waits about that long.
FakeVideoServer::~FakeVideoServer() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
}

void FakeVideoServer::setServerRecord(const ConfigurationRecord& record) {
  std::lock_guard lock(mutex_);
  serverRecord_ = record;
}

FakeVideoServer::Seen FakeVideoServer::seen() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

void FakeVideoServer::run() {
  uint8_t buffer[2048];
  while (!stop_.load()) {
    pollfd fds[5] = {{audioOut_.handle(), POLLIN, 0},
                     {linkPort_.handle(), POLLIN, 0},
                     {command_.handle(), POLLIN, 0},
                     {serialListen_.handle(), POLLIN, 0},
                     {serial_.handle(), POLLIN, 0}};
    // The accepted connection is polled only while one exists and readSerial holds; otherwise its
    // incoming bytes stay unread.
    const int count = serial_.handle() == -1 || !readSerial.load() ? 4 : 5;
    if (::poll(fds, count, 50) <= 0) continue;
    // Every audio datagram adds to mp3Sizes, with 0 for one that is empty or fails to parse, but
    // mp3Sequences grows only for parsed ones.
    if (fds[0].revents & POLLIN) {
      const ssize_t n = ::recv(audioOut_.handle(), buffer, sizeof(buffer), 0);
      Mp3FramePacket packet;
      std::lock_guard lock(mutex_);
      if (n > 0 && parseMp3FramePacket(buffer, static_cast<size_t>(n), packet)) {
        seen_.mp3Sequences.push_back(packet.sequence);
        seen_.mp3Sizes.push_back(packet.frameSize);
      } else {
        seen_.mp3Sizes.push_back(0);
      }
      changed_.notify_all();
    }
    if (fds[1].revents & POLLIN) {
      const ssize_t n = ::recv(linkPort_.handle(), buffer, sizeof(buffer), 0);
      if (n > 0) handleLink(buffer, static_cast<size_t>(n));
    }
    if (fds[2].revents & POLLIN) {
      const ssize_t n = ::recv(command_.handle(), buffer, sizeof(buffer), 0);
      if (n > 0) handleCommand(buffer, static_cast<size_t>(n));
    }
    // The accept runs under mutex_ because sendSerial uses serial_ from the test's thread.
    if (fds[3].revents & POLLIN) {
      std::lock_guard lock(mutex_);
      serialListen_.Accept(serial_, nullptr, nullptr);
      seen_.serialAccepted = true;
      changed_.notify_all();
    }
    // Hang-up and error wake the poll too, so a closed or failed peer reads 0 or -1 and the
    // connection is closed.
    if (count == 5 && (fds[4].revents & (POLLIN | POLLHUP | POLLERR))) {
      const ssize_t n = ::recv(serial_.handle(), buffer, sizeof(buffer), 0);
      std::lock_guard lock(mutex_);
      if (n > 0)
        seen_.serialReceived.insert(seen_.serialReceived.end(), buffer, buffer + n);
      else
        serial_.Close();
      changed_.notify_all();
    }
  }
}

// Copies the last link request under the lock and sends outside it, from the command socket to the
// request's host address and localPort.
void FakeVideoServer::replyTo(const uint8_t* data, size_t size) {
  LinkRequest target;
  {
    std::lock_guard lock(mutex_);
    target = seen_.lastLink;
  }
  const sockaddr_in to = link::ipv4Address(target.hostAddress, target.localPort);
  command_.SendToAddress(data, static_cast<int>(size), reinterpret_cast<const sockaddr*>(&to),
                         sizeof(to));
}

void FakeVideoServer::sendReply(const uint8_t* data, size_t size) {
  replyTo(data, size);
}

void FakeVideoServer::sendKeepAliveReply() {
  uint8_t reply[kStatusReplySize];
  replyTo(reply, buildKeepAliveReply(reply, sizeof(reply)));
}

void FakeVideoServer::sendStream(const uint8_t* data, size_t size) {
  LinkRequest target;
  {
    std::lock_guard lock(mutex_);
    target = seen_.lastLink;
  }
  const sockaddr_in to = link::ipv4Address(target.hostAddress, target.avLocalPort);
  command_.SendToAddress(data, static_cast<int>(size), reinterpret_cast<const sockaddr*>(&to),
                         sizeof(to));
}

bool FakeVideoServer::sendSerial(const uint8_t* data, size_t size) {
  std::lock_guard lock(mutex_);
  return serial_.Send(data, static_cast<int>(size)) == static_cast<int>(size);
}

void FakeVideoServer::handleLink(const uint8_t* data, size_t size) {
  LinkRequest request;
  if (!parseLinkRequest(data, size, request)) return;
  {
    std::lock_guard lock(mutex_);
    seen_.lastLink = request;
    if (request.avLocalPort == 0)
      ++seen_.probes;
    else
      ++seen_.linkRequests;
    changed_.notify_all();
  }
  if (keepAliveBeforeAnswers.load()) sendKeepAliveReply();
  uint8_t reply[32] = {};
  // A request with avLocalPort 0 is a probe: it is always answered with probeStatus, whatever
  // linkSilent says.
  if (request.avLocalPort == 0) {
    replyTo(reply,
            buildStatusReply(reply, sizeof(reply), static_cast<uint8_t>(probeStatus.load())));
    return;
  }
  if (linkSilent.load()) return;
  buildStatusReply(reply, sizeof(reply), static_cast<uint8_t>(linkStatus.load()));
  // The reply is built in full but sent at linkReplyLength bytes, so a larger length adds zero
  // bytes from the cleared buffer.
  replyTo(reply, static_cast<size_t>(linkReplyLength.load()));
}

void FakeVideoServer::handleCommand(const uint8_t* data, size_t size) {
  CommandPacket packet;
  if (!parseCommandPacket(data, size, packet)) return;
  uint8_t reply[32] = {};
  size_t replySize = 0;
  {
    std::lock_guard lock(mutex_);
    switch (packet.command) {
      case Command::kKeepAlive:
        ++seen_.keepAlives;
        if (answerKeepAlives.load()) replySize = buildKeepAliveReply(reply, sizeof(reply));
        break;
      case Command::kQuery:
        ++seen_.queries;
        if (answerQueries.load()) replySize = buildQueryReply(reply, sizeof(reply), serverRecord_);
        break;
      // configured records every configuration, but serverRecord_ takes it only when not silent,
      // so only then does a later query answer with the new record.
      case Command::kConfigure:
        ++seen_.configurations;
        seen_.configured = packet.record;
        if (!configSilent.load()) {
          serverRecord_ = packet.record;
          buildConfigurationReply(reply, sizeof(reply), static_cast<int8_t>(configStatus.load()));
          replySize = static_cast<size_t>(configReplyLength.load());
        }
        break;
      case Command::kReset:
        ++seen_.resets;
        break;
      case Command::kUnlink:
        ++seen_.unlinks;
        break;
    }
    changed_.notify_all();
  }
  if (replySize == 0) return;
  // A keep-alive's own answer gets no extra keep-alive reply in front of it.
  if (packet.command != Command::kKeepAlive && keepAliveBeforeAnswers.load()) sendKeepAliveReply();
  replyTo(reply, replySize);
}

}  // namespace stationhub::devicelink::testing
