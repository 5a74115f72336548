// Uplink datagrams as the relay's uplink receivers take them: the checks of
// the datagram, the station and its registered peer (address and token), and
// the call into the station's link control.
//
// Input: records, each an operation byte and its fields:
//   op % 2 == 0  a peer registers for a station (as an audio-out request
//                does): station (u8 % 16), sender (u8 % 4), token (4 bytes)
//   op % 2 == 1  an uplink datagram: port (u8 % 16), sender (u8 % 4), size
//                (u16 % 1100), that many bytes
// A datagram is passed on only to a linked station, from the address its
// peer registered, with that peer's token; what the control gets is the
// datagram after the token, byte for byte.
#include <arpa/inet.h>

#include <cstring>
#include <vector>

#include "fuzz/FuzzInput.h"
#include "link/RelayProtocol.h"
#include "link/UdpEndpoint.h"
#include "relay/ClientTable.h"
#include "relay/RelayStats.h"
#include "relay/StationControl.h"
#include "relay/UplinkReceivers.h"

namespace {

using namespace stationhub;
using fuzz::fail;

constexpr const char* kName = "uplink_datagrams";

class RecordingControl : public relay::StationControl {
 public:
  bool serverReady() override { return true; }
  void setVideoEnable(int, bool) override {}
  void setAudioEnable(int, bool) override {}
  void setVideoFrameRate(int32_t) override {}
  void setVideoQuantization(int32_t) override {}
  void setIpAddress(const char*) override {}
  void setLocalPort(int) override {}
  void setAvLocalPort(int) override {}
  void setVideoIpInterval(int32_t) override {}
  void setVideoMode(int32_t) override {}
  void setMdSense(int32_t) override {}
  int32_t vsLink() override { return 0; }
  int32_t vsUnlink() override { return 0; }
  int32_t resetServer() override { return 0; }
  int32_t sendMp3Stream(const uint8_t* data, int32_t size) override {
    if (size < 0 || (size > 0 && data == nullptr)) fail(kName, "an MP3 block with no bytes");
    last.assign(data, data + size);
    ++calls;
    return 0;
  }
  std::vector<uint8_t> last;
  int calls = 0;
};

struct Relay {
  relay::UplinkPeers peers;
  relay::StationBank bank;
  relay::RelayStats stats;
  RecordingControl controls[relay::kLinkedStations];
  relay::UplinkReceivers receivers{peers, bank};

  Relay() {
    // Stations 0 to 2 have a link control; station 3 has none.
    for (int s = 0; s < 3; ++s) bank.attach(s, &controls[s]);
    receivers.setStats(&stats);
  }
};

sockaddr_in sender(int k) {
  return link::ipv4Address(htonl(0x7F000020u + static_cast<uint32_t>(k)),
                           static_cast<uint16_t>(41000 + k));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Relay* relay = new Relay;
  // Every run starts with no peer registered.
  for (int s = 0; s < link::kStations; ++s) relay->peers.replace(s, relay::UplinkPeer{});

  fuzz::FuzzInput in(data, size);
  while (!in.empty()) {
    if (in.u8() % 2 == 0) {
      const int station = in.u8() % link::kStations;
      relay::UplinkPeer peer;
      peer.address = sender(in.u8() % 4);
      const auto token = in.bytes(link::kUplinkTokenSize);
      std::memcpy(peer.token, token.data(), token.size());
      relay->peers.replace(station, peer);
      continue;
    }
    const int port = in.u8() % link::kStations;
    const sockaddr_in from = sender(in.u8() % 4);
    const auto datagram = in.bytes(in.u16() % 1100);
    const int callsBefore = port < relay::kLinkedStations ? relay->controls[port].calls : 0;
    const bool forwarded =
        relay->receivers.handle(port, datagram.data(), static_cast<int>(datagram.size()), from);
    const bool called = port < relay::kLinkedStations && relay->controls[port].calls != callsBefore;
    if (forwarded != called) fail(kName, "the result says otherwise than the control saw");
    if (!forwarded) continue;
    const relay::UplinkPeer peer = relay->peers.get(port);
    if (!relay->bank.has(port)) fail(kName, "passed on to a station without a control");
    if (datagram.size() < link::kUplinkTokenSize || datagram.size() > link::kMaxDatagram)
      fail(kName, "passed on a datagram of a size no uplink sends");
    if (peer.address.sin_family != AF_INET || peer.address.sin_addr.s_addr != from.sin_addr.s_addr)
      fail(kName, "passed on from an address no peer registered");
    if (std::memcmp(peer.token, datagram.data(), link::kUplinkTokenSize) != 0)
      fail(kName, "passed on with another token");
    const std::vector<uint8_t>& got = relay->controls[port].last;
    if (got.size() != datagram.size() - link::kUplinkTokenSize ||
        !std::equal(got.begin(), got.end(), datagram.begin() + link::kUplinkTokenSize))
      fail(kName, "the control got other bytes than the datagram carried");
  }
  return 0;
}
