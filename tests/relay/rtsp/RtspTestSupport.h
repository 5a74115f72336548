#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace stationhub::relay::testing {

// A TCP port free on `ip` now, found by binding port 0; 0 when none.
inline int freeTcpPort(const std::string& ip) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  socklen_t length = sizeof(a);
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// An RTSP control connection written by hand, as a hostile or a minimal
// client would: raw requests, replies read by their Content-Length, and the
// interleaved data that follows a PLAY over TCP.
class RtspConnection {
 public:
  using Clock = std::chrono::steady_clock;

  RtspConnection(const std::string& ip, int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RtspConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  RtspConnection(const RtspConnection&) = delete;
  RtspConnection& operator=(const RtspConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool sendRaw(const std::string& bytes) {
    return fd_ >= 0 && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                           static_cast<ssize_t>(bytes.size());
  }

  struct Reply {
    int status = 0;  // 0: no reply (closed, or nothing within the time)
    std::map<std::string, std::string> headers;
    std::string body;
  };
  // Sends a request with a CSeq and `headers` (each ending in CRLF) and reads its reply.
  Reply request(const std::string& method, const std::string& url, const std::string& headers = "",
                std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    sendRaw(method + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(++cseq_) + "\r\n" +
            headers + "\r\n");
    return readReply(timeout);
  }
  Reply readReply(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    Reply reply;
    const auto deadline = Clock::now() + timeout;
    size_t end;
    for (;;) {
      // Interleaved data before the reply is skipped.
      while (!buffer_.empty() && buffer_[0] == '$') {
        if (buffer_.size() < 4) break;
        const size_t length =
            (static_cast<uint8_t>(buffer_[2]) << 8) | static_cast<uint8_t>(buffer_[3]);
        if (buffer_.size() < 4 + length) break;
        buffer_.erase(0, 4 + length);
      }
      if ((end = buffer_.find("\r\n\r\n")) != std::string::npos && buffer_[0] != '$') break;
      if (!fill(deadline)) return reply;
    }
    std::istringstream head(buffer_.substr(0, end));
    std::string line;
    std::getline(head, line);
    if (line.rfind("RTSP/1.0 ", 0) == 0) reply.status = std::atoi(line.c_str() + 9);
    while (std::getline(head, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      reply.headers[line.substr(0, colon)] = value;
    }
    buffer_.erase(0, end + 4);
    const size_t length = static_cast<size_t>(std::atoi(reply.headers["Content-Length"].c_str()));
    while (buffer_.size() < length)
      if (!fill(deadline)) return reply;
    reply.body = buffer_.substr(0, length);
    buffer_.erase(0, length);
    return reply;
  }
  // The next interleaved packet on `channel`: its payload, empty when none came in time.
  std::string readInterleaved(int channel, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      if (buffer_.size() >= 4 && buffer_[0] == '$') {
        const size_t length =
            (static_cast<uint8_t>(buffer_[2]) << 8) | static_cast<uint8_t>(buffer_[3]);
        if (buffer_.size() >= 4 + length) {
          const int got = static_cast<uint8_t>(buffer_[1]);
          std::string payload = buffer_.substr(4, length);
          buffer_.erase(0, 4 + length);
          if (got == channel) return payload;
          continue;
        }
      } else if (!buffer_.empty() && buffer_[0] != '$') {
        // A reply or a server request between packets.
        const size_t end = buffer_.find("\r\n\r\n");
        if (end != std::string::npos) {
          buffer_.erase(0, end + 4);
          continue;
        }
      }
      if (!fill(deadline)) return {};
    }
  }
  // Whether the server closed the connection within `timeout`.
  bool closedWithin(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char scratch[4096];
      const ssize_t n = ::recv(fd_, scratch, sizeof(scratch), 0);
      if (n <= 0) return true;
    }
    return false;
  }

 private:
  bool fill(Clock::time_point deadline) {
    if (fd_ < 0) return false;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  int cseq_ = 0;
  std::string buffer_;
};

}  // namespace stationhub::relay::testing
