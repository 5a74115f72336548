// Relay requests through the request listener and the client table, with the
// stream fan-out answering logins and feeding the logged-in clients.
//
// Input: records, each an operation byte and its fields:
//   op % 4 == 0  a request datagram: client (u8, one of eight loopback
//                senders), size (u8 % 16), that many bytes
//   op % 4 == 1  the 2-second expiry tick
//   op % 4 == 2  a station header: station, channel, video flag (u8 each),
//                size (u8 % 12), bytes
//   op % 4 == 3  a frame: station, channel, video flag (u8 each), size
//                (u16 % 4000), one fill byte; then a drain tick
// Every packet the relay sends must pass a receiver's checks and go to a
// client that holds a slot; every slot in use counts down from 5.
#include <arpa/inet.h>

#include <cstring>
#include <vector>

#include "fuzz/FuzzInput.h"
#include "link/RelayProtocol.h"
#include "link/UdpEndpoint.h"
#include "relay/ClientTable.h"
#include "relay/EventLog.h"
#include "relay/RequestListener.h"
#include "relay/StationSettings.h"
#include "relay/StreamFanOut.h"

namespace {

using namespace stationhub;
using fuzz::fail;

constexpr const char* kName = "relay_requests";
constexpr int kClients = 8;

class CheckingSender : public relay::PacketSender {
 public:
  explicit CheckingSender(relay::ClientTable& table) : table_(table) {}
  // Called with the client-table lock held, as every send to a client is.
  void sendTo(const uint8_t* data, int size, const relay::ClientRoute& to) override {
    link::PacketHead head;
    if (size > link::kMaxDatagram || !link::checkRelayPacket(data, size, head))
      fail(kName, "sent a packet that a client drops");
    for (int s = 0; s < relay::kStations; ++s)
      for (int c = 0; c < relay::kChannels; ++c)
        for (int i = 0; i < relay::kSlotsPerChannel; ++i) {
          const relay::ClientSlot& slot = table_.slot(s, c, i);
          if (slot.inUse == 1 && relay::sameEndpoint(slot.address, to.peer)) return;
        }
    fail(kName, "sent to a client that holds no slot");
  }

 private:
  relay::ClientTable& table_;
};

struct Relay {
  link::UdpEndpoint endpoint;  // no socket: handle() is fed directly
  relay::ClientTable table;
  relay::UplinkPeers peers;
  relay::SettingsTable settings;
  relay::EventLog log{"/dev/null"};
  CheckingSender sender{table};
  relay::StreamFanOut fanOut{table, sender, settings, log};
  relay::RequestListener listener{endpoint, table, peers, fanOut, log};
  std::vector<uint8_t> frame = std::vector<uint8_t>(4000);

  Relay() { listener.setLoginPause(std::chrono::milliseconds(0)); }
};

sockaddr_in client(int k) {
  return link::ipv4Address(htonl(0x7F000010u + static_cast<uint32_t>(k % 4)),
                           static_cast<uint16_t>(40000 + k));
}

void checkTable(relay::ClientTable& table) {
  std::lock_guard lock(table.lock());
  for (int s = 0; s < relay::kStations; ++s)
    for (int c = 0; c < relay::kChannels; ++c)
      for (int i = 0; i < relay::kSlotsPerChannel; ++i) {
        const relay::ClientSlot& slot = table.slot(s, c, i);
        if (slot.inUse != 0 && slot.inUse != 1) fail(kName, "a slot neither free nor in use");
        if (slot.inUse == 1 && (slot.countdown < 1 || slot.countdown > relay::kCountdownStart))
          fail(kName, "a slot in use with its countdown out of range");
      }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Relay* relay = new Relay;
  // Every run starts from an empty table and empty rings; the header caches
  // stay as earlier runs left them (the fan-out has no way to forget them).
  for (int i = 0; i < relay::kCountdownStart; ++i) relay->table.expiryTick();
  for (int s = 0; s < relay::kStations; ++s) relay->fanOut.setUpRings(s);

  fuzz::FuzzInput in(data, size);
  while (!in.empty()) {
    switch (in.u8() % 4) {
      case 0: {
        const sockaddr_in from = client(in.u8() % kClients);
        const auto bytes = in.bytes(in.u8() % 16);
        relay->listener.handle(bytes.data(), static_cast<int>(bytes.size()), from);
        break;
      }
      case 1:
        relay->table.expiryTick();
        break;
      case 2: {
        const int station = in.u8() % 20;
        const int channel = in.u8() % 6;
        const bool video = in.u8() & 1;
        const auto bytes = in.bytes(in.u8() % 12);
        relay->fanOut.onHeadStreamReady(station, channel, video, bytes.data(),
                                        static_cast<int>(bytes.size()));
        break;
      }
      case 3: {
        const int station = in.u8() % 20;
        const int channel = in.u8() % 6;
        const bool video = in.u8() & 1;
        const int frameSize = in.u16() % 4000;
        std::memset(relay->frame.data(), in.u8(), static_cast<size_t>(frameSize));
        relay->fanOut.onDataStreamReady(station, channel, video, 7, true, relay->frame.data(),
                                        frameSize);
        relay->fanOut.drainTick();
        break;
      }
    }
  }
  checkTable(relay->table);
  return 0;
}
