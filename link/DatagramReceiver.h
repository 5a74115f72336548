#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/WorkerThread.h"

namespace stationhub::link {

// The one receive loop of the system: a worker thread that waits on a datagram
// socket and on its own stop event together, reads the datagrams into buffers
// allocated once with the receiver, and hands each to the handler on that
// thread, in the order they came.
//
// One wake-up serves a whole burst: after a wait the thread reads up to
// kBatch datagrams a call (recvmmsg) and goes on reading until the socket has
// no more, so that a burst costs one wait and a system call per kBatch
// datagrams rather than a wait and a read each.
//
// A datagram longer than the buffer is recognised by its true size (MSG_TRUNC)
// and dropped whole: a receiver never sees a datagram cut short. stop() wakes
// the thread at once through an eventfd, which stays signalled until the next
// start(); the thread looks at the stop flag after every wake-up. Without an
// afterWait hook the thread sleeps until a datagram or the stop comes, so an
// idle receiver costs no wake-ups; with one it also wakes every half second.
//
// A receiver started with a LocalHandler also hands over the local address
// each datagram arrived at (IP_PKTINFO), so that an owner on a socket bound to
// all addresses can answer from the address it was asked at. The control
// buffer for it is part of the receiver, like the data buffer.
class DatagramReceiver {
 public:
  // Called on the receive thread for every datagram that fits the buffer.
  using Handler = std::function<void(const uint8_t* data, int size, const sockaddr_in& from)>;
  // The same with the local address the datagram arrived at (network order;
  // INADDR_ANY when the system did not say).
  using LocalHandler =
      std::function<void(const uint8_t* data, int size, const sockaddr_in& from, in_addr local)>;

  struct Options {
    // Asks for real-time scheduling on the receive thread (stream receivers).
    bool timeCritical = false;
    // Called on the receive thread after every wait, data or not, and at least
    // every half second; lets an owner keep per-thread bookkeeping without a
    // second loop. May be empty.
    std::function<void()> afterWait;
  };

  // Datagrams read by one call.
  static constexpr int kBatch = 16;

  explicit DatagramReceiver(size_t bufferSize);
  ~DatagramReceiver();
  DatagramReceiver(const DatagramReceiver&) = delete;
  DatagramReceiver& operator=(const DatagramReceiver&) = delete;

  // Starts the thread on `socketHandle` (owned by the caller, kept open until
  // the thread has ended). Returns once the thread runs, so that a request sent
  // right after start() finds its reply read. A thread still there from an
  // earlier start is stopped and joined first. False when the stop event
  // cannot be made.
  bool start(int socketHandle, Handler handler, Options options);
  bool start(int socketHandle, Handler handler) {
    return start(socketHandle, std::move(handler), {});
  }
  // start() with the local address of every datagram: turns IP_PKTINFO on for
  // the socket first, and is false when that is refused.
  bool startWithLocalAddress(int socketHandle, LocalHandler handler, Options options);
  bool startWithLocalAddress(int socketHandle, LocalHandler handler) {
    return startWithLocalAddress(socketHandle, std::move(handler), {});
  }

  // Asks the thread to end and wakes it; does not wait.
  void stop();
  // Waits up to `timeout` for the thread to end after stop(); true when it has
  // (or never ran). A thread that did not end in time is joined later by
  // start(), join() or the destructor.
  bool joinFor(std::chrono::milliseconds timeout);
  // stop() and a join however long it takes.
  void stopAndJoin();

  bool running() const { return thread_.running(); }
  // Datagrams read so far, whatever became of them; lets an observer know when
  // the thread has caught up.
  uint64_t datagramsRead() const { return datagramsRead_.load(); }

 private:
  bool startThread(int socketHandle, Options options);
  void run(int socketHandle);
  // Reads and hands over what the socket holds, kBatch datagrams a call, until
  // it holds no more or the stop comes.
  void readBurst(int socketHandle);

  // kBatch buffers of bufferSize_ bytes, one block.
  std::unique_ptr<uint8_t[]> buffer_;
  size_t bufferSize_;
  // Room for the one control message a datagram brings (its IP_PKTINFO), one a buffer.
  struct Control {
    alignas(cmsghdr) unsigned char bytes[CMSG_SPACE(sizeof(in_pktinfo))];
  };
  Control control_[kBatch] = {};
  sockaddr_in from_[kBatch] = {};
  iovec iov_[kBatch] = {};
  mmsghdr messages_[kBatch] = {};
  // One of the two is set, by the start that began the thread.
  Handler handler_;
  LocalHandler localHandler_;
  Options options_;
  int stopEvent_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<bool> started_{false};
  std::atomic<uint64_t> datagramsRead_{0};
  platform::WorkerThread thread_;
};

}  // namespace stationhub::link
