#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "link/UdpEndpoint.h"
#include "relay/ClientTable.h"

namespace stationhub::relay {

// Where packets to clients go: the relay-port endpoint in the program, a
// recorder in tests. Send errors are ignored by every caller. Every packet
// goes to a client's address from the local address of its route (the
// system's choice when that is INADDR_ANY).
class PacketSender {
 public:
  virtual ~PacketSender() = default;
  virtual void sendTo(const uint8_t* data, int size, const ClientRoute& to) = 0;
  // The same packet to each of `count` clients. Returns how many sends the
  // network took. The default sends to the clients one by one.
  virtual int sendToMany(const uint8_t* data, int size, const ClientRoute* to, int count);
  // A run of `packets` packets lying back to back from `data`, every one
  // `stride` bytes long but the last, which has `lastSize` (1 to stride)
  // bytes: each of `count` clients gets all of them, in their order. The
  // default hands them on packet by packet to sendToMany.
  virtual void sendRunToMany(const uint8_t* data, int stride, int packets, int lastSize,
                             const ClientRoute* to, int count);
};

// The relay-port endpoint. A packet goes to all the clients of a channel in
// one sendmmsg; a run of full-size fragments goes to each client as one UDP
// segmentation-offload (GSO) send, which the kernel (or the network card)
// cuts into the very same datagrams, in order. Where the route refuses
// segmentation offload, that client's run is sent datagram by datagram.
// A client with a local address gets its packets from that address, named in
// an IP_PKTINFO control message of its own, so that a relay bound to all
// addresses answers from the one the client logged in to.
// Safe from any thread: the message and control arrays live on the caller's
// stack.
class EndpointSender : public PacketSender {
 public:
  // Addresses taken by one sendmmsg: the clients of one channel.
  static constexpr int kBatch = kSlotsPerChannel;
  // Segments in one offloaded send: 63 full datagrams keep it inside the
  // 65,507 bytes of one UDP send and under the kernel's 64 segments.
  static constexpr int kMaxSegments = 63;

  explicit EndpointSender(link::UdpEndpoint& endpoint) : endpoint_(endpoint) {}
  void sendTo(const uint8_t* data, int size, const ClientRoute& to) override;
  int sendToMany(const uint8_t* data, int size, const ClientRoute* to, int count) override;
  void sendRunToMany(const uint8_t* data, int stride, int packets, int lastSize,
                     const ClientRoute* to, int count) override;

 private:
  link::UdpEndpoint& endpoint_;
};

}  // namespace stationhub::relay
