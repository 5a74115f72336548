// The HTTP side's front: its limits on what a peer may hold or send, each
// driven by a bounded loop of raw connections on loopback.
#include "relay/http/HttpServer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/Wait.h"

namespace stationhub::relay::http {
namespace {

using namespace std::chrono_literals;
using stationhub::testing::waitFor;

// A connection from a loopback address of our choice (127.0.0.0/8), so that
// tests can stand for many peers.
int connectFrom(const char* from, int port) {
  // Binding to the chosen source address before connecting makes each call a distinct peer for the
  // per-address limits; the port is still zero from the zeroed struct, so the kernel picks the
  // source port.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &at.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof(at)) != 0) {
    ::close(fd);
    return -1;
  }
  at.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &at.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof(at)) != 0) {
    ::close(fd);
    return -1;
  }
  // On a failed bind or connect the socket is closed and -1 returned; callers treat any negative
  // value as no connection.
  return fd;
}

// Loops because send may take only part of the text; MSG_NOSIGNAL turns a closed peer into an
// error instead of SIGPIPE, and any error or zero ends the write with the rest unsent.
void sendAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// What the server sends until it closes or `timeout` passes.
std::string readUntilClosed(int fd, std::chrono::milliseconds timeout = 3000ms) {
  // Each poll waits only for the time left to one deadline, so the whole read is bounded by
  // timeout even while data keeps trickling in; a timeout, error or close all return what was read
  // so far.
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return out;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return out;
    const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Whether the peer closed the connection within `timeout`.
bool closedWithin(int fd, std::chrono::milliseconds timeout) {
  // Polls in 50 ms slices and throws away any data read; only a recv of zero (orderly close) or an
  // error counts as closed.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) > 0) {
      const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) return true;
    }
  }
  return false;
}

// Connection: close makes the server end the connection after its answer, so readUntilClosed
// returns then rather than at its 3 s bound; a failed connect gives an empty string.
std::string get(int port, const std::string& path, const char* from = "127.0.0.1") {
  const int fd = connectFrom(from, port);
  if (fd < 0) return {};
  sendAll(fd, "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string out = readUntilClosed(fd);
  ::close(fd);
  return out;
}

// The server runs in this process, so its memory shows in this process's VmRSS, read in KiB;
// std::stol skips the spaces after the label, and 0 comes back if the line is missing.
long residentKib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

class HttpServerTest : public ::testing::Test {
 protected:
  // Port 0 lets the kernel choose; tests reach the server through port().
  void start(HttpLimits limits = {}) {
    server_ = std::make_unique<HttpServer>(limits);
    server_->Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("page\n", "text/plain");
    });
    server_->Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::to_string(req.body.size()), "text/plain");
    });
    // A stream that goes on until the server stops: a chunk every 10 ms.
    server_->Get("/stream", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream",
                                       [this](size_t, httplib::DataSink& sink) {
                                         // Every call sleeps 10 ms and writes one five-byte chunk;
                                         // returning false once the server is stopping ends the
                                         // response, which the stop test needs to see the stream
                                         // close.
                                         std::this_thread::sleep_for(10ms);
                                         if (server_->stopping()) return false;
                                         return sink.write("tick\n", 5);
                                       });
    });
    int error = 0;
    ASSERT_TRUE(server_->start("127.0.0.1", 0, error)) << error;
  }
  // Closes every connection a test held; server_ is destroyed after this, by member destruction.
  void TearDown() override {
    for (int fd : fds_) ::close(fd);
  }
  // Keeps the descriptor for TearDown only when the connection was made.
  int hold(const char* from) {
    const int fd = connectFrom(from, server_->port());
    if (fd >= 0) fds_.push_back(fd);
    return fd;
  }

  std::unique_ptr<HttpServer> server_;
  std::vector<int> fds_;
};

TEST_F(HttpServerTest, PageAndStreamKeepAnsweringWhile200IdleConnectionsAreHeld) {
  start();
  const int stream = hold("127.0.0.1");
  ASSERT_GE(stream, 0);
  sendAll(stream, "GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_NE(readUntilClosed(stream, 300ms).find("tick"), std::string::npos);

  // 200 idle connections from 20 addresses, more than the workers.
  char from[32];
  for (int i = 0; i < 200; ++i) {
    std::snprintf(from, sizeof(from), "127.0.1.%d", 1 + i / 10);
    ASSERT_GE(hold(from), 0) << i;
  }
  // The stream plus the 200 idle connections make 201.
  ASSERT_TRUE(waitFor([&] { return server_->connections() == 201; }));
  for (int i = 0; i < 20; ++i) {
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_NE(get(server_->port(), "/").find("200 OK"), std::string::npos) << i;
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
  }
  // The stream flows on: a few ticks within a short while.
  const std::string more = readUntilClosed(stream, 200ms);
  // At least three five-byte "tick\n" chunks in 200 ms; no refusals means none of the 201
  // connections reached a limit.
  EXPECT_GE(more.size(), 5u * 3);
  EXPECT_EQ(server_->refused(), 0u);
}

TEST_F(HttpServerTest, KeptAliveConnectionsServeRequestsInTurnAndAPipelinedOne) {
  start();
  const int fd = hold("127.0.0.1");
  // Without Connection: close the connection stays open, so the page is read in 50 ms pieces until
  // it has arrived.
  sendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string first;
  ASSERT_TRUE(waitFor([&] {
    first += readUntilClosed(fd, 50ms);
    return first.find("page\n") != std::string::npos;
  }));
  // Two requests in one write: both answered, in order.
  sendAll(fd,
          "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
          "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const std::string rest = readUntilClosed(fd);
  // The echo's "3" right after its head's blank line shows exactly three body bytes were read,
  // leaving the GET as the next request; the page is looked for after that offset to prove the
  // order.
  const size_t echo = rest.find("\r\n\r\n3");
  ASSERT_NE(echo, std::string::npos) << rest;
  EXPECT_NE(rest.find("page\n", echo), std::string::npos) << rest;
  // The second GET's Connection: close ends the kept-alive connection, so the count returns to
  // zero.
  EXPECT_TRUE(waitFor([&] { return server_->connections() == 0; }));
}

TEST_F(HttpServerTest, HeadsAndBodiesBeyondTheLimitsAreRefused) {
  HttpLimits limits;
  limits.maxHeaderBytes = 2048;
  limits.maxHeaderLines = 16;
  limits.maxBodyBytes = 1000;
  start(limits);
  std::string manyLines = "GET / HTTP/1.1\r\n";
  for (int i = 0; i < 40; ++i) manyLines += "X-" + std::to_string(i) + ": 1\r\n";
  // One line of over 4000 bytes passes the 2048-byte head limit alone; manyLines has 41 lines,
  // over the 16 allowed.
  const std::string longLine = "GET / HTTP/1.1\r\nX-Long: " + std::string(4000, 'a') + "\r\n\r\n";
  struct Case {
    std::string request;
    const char* status;
  };
  // Sending 5000 body bytes is refused with 413 while exactly 1000 is accepted, so a body equal to
  // maxBodyBytes is within the limit.
  const Case cases[] = {
      {manyLines + "\r\n", "431"},
      {longLine, "431"},
      // A head that never ends is refused at the limit, not held.
      {"GET / HTTP/1.1\r\nX-Endless: " + std::string(3000, 'b'), "431"},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'c'),
       "413"},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\nConnection: close\r\n\r\n" +
           std::string(1000, 'c'),
       "200"},
  };
  for (const Case& c : cases) {
    const int fd = connectFrom("127.0.0.1", server_->port());
    sendAll(fd, c.request);
    const std::string answer = readUntilClosed(fd, 1000ms);
    ::close(fd);
    // The first twelve characters are "HTTP/1.1 " and the three-digit status.
    EXPECT_EQ(answer.substr(0, 12), std::string("HTTP/1.1 ") + c.status)
        << c.request.substr(0, 40) << " -> " << answer.substr(0, 40);
  }
  EXPECT_TRUE(waitFor([&] { return server_->connections() == 0; }));
}

TEST_F(HttpServerTest, ConnectionsAreBoundPerAddressAndInAllAndIdleOnesClosed) {
  HttpLimits limits;
  limits.maxConnections = 6;
  limits.maxPerAddress = 4;
  limits.idle = 400ms;
  start(limits);
  // Four connections from one address fill maxPerAddress, so a fifth from it gets 429; two more
  // addresses bring the total to maxConnections (6), so a new address gets 503; refused counts
  // both.
  for (int i = 0; i < 4; ++i) ASSERT_GE(hold("127.0.2.1"), 0);
  ASSERT_TRUE(waitFor([&] { return server_->connections() == 4; }));
  EXPECT_NE(readUntilClosed(hold("127.0.2.1")).find("429"), std::string::npos);
  ASSERT_GE(hold("127.0.2.2"), 0);
  ASSERT_GE(hold("127.0.2.3"), 0);
  ASSERT_TRUE(waitFor([&] { return server_->connections() == 6; }));
  EXPECT_NE(readUntilClosed(hold("127.0.2.4")).find("503"), std::string::npos);
  EXPECT_EQ(server_->refused(), 2u);

  // Idle ones, and one that sends its head too slowly, are closed at the idle time.
  const int slow = hold("127.0.2.5");
  // One byte every 100 ms for up to six rounds keeps the connection busy past the 400 ms idle time
  // without ever finishing a head.
  for (int i = 0; i < 6 && !closedWithin(slow, 0ms); ++i) {
    sendAll(slow, "X");
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(closedWithin(slow, 1000ms));
  EXPECT_TRUE(waitFor([&] { return server_->connections() == 0; }, 2000ms));
  // And the server answers again.
  EXPECT_NE(get(server_->port(), "/", "127.0.2.1").find("page\n"), std::string::npos);
}

TEST_F(HttpServerTest, MemoryReturnsAfterAMillionHeaderLines) {
  start();
  EXPECT_NE(get(server_->port(), "/").find("page\n"), std::string::npos);
  const long before = residentKib();
  // 10000 lines of 21 bytes make about 210 KB per send; 100 sends make up to a million lines per
  // connection.
  std::string lines;
  for (int i = 0; i < 10000; ++i) lines += "X-Abuse: 0123456789\r\n";
  // Twenty connections of up to a million lines each, sent until the server
  // closes them.
  for (int k = 0; k < 20; ++k) {
    const int fd = hold("127.0.0.1");
    sendAll(fd, "GET / HTTP/1.1\r\n");
    for (int i = 0; i < 100; ++i) {
      // MSG_DONTWAIT makes a full socket buffer return EAGAIN instead of blocking; that attempt
      // sleeps 1 ms and still counts among the 100, and any other error, such as the server having
      // closed, ends the loop.
      const ssize_t n = ::send(fd, lines.data(), lines.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno != EAGAIN) break;
      if (n < 0) std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(closedWithin(fd, 2000ms)) << k;
  }
  EXPECT_TRUE(waitFor([&] { return server_->connections() == 0; }));
  EXPECT_NE(get(server_->port(), "/").find("page\n"), std::string::npos);
  // Resident memory may grow by at most 8 MiB (8 * 1024 KiB) over twenty connections that could
  // each send about 21 MB, so what the server held for these heads was not kept.
  EXPECT_LT(residentKib() - before, 8 * 1024);
}

TEST_F(HttpServerTest, StopEndsStreamsAndIdleConnectionsPromptly) {
  start();
  const int stream = hold("127.0.0.1");
  sendAll(stream, "GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_NE(readUntilClosed(stream, 300ms).find("tick"), std::string::npos);
  // Ten more idle connections; stop must return within a second, end the stream through its
  // stopping check, and leave no connections counted right after it returns.
  for (int i = 0; i < 10; ++i) hold("127.0.0.1");
  const auto begin = std::chrono::steady_clock::now();
  server_->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
  EXPECT_TRUE(closedWithin(stream, 500ms));
  EXPECT_EQ(server_->connections(), 0);
}

}  // namespace
}  // namespace stationhub::relay::http
