#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;

namespace stationhub::relay::http {

// What one HTTP side holds at most. The defaults fit a LAN: pages, scrapes
// and up to a few dozen live viewers.
struct HttpLimits {
  // Connections open at once in all, and from one address.
  int maxConnections = 512;
  int maxPerAddress = 32;
  // A request's line and header fields together, and their count.
  size_t maxHeaderBytes = 8192;
  int maxHeaderLines = 64;
  // A request's body.
  size_t maxBodyBytes = 65536;
  // A connection that has not sent a whole request head for this long, or
  // has stayed idle between requests for this long, is closed.
  std::chrono::milliseconds idle{10000};
  // Reading a request's body and writing a response: a peer that takes or
  // sends nothing for this long is dropped.
  std::chrono::milliseconds io{5000};
  // Threads that answer requests; a live stream holds one for its time.
  int workers = 48;
};

// cpp-httplib's routing and responses behind a front of our own.
//
// The library gives each connection one of its threads from accept to close,
// so that idle or slow connections, which cost the peer nothing, starve the
// pages; and it reads any number of header lines into memory. Here one gate
// thread holds every connection in epoll until a whole request head (at most
// maxHeaderBytes and maxHeaderLines) has arrived, closing it when it stays
// idle, and counts connections in all and per address; only then does a
// worker read and answer the request through the library's process_request,
// after which a kept-alive connection goes back to the gate. Workers are a
// fixed pool, so a burst of requests waits in the queue rather than making
// threads. With TLS (setTls) the gate hands the connection over at its first
// bytes and the worker's handshake and reads are bound by `io`; the head's
// limits then hold in the worker's reading.
//
// Routes are registered as on any httplib::Server (Get, Post ...), before
// start().
class HttpServer : public httplib::Server {
 public:
  explicit HttpServer(HttpLimits limits = {});
  ~HttpServer() override;
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Before start(): serve HTTPS with this certificate chain and key (PEM
  // files). False with the reason when they cannot be loaded.
  bool setTls(const std::string& certFile, const std::string& keyFile, std::string& error);
  bool tls() const { return tls_ != nullptr; }

  // Binds host:port (port 0: the system's choice) and starts serving. False
  // with errno's code in `error` when it cannot bind.
  bool start(const std::string& host, int port, int& error) {
    if (!bind(host, port, error)) return false;
    serve();
    return true;
  }
  // The two halves of start(): connections made after bind() wait in the
  // system's queue until serve() starts the threads.
  bool bind(const std::string& host, int port, int& error);
  void serve();
  // Closes every connection and waits for the threads. Handlers that stream
  // are told through stopping() and must return soon.
  void stop();
  bool stopping() const { return quit_.load(std::memory_order_acquire); }
  int port() const { return port_; }
  const HttpLimits& limits() const { return limits_; }

  // Connections open now (waiting or being answered), for tests and metrics.
  int connections() const { return open_.load(std::memory_order_relaxed); }
  // Connections refused or closed by a limit since start.
  uint64_t refused() const { return refused_.load(std::memory_order_relaxed); }

 private:
  struct Connection;
  class ConnectionStream;

  void gateLoop();
  void workerLoop();
  void accept();
  // The gate saw bytes: dispatch when a whole head is there, refuse when it
  // is too large, else wait for more.
  // `peerDone`: the peer will send nothing more (it shut its side down).
  void readable(Connection& c, bool peerDone);
  void dispatch(Connection& c);
  void serve(Connection& c);
  // Closes the connection and frees its slot (gate thread, or a worker for a
  // connection the gate no longer holds).
  void release(Connection& c);
  void refuse(int fd, const char* statusLine);

  const HttpLimits limits_;
  SSL_CTX* tls_ = nullptr;
  int listenFd_ = -1;
  int epollFd_ = -1;
  int wakeFd_ = -1;
  int port_ = 0;
  std::atomic<bool> quit_{false};
  std::atomic<int> open_{0};
  std::atomic<uint64_t> refused_{0};

  // Every connection's slot, made once; the gate owns a waiting slot, a
  // worker the slot it serves. slotsMutex_ guards the free list and the
  // busy flags that stop() reads.
  std::unique_ptr<Connection[]> slots_;
  std::mutex slotsMutex_;
  std::vector<int> freeSlots_;

  // Slots for the workers, and slots a worker gives back to the gate.
  std::mutex queueMutex_;
  std::condition_variable queueWake_;
  std::deque<int> ready_;
  std::vector<int> returned_;

  std::thread gate_;
  std::vector<std::thread> workers_;
  // The gate's window on a waiting connection's head.
  std::unique_ptr<char[]> peek_;
};

}  // namespace stationhub::relay::http
