#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "devicelink/DatagramPool.h"
#include "link/DatagramReceiver.h"
#include "link/UdpEndpoint.h"

namespace stationhub::devicelink {

// The stream side of a link: the datagram socket on AV_LocalPort, its receive
// thread (a time-critical link::DatagramReceiver) and the hand-over of stream
// datagrams to the window thread through the DatagramPool.
//
// The receive thread keeps a datagram only when it comes from the video
// server's address and finds a free buffer; one longer than kStreamDatagramMax
// is lost whole. After queuing one it calls `wake` (on the receive thread) only
// when no wake-up is pending, so a burst of datagrams costs one window message;
// drain() clears the pending flag before it takes the ready list.
//
// open() and close() are the owner's and never run at the same time (the link
// makes them under its work lock); drain() is the window thread's. No lock of
// its own: the pool's two lists have theirs, the rest is atomic or belongs to
// one side.
class StreamReceiver {
 public:
  explicit StreamReceiver(std::function<void()> wake);
  // Stops the receive thread and closes the socket.
  ~StreamReceiver();
  StreamReceiver(const StreamReceiver&) = delete;
  StreamReceiver& operator=(const StreamReceiver&) = delete;

  // Opens the socket on `port` with a receive buffer of kStreamReceiveBuffer
  // and starts the receive thread, which takes datagrams from `serverAddress`
  // (network order) only. False when the socket is already open, the port is
  // 0, or the socket cannot be made, sized or bound; nothing is started then.
  bool open(uint16_t port, uint32_t serverAddress);
  // Stops and joins the receive thread, then closes the socket.
  void close();

  // Window thread: takes the ready datagrams in order, hands each to
  // `handle(data, size)`, which returns the bytes it counts, and gives the
  // buffers back. Returns the sum of what `handle` counted.
  template <typename Handle>
  size_t drain(Handle&& handle) {
    wakePending_.store(false);
    size_t counted = 0;
    for (int buffer = pool_.takeReady(); buffer >= 0; buffer = pool_.takeReady()) {
      counted += handle(pool_.data(buffer), pool_.length(buffer));
      pool_.release(buffer);
    }
    return counted;
  }

  const DatagramPool& pool() const { return pool_; }

 private:
  void onDatagram(const uint8_t* data, int size, const sockaddr_in& from);

  const std::function<void()> wake_;
  DatagramPool pool_;
  link::UdpEndpoint socket_;
  // The server address as the receive thread sees it.
  std::atomic<uint32_t> serverAddress_{0};
  // True while a wake-up is pending and its drain has not begun.
  std::atomic<bool> wakePending_{false};
  // Last member: its thread ends before the rest goes.
  link::DatagramReceiver receiver_;
};

}  // namespace stationhub::devicelink
