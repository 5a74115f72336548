#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "link/UdpEndpoint.h"
#include "relay/ClientTable.h"

namespace stationhub::relay {

// Where packets to clients go: the relay-port endpoint in the program, a
// recorder in tests. Send errors are ignored by every caller.
class PacketSender {
 public:
  virtual ~PacketSender() = default;
  virtual void sendTo(const uint8_t* data, int size, const sockaddr_in& to) = 0;
  // The same packet to each of `count` addresses. Returns how many sends the
  // network took. The default sends to the addresses one by one.
  virtual int sendToMany(const uint8_t* data, int size, const sockaddr_in* to, int count);
  // A run of `packets` packets lying back to back from `data`, every one
  // `stride` bytes long but the last, which has `lastSize` (1 to stride)
  // bytes: each of `count` addresses gets all of them, in their order. The
  // default hands them on packet by packet to sendToMany.
  virtual void sendRunToMany(const uint8_t* data, int stride, int packets, int lastSize,
                             const sockaddr_in* to, int count);
};

// The relay-port endpoint. A packet goes to all the clients of a channel in
// one sendmmsg; a run of full-size fragments goes to each client as one UDP
// segmentation-offload (GSO) send, which the kernel (or the network card)
// cuts into the very same datagrams, in order. Where the route refuses
// segmentation offload, that client's run is sent datagram by datagram.
// Safe from any thread: the message arrays live on the caller's stack.
class EndpointSender : public PacketSender {
 public:
  // Addresses taken by one sendmmsg: the clients of one channel.
  static constexpr int kBatch = kSlotsPerChannel;
  // Segments in one offloaded send: 63 full datagrams keep it inside the
  // 65,507 bytes of one UDP send and under the kernel's 64 segments.
  static constexpr int kMaxSegments = 63;

  explicit EndpointSender(link::UdpEndpoint& endpoint) : endpoint_(endpoint) {}
  void sendTo(const uint8_t* data, int size, const sockaddr_in& to) override {
    endpoint_.SendToAddress(data, size, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
  }
  int sendToMany(const uint8_t* data, int size, const sockaddr_in* to, int count) override;
  void sendRunToMany(const uint8_t* data, int stride, int packets, int lastSize,
                     const sockaddr_in* to, int count) override;

 private:
  link::UdpEndpoint& endpoint_;
};

}  // namespace stationhub::relay
