#include "relay/PacketSender.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace stationhub::relay {
namespace {

// A signal may interrupt a blocked send before anything left; it is tried
// again a few times, then given up like any other failed send.
constexpr int kInterruptRetries = 8;

// Sends every message, passing over any that the kernel refuses (a send error
// to one client must not keep the packet from the others). `refused` is
// called with the index of each refused message. Returns the messages sent.
template <typename Refused>
int sendEach(int fd, mmsghdr* messages, int count, Refused&& refused) {
  int sent = 0;
  int retries = kInterruptRetries;
  for (int i = 0; i < count;) {
    const int n = ::sendmmsg(fd, messages + i, static_cast<unsigned>(count - i), MSG_NOSIGNAL);
    if (n > 0) {
      sent += n;
      i += n;
    } else if (n < 0 && errno == EINTR && retries-- > 0) {
      continue;
    } else {
      refused(i);
      ++i;
    }
  }
  return sent;
}

// The control messages one send may carry: the segment size of an offloaded
// run and the local address the client's packets leave from.
struct alignas(cmsghdr) Control {
  unsigned char bytes[CMSG_SPACE(sizeof(uint16_t)) + CMSG_SPACE(sizeof(in_pktinfo))];
};

// Writes the control messages of one send into `control` and returns their
// length, 0 when the send needs none: a segment size of 0 asks for no
// offload, and a local address of INADDR_ANY leaves the source to the system.
size_t buildControl(Control& control, uint16_t segmentSize, in_addr local) {
  std::memset(control.bytes, 0, sizeof(control.bytes));
  size_t used = 0;
  if (segmentSize != 0) {
    cmsghdr* c = reinterpret_cast<cmsghdr*>(control.bytes + used);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(segmentSize));
    std::memcpy(CMSG_DATA(c), &segmentSize, sizeof(segmentSize));
    used += CMSG_SPACE(sizeof(segmentSize));
  }
  if (local.s_addr != htonl(INADDR_ANY)) {
    // Only the source address is named: the route, and so the interface, is
    // the system's choice as for any send.
    in_pktinfo info{};
    info.ipi_spec_dst = local;
    cmsghdr* c = reinterpret_cast<cmsghdr*>(control.bytes + used);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(info));
    std::memcpy(CMSG_DATA(c), &info, sizeof(info));
    used += CMSG_SPACE(sizeof(info));
  }
  return used;
}

void addressMessage(msghdr& m, const ClientRoute& to, iovec* iov, Control& control,
                    uint16_t segmentSize) {
  m = msghdr{};
  m.msg_name = const_cast<sockaddr_in*>(&to.peer);
  m.msg_namelen = sizeof(sockaddr_in);
  m.msg_iov = iov;
  m.msg_iovlen = 1;
  m.msg_controllen = buildControl(control, segmentSize, to.local);
  m.msg_control = m.msg_controllen != 0 ? control.bytes : nullptr;
}

// One message per client, each with its own control messages.
void addressMessages(mmsghdr* messages, const ClientRoute* to, int count, iovec* iov,
                     Control* controls, uint16_t segmentSize) {
  for (int i = 0; i < count; ++i) {
    addressMessage(messages[i].msg_hdr, to[i], iov, controls[i], segmentSize);
    messages[i].msg_len = 0;
  }
}

}  // namespace

int PacketSender::sendToMany(const uint8_t* data, int size, const ClientRoute* to, int count) {
  for (int i = 0; i < count; ++i) sendTo(data, size, to[i]);
  return count;
}

void PacketSender::sendRunToMany(const uint8_t* data, int stride, int packets, int lastSize,
                                 const ClientRoute* to, int count) {
  for (int p = 0; p < packets; ++p) {
    sendToMany(data + static_cast<size_t>(p) * stride, p + 1 == packets ? lastSize : stride, to,
               count);
  }
}

void EndpointSender::sendTo(const uint8_t* data, int size, const ClientRoute& to) {
  const int fd = endpoint_.handle();
  if (fd == -1) return;
  iovec iov{const_cast<uint8_t*>(data), static_cast<size_t>(size)};
  Control control;
  msghdr message;
  addressMessage(message, to, &iov, control, 0);
  ::sendmsg(fd, &message, MSG_NOSIGNAL);
}

int EndpointSender::sendToMany(const uint8_t* data, int size, const ClientRoute* to, int count) {
  const int fd = endpoint_.handle();
  if (fd == -1 || count <= 0) return 0;
  iovec iov{const_cast<uint8_t*>(data), static_cast<size_t>(size)};
  mmsghdr messages[kBatch];
  Control controls[kBatch];
  int sent = 0;
  for (int first = 0; first < count; first += kBatch) {
    const int n = std::min(kBatch, count - first);
    addressMessages(messages, to + first, n, &iov, controls, 0);
    sent += sendEach(fd, messages, n, [](int) {});
  }
  return sent;
}

void EndpointSender::sendRunToMany(const uint8_t* data, int stride, int packets, int lastSize,
                                   const ClientRoute* to, int count) {
  const int fd = endpoint_.handle();
  if (fd == -1 || count <= 0) return;
  while (packets > 0) {
    const int segments = std::min(packets, kMaxSegments);
    const int last = segments == packets ? lastSize : stride;
    if (segments == 1) {
      sendToMany(data, last, to, count);
    } else {
      // One send per client of all the segments: the kernel cuts the buffer
      // every `stride` bytes, the last datagram taking what is left, so each
      // client gets exactly the datagrams it would get one by one.
      const size_t bytes = static_cast<size_t>(segments - 1) * stride + last;
      iovec iov{const_cast<uint8_t*>(data), bytes};
      const uint16_t segmentSize = static_cast<uint16_t>(stride);
      mmsghdr messages[kBatch];
      Control controls[kBatch];
      for (int first = 0; first < count; first += kBatch) {
        const int n = std::min(kBatch, count - first);
        addressMessages(messages, to + first, n, &iov, controls, segmentSize);
        // A route that refuses segmentation offload (no checksum offload on
        // its device, or a path MTU below one segment) refuses the whole
        // send before any datagram leaves; that client then gets the run
        // datagram by datagram, as it always could.
        sendEach(fd, messages, n, [&](int i) {
          for (int p = 0; p < segments; ++p) {
            sendTo(data + static_cast<size_t>(p) * stride, p + 1 == segments ? last : stride,
                   to[first + i]);
          }
        });
      }
    }
    data += static_cast<size_t>(segments) * stride;
    packets -= segments;
  }
}

}  // namespace stationhub::relay
