/*
 * Serves HTTP and HTTPS through cpp-httplib's request handling, with its own accept loop,
 * connection limits and thread pool. One gate thread accepts connections, counts them per address,
 * and keeps each in edge-triggered epoll. It peeks at a waiting connection's bytes until a whole
 * request head has arrived, then queues the connection's slot for a fixed pool of workers. A
 * worker reads and answers one request through ConnectionStream and hands a kept-alive connection
 * back through returned_ and the eventfd. Slots are preallocated and indexed; slotsMutex_ guards
 * the free list and busy flags, and queueMutex_ guards both queues.
 */
#include "relay/http/HttpServer.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

namespace stationhub::relay::http {
namespace {

// epoll keys are slot indices for connections, so these two values, far above any slot count, mark
// the listening socket and the wake eventfd.
constexpr uint64_t kListenKey = ~0ULL;
constexpr uint64_t kWakeKey = ~0ULL - 1;
// Requests on one connection before it is closed, so that a kept-alive
// connection cannot keep one address's slot for ever.
constexpr int kRequestsPerConnection = 1000;
// Each connection's read buffer; a fill never takes more than this from the socket at once.
constexpr size_t kReadBuffer = 4096;

using Clock = std::chrono::steady_clock;

// The HTTP side yields to the relay: its threads run at nice 10, so that no
// page, stream or encoder competes with the window thread's fan-out.
void lowerPriority() {
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
}

// Connection sockets are blocking (accept4 is not given SOCK_NONBLOCK), so these timeouts bound
// each recv and send in a worker. For example, io 1500 ms gives 1 s and 500000 µs.
void setTimeouts(int fd, std::chrono::milliseconds io) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(io.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((io.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

}  // namespace

struct HttpServer::Connection {
  int fd = -1;
  SSL* ssl = nullptr;
  // The peer's address (IPv4 as mapped or plain, compared as bytes).
  int family = 0;
  // IPv4 fills the first 4 bytes and leaves the rest zero; accept() compares this together with
  // family to count connections per address.
  std::array<uint8_t, 16> address{};
  std::string addressText;
  int remotePort = 0;
  // The slot holds a connection; it is cleared only by release(), which also returns the slot to
  // freeSlots_.
  bool used = false;
  bool waiting = false;  // Gate thread only: held in epoll. The gate reads `used` only of a
                         // waiting slot, which no worker touches.
  bool busy = false;     // Guarded by slotsMutex_: a worker has it.
  // Meaningful only while waiting: the gate closes the connection once now reaches it.
  Clock::time_point deadline{};
  // Counted once per request served; at kRequestsPerConnection the response is the connection's
  // last.
  int requests = 0;
  // Bytes read from the connection and not yet taken by the library; they
  // stay with the connection between requests.
  std::unique_ptr<char[]> buffer{new char[kReadBuffer]};
  // begin..end is the part of buffer not yet handed to the library; fill() resets both before
  // reading.
  size_t begin = 0;
  size_t end = 0;
};

// The library's view of a connection: reads go through the connection's
// buffer and, until the request's head is over, are counted against the
// head's limits (the library reads the head a byte at a time and would keep
// any number of lines).
class HttpServer::ConnectionStream : public httplib::Stream {
 public:
  // Made anew for each request, so the head counters below start at zero for every request on the
  // connection.
  ConnectionStream(Connection& c, const HttpLimits& limits, const std::atomic<bool>& quit)
      : c_(c), limits_(limits), quit_(quit) {}

  // Bytes already buffered, or already decrypted and held by OpenSSL, make no poll event on the
  // socket, so they are checked before polling.
  bool is_readable() const override {
    if (c_.begin < c_.end || (c_.ssl != nullptr && SSL_pending(c_.ssl) > 0)) return true;
    return wait(POLLIN);
  }
  bool is_writable() const override { return !quit_.load() && wait(POLLOUT); }

  // A refill happens only when the buffer is empty. While the head is still being read, countHead
  // may shorten the read to the head's end, or turn it into a failure once a limit is crossed.
  ssize_t read(char* ptr, size_t size) override {
    if (c_.begin == c_.end) {
      const ssize_t n = fill();
      if (n <= 0) return -1;
    }
    size_t n = std::min(size, c_.end - c_.begin);
    if (!headDone_) n = countHead(c_.buffer.get() + c_.begin, n);
    if (n == 0) return -1;
    std::memcpy(ptr, c_.buffer.get() + c_.begin, n);
    c_.begin += n;
    return static_cast<ssize_t>(n);
  }

  // SSL_write takes an int length, so one call writes at most 1 GiB and returns a partial count.
  // MSG_NOSIGNAL turns a write to a closed peer into an error rather than SIGPIPE.
  ssize_t write(const char* ptr, size_t size) override {
    if (quit_.load()) return -1;
    if (c_.ssl != nullptr) {
      const int n = SSL_write(c_.ssl, ptr, static_cast<int>(std::min<size_t>(size, 1 << 30)));
      return n > 0 ? n : -1;
    }
    ssize_t n;
    do {
      n = ::send(c_.fd, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = c_.addressText;
    port = c_.remotePort;
  }
  // On a getsockname failure the port is 0 and ip is left as it was.
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage at{};
    socklen_t length = sizeof(at);
    port = 0;
    if (::getsockname(c_.fd, reinterpret_cast<sockaddr*>(&at), &length) != 0) return;
    char text[INET6_ADDRSTRLEN] = {};
    if (at.ss_family == AF_INET) {
      const auto& a = reinterpret_cast<const sockaddr_in&>(at);
      ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof(text));
      port = ntohs(a.sin_port);
    } else if (at.ss_family == AF_INET6) {
      const auto& a = reinterpret_cast<const sockaddr_in6&>(at);
      ::inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof(text));
      port = ntohs(a.sin6_port);
    }
    ip = text;
  }
  socket_t socket() const override { return c_.fd; }

  bool headOverflowed() const { return overflow_; }

 private:
  // A peer that hung up is not writable: a stream to a closed page ends at
  // its next round rather than at its next write.
  bool wait(short what) const {
    // POLLRDHUP is asked for only when waiting to write, so a peer's half-close can end a write
    // wait.
    pollfd p{c_.fd, static_cast<short>(what == POLLOUT ? POLLOUT | POLLRDHUP : what), 0};
    int n;
    do {
      // Waits at most limits_.io; a timeout (0) or an error returns false.
      n = ::poll(&p, 1, static_cast<int>(limits_.io.count()));
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    if (what == POLLOUT && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return false;
    return (p.revents & what) != 0;
  }

  // Only one record or recv's worth is read, up to kReadBuffer bytes; EOF and errors both become
  // -1.
  ssize_t fill() {
    c_.begin = 0;
    c_.end = 0;
    ssize_t n;
    if (c_.ssl != nullptr) {
      n = SSL_read(c_.ssl, c_.buffer.get(), static_cast<int>(kReadBuffer));
      if (n <= 0) return -1;
    } else {
      do {
        n = ::recv(c_.fd, c_.buffer.get(), kReadBuffer, 0);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) return -1;
    }
    c_.end = static_cast<size_t>(n);
    return n;
  }

  // How many of these n head bytes may pass: up to the end of the head, or
  // none once a limit is crossed.
  size_t countHead(const char* p, size_t n) {
    // For "GET / HTTP/1.1\r\nHost: x\r\n\r\n", the first two newlines end non-empty lines
    // (headLines_ 1, then 2). The last newline ends an empty line, because \r is not counted, so
    // the head is done and only bytes up to it pass. Body bytes stay buffered for the next read,
    // unchecked by these limits.
    for (size_t i = 0; i < n; ++i) {
      if (++headBytes_ > limits_.maxHeaderBytes) {
        overflow_ = true;
        return 0;
      }
      if (p[i] == '\n') {
        if (lineLength_ == 0) {
          headDone_ = true;
          return i + 1;
        }
        if (++headLines_ > limits_.maxHeaderLines) {
          overflow_ = true;
          return 0;
        }
        lineLength_ = 0;
      } else if (p[i] != '\r') {
        ++lineLength_;
      }
    }
    return n;
  }

  Connection& c_;
  const HttpLimits& limits_;
  const std::atomic<bool>& quit_;
  bool headDone_ = false;
  bool overflow_ = false;
  size_t headBytes_ = 0;
  size_t lineLength_ = 0;
  int headLines_ = 0;
};

// All slots and the peek buffer are allocated once. The free list is filled in reverse so that
// back() hands out slot 0 first.
HttpServer::HttpServer(HttpLimits limits)
    : limits_(limits),
      slots_(new Connection[static_cast<size_t>(limits.maxConnections)]),
      peek_(new char[limits.maxHeaderBytes]) {
  set_payload_max_length(limits_.maxBodyBytes);
  freeSlots_.reserve(static_cast<size_t>(limits_.maxConnections));
  for (int i = limits_.maxConnections - 1; i >= 0; --i) freeSlots_.push_back(i);
  returned_.reserve(static_cast<size_t>(limits_.maxConnections));
}

HttpServer::~HttpServer() {
  stop();
  if (tls_ != nullptr) SSL_CTX_free(tls_);
}

// On any failure, the context in tls_ is kept as it was. ERR_clear_error empties this thread's
// OpenSSL error queue so that later calls start clean.
bool HttpServer::setTls(const std::string& certFile, const std::string& keyFile,
                        std::string& error) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) {
    error = "cannot make a TLS context";
    return false;
  }
  // TLS 1.2 is the lowest version the context accepts.
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  if (SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) != 1) {
    error = "cannot read the certificate " + certFile;
  } else if (SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    error = "cannot read the key " + keyFile;
  } else if (SSL_CTX_check_private_key(ctx) != 1) {
    error = "the key " + keyFile + " is not the certificate's";
  } else {
    if (tls_ != nullptr) SSL_CTX_free(tls_);
    tls_ = ctx;
    return true;
  }
  ERR_clear_error();
  SSL_CTX_free(ctx);
  return false;
}

// Only the first getaddrinfo result is tried. Failing lookup reports EADDRNOTAVAIL, while socket,
// bind and listen failures report their errno.
bool HttpServer::bind(const std::string& host, int port, int& error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr) {
    error = EADDRNOTAVAIL;
    return false;
  }
  // The listening socket is non-blocking so that accept()'s loop stops on EAGAIN instead of
  // blocking the gate.
  const int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    error = errno;
    ::freeaddrinfo(found);
    return false;
  }
  // SO_REUSEADDR alone: a quick restart binds again, a second relay does not
  // share the port.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  const bool bound = ::bind(fd, found->ai_addr, found->ai_addrlen) == 0 && ::listen(fd, 128) == 0;
  ::freeaddrinfo(found);
  if (!bound) {
    error = errno;
    ::close(fd);
    return false;
  }
  sockaddr_storage at{};
  socklen_t length = sizeof(at);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length);
  // The port is read back from the socket, so binding port 0 still gives the port the system
  // chose.
  port_ = at.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6&>(at).sin6_port)
                                   : ntohs(reinterpret_cast<sockaddr_in&>(at).sin_port);
  listenFd_ = fd;
  // The library ends streamed responses when this is no longer a socket.
  svr_sock_ = fd;
  // The listener and the eventfd are level-triggered; the gate tells them apart from slots by
  // their keys.
  epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kListenKey;
  ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, listenFd_, &ev);
  ev.data.u64 = kWakeKey;
  ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &ev);
  quit_.store(false);
  return true;
}

// Does nothing before bind() or once the gate thread is already running.
void HttpServer::serve() {
  if (listenFd_ < 0 || gate_.joinable()) return;
  gate_ = std::thread([this] { gateLoop(); });
  for (int i = 0; i < limits_.workers; ++i) workers_.emplace_back([this] { workerLoop(); });
}

// Without a running gate, only the descriptors are closed.
void HttpServer::stop() {
  if (!gate_.joinable()) {
    // Bound but never served.
    svr_sock_ = INVALID_SOCKET;
    for (int* fd : {&listenFd_, &epollFd_, &wakeFd_})
      if (*fd >= 0) ::close(std::exchange(*fd, -1));
    return;
  }
  // quit_ is set first, so the gate's loop, the workers' waits and every stream's reads and writes
  // see it. The eventfd write then wakes the gate from epoll_wait at once.
  quit_.store(true, std::memory_order_release);
  svr_sock_ = INVALID_SOCKET;
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof(one));
  {
    // Connections being answered end at their next read or write.
    std::lock_guard lock(slotsMutex_);
    // Shutting down busy sockets makes a worker's blocked recv or send return, so its join below
    // does not wait out the io timeout.
    for (int i = 0; i < limits_.maxConnections; ++i)
      if (slots_[i].used && slots_[i].busy) ::shutdown(slots_[i].fd, SHUT_RDWR);
  }
  { std::lock_guard lock(queueMutex_); }
  queueWake_.notify_all();
  gate_.join();
  for (std::thread& t : workers_) t.join();
  workers_.clear();
  // Slots still queued in ready_ or returned_ are still used and are closed here, after all
  // threads are gone.
  for (int i = 0; i < limits_.maxConnections; ++i)
    if (slots_[i].used) release(slots_[i]);
  ready_.clear();
  returned_.clear();
  ::close(listenFd_);
  ::close(epollFd_);
  ::close(wakeFd_);
  listenFd_ = epollFd_ = wakeFd_ = -1;
}

// Owns every waiting slot: only this thread sets waiting and adds or removes connections in epoll.
void HttpServer::gateLoop() {
  lowerPriority();
  std::array<epoll_event, 64> events{};
  std::vector<int> back;
  back.reserve(static_cast<size_t>(limits_.maxConnections));
  while (!quit_.load(std::memory_order_acquire)) {
    // The 250 ms timeout bounds how late quit_ and idle deadlines are noticed when no events
    // arrive.
    const int n = ::epoll_wait(epollFd_, events.data(), static_cast<int>(events.size()), 250);
    for (int i = 0; i < n; ++i) {
      const uint64_t key = events[static_cast<size_t>(i)].data.u64;
      if (key == kListenKey) {
        accept();
      } else if (key == kWakeKey) {
        // Draining the counter keeps the level-triggered eventfd from firing again; the returned
        // slots are taken below.
        uint64_t count = 0;
        [[maybe_unused]] const ssize_t r = ::read(wakeFd_, &count, sizeof(count));
      } else {
        Connection& c = slots_[key];
        const uint32_t flags = events[static_cast<size_t>(i)].events;
        // An event may still arrive for a slot already dispatched or released in this round, so
        // only slots that are waiting and used are handled.
        if (c.waiting && c.used) readable(c, (flags & (EPOLLRDHUP | EPOLLHUP)) != 0);
      }
    }
    {
      std::lock_guard lock(queueMutex_);
      // The swap takes all returned slots under one short lock; back is empty beforehand and
      // reused each round.
      back.swap(returned_);
    }
    const auto now = Clock::now();
    for (int index : back) {
      Connection& c = slots_[index];
      // Edge-triggered epoll reports only new arrivals, so a returned connection that already
      // holds the next request's bytes would never be reported; it is dispatched at once.
      if (c.begin < c.end || (c.ssl != nullptr && SSL_pending(c.ssl) > 0)) {
        dispatch(c);
        continue;
      }
      c.waiting = true;
      c.deadline = now + limits_.idle;
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
      ev.data.u64 = static_cast<uint64_t>(index);
      if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, c.fd, &ev) != 0) {
        c.waiting = false;
        release(c);
      }
    }
    back.clear();
    // Each round, every slot is scanned for an idle deadline that has passed.
    for (int i = 0; i < limits_.maxConnections; ++i) {
      Connection& c = slots_[i];
      if (c.waiting && c.used && now >= c.deadline) {
        c.waiting = false;
        release(c);
      }
    }
  }
  // Waiting slots are closed here; busy ones are left for stop() after the workers have joined.
  for (int i = 0; i < limits_.maxConnections; ++i) {
    Connection& c = slots_[i];
    if (c.waiting && c.used) {
      c.waiting = false;
      release(c);
    }
  }
}

// Counts every refusal. Under TLS no plaintext status is sent, since the peer expects a handshake.
// The send never blocks the gate; if it fails or is short, the socket is closed anyway.
void HttpServer::refuse(int fd, const char* statusLine) {
  refused_.fetch_add(1, std::memory_order_relaxed);
  if (tls_ == nullptr) {
    char text[160];
    const int n =
        std::snprintf(text, sizeof(text),
                      "HTTP/1.1 %s\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", statusLine);
    [[maybe_unused]] const ssize_t sent =
        ::send(fd, text, static_cast<size_t>(n), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  ::close(fd);
}

// Accepts until accept4 fails, so one listener event takes the whole backlog.
void HttpServer::accept() {
  for (;;) {
    sockaddr_storage peer{};
    socklen_t length = sizeof(peer);
    const int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (fd < 0) return;  // EAGAIN, or out of descriptors: the next round tries again.
    int family = peer.ss_family;
    std::array<uint8_t, 16> address{};
    char text[INET6_ADDRSTRLEN] = {};
    int remotePort = 0;
    if (family == AF_INET) {
      const auto& a = reinterpret_cast<const sockaddr_in&>(peer);
      std::memcpy(address.data(), &a.sin_addr, 4);
      ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof(text));
      remotePort = ntohs(a.sin_port);
    } else {
      const auto& a = reinterpret_cast<const sockaddr_in6&>(peer);
      std::memcpy(address.data(), &a.sin6_addr, 16);
      ::inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof(text));
      remotePort = ntohs(a.sin6_port);
    }
    int index = -1;
    const char* refusal = nullptr;
    {
      std::lock_guard lock(slotsMutex_);
      int fromThere = 0;
      // The per-address count scans every used slot under the lock; busy slots count as well as
      // waiting ones.
      for (int i = 0; i < limits_.maxConnections; ++i)
        if (slots_[i].used && slots_[i].family == family && slots_[i].address == address)
          ++fromThere;
      // A full server answers 503 before the per-address limit is checked. With maxPerAddress 32,
      // a 33rd connection from one address gets 429.
      if (freeSlots_.empty()) {
        refusal = "503 Service Unavailable";
      } else if (fromThere >= limits_.maxPerAddress) {
        refusal = "429 Too Many Requests";
      } else {
        index = freeSlots_.back();
        freeSlots_.pop_back();
        // Only the fields the lock guards or the per-address count reads are set under the lock;
        // the rest are set below, while no other thread can reach this slot.
        Connection& c = slots_[index];
        c.used = true;
        c.busy = false;
        c.family = family;
        c.address = address;
      }
    }
    if (index < 0) {
      refuse(fd, refusal);
      continue;
    }
    open_.fetch_add(1, std::memory_order_relaxed);
    Connection& c = slots_[index];
    c.fd = fd;
    c.addressText = text;
    c.remotePort = remotePort;
    c.requests = 0;
    c.begin = c.end = 0;
    // A new connection starts waiting, with the idle time to send its first head.
    c.waiting = true;
    c.deadline = Clock::now() + limits_.idle;
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    setTimeouts(fd, limits_.io);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
    ev.data.u64 = static_cast<uint64_t>(index);
    if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
      c.waiting = false;
      release(c);
    }
  }
}

// Runs on the gate for each epoll event on a waiting connection.
void HttpServer::readable(Connection& c, bool peerDone) {
  // TLS bytes are encrypted, so the head cannot be checked here; the worker's ConnectionStream
  // enforces the head limits instead.
  if (tls_ != nullptr) {
    dispatch(c);
    return;
  }
  // MSG_PEEK leaves the bytes in the socket for the worker to read. The whole pending head is
  // rescanned at each event, up to maxHeaderBytes.
  const ssize_t n = ::recv(c.fd, peek_.get(), limits_.maxHeaderBytes, MSG_PEEK | MSG_DONTWAIT);
  // 0 means the peer closed with nothing pending. EAGAIN and EINTR only mean nothing to read now,
  // and the connection keeps waiting.
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
    c.waiting = false;
    release(c);
    return;
  }
  if (n < 0) return;
  const char* p = peek_.get();
  int lines = 0;
  size_t lineLength = 0;
  for (ssize_t i = 0; i < n; ++i) {
    if (p[i] == '\n') {
      if (lineLength == 0) {
        // A whole head: a worker reads it at once.
        dispatch(c);
        return;
      }
      lineLength = 0;
      if (++lines > limits_.maxHeaderLines) break;
    } else if (p[i] != '\r') {
      ++lineLength;
    }
  }
  // A peek that fills the whole buffer without an empty line means the head is at least
  // maxHeaderBytes long.
  if (lines > limits_.maxHeaderLines || static_cast<size_t>(n) >= limits_.maxHeaderBytes) {
    ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, c.fd, nullptr);
    c.waiting = false;
    const int fd = c.fd;
    // The descriptor is taken out of the slot before release(), so release() frees the slot
    // without closing it and refuse() can still answer on it.
    c.fd = -1;
    release(c);
    refuse(fd, "431 Request Header Fields Too Large");
    return;
  }
  if (peerDone) {
    // A head cut short by its sender's end can never be whole: closed at
    // once rather than held until the idle time.
    ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, c.fd, nullptr);
    c.waiting = false;
    release(c);
  }
}

// Removing the socket from epoll first leaves the worker the connection's only user. busy is set
// under slotsMutex_ so that stop() can shut the socket down while a worker holds it.
void HttpServer::dispatch(Connection& c) {
  if (c.waiting) ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, c.fd, nullptr);
  c.waiting = false;
  {
    std::lock_guard lock(slotsMutex_);
    c.busy = true;
  }
  {
    std::lock_guard lock(queueMutex_);
    ready_.push_back(static_cast<int>(&c - slots_.get()));
  }
  queueWake_.notify_one();
}

// Returns only when quit_ is set and the queue is empty; slots queued at quit are released rather
// than served.
void HttpServer::workerLoop() {
  lowerPriority();
  for (;;) {
    int index = -1;
    {
      std::unique_lock lock(queueMutex_);
      queueWake_.wait(lock, [this] { return !ready_.empty() || quit_.load(); });
      if (ready_.empty()) return;
      index = ready_.front();
      ready_.pop_front();
    }
    Connection& c = slots_[index];
    if (quit_.load()) {
      release(c);
      continue;
    }
    serve(c);
  }
}

// A TLS connection's handshake runs here on its first request, bounded by the socket timeouts. A
// failed handshake closes the connection.
void HttpServer::serve(Connection& c) {
  if (tls_ != nullptr && c.ssl == nullptr) {
    c.ssl = SSL_new(tls_);
    if (c.ssl == nullptr || SSL_set_fd(c.ssl, c.fd) != 1 || SSL_accept(c.ssl) != 1) {
      ERR_clear_error();
      release(c);
      return;
    }
  }
  ConnectionStream stream(c, limits_, quit_);
  bool closed = false;
  // At the limit, last makes the library answer with the connection closing.
  const bool last = ++c.requests >= kRequestsPerConnection;
  const bool ok =
      process_request(stream, last, closed, [&c](httplib::Request& req) { req.ssl = c.ssl; });
  if (c.ssl != nullptr) ERR_clear_error();
  // A connection is kept only after a clean request. Failures, a close asked by either side, the
  // request limit, a head over its limits, or quit all end it here.
  if (!ok || closed || last || stream.headOverflowed() || quit_.load()) {
    release(c);
    return;
  }
  {
    std::lock_guard lock(slotsMutex_);
    c.busy = false;
  }
  {
    std::lock_guard lock(queueMutex_);
    // Handing the slot back through returned_ and the eventfd lets only the gate touch epoll and
    // waiting.
    returned_.push_back(static_cast<int>(&c - slots_.get()));
  }
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof(one));
}

// Safe to call twice on one slot: the second call finds used false and frees nothing again.
void HttpServer::release(Connection& c) {
  if (c.ssl != nullptr) {
    SSL_free(c.ssl);
    c.ssl = nullptr;
  }
  // Closed under the lock, so that stop() never shuts down a number that
  // was closed and given to another file meanwhile.
  std::lock_guard lock(slotsMutex_);
  if (c.fd >= 0) ::close(c.fd);
  c.fd = -1;
  c.begin = c.end = 0;
  // A slot whose fd was handed to refuse() reaches here with fd -1, so only the slot is freed.
  if (!c.used) return;
  c.used = false;
  c.busy = false;
  freeSlots_.push_back(static_cast<int>(&c - slots_.get()));
  open_.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace stationhub::relay::http
