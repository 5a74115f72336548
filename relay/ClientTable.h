#pragma once

#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <mutex>

#include "link/RelayProtocol.h"
#include "relay/RelayStats.h"

namespace stationhub::relay {

inline constexpr int kStations = link::kStations;  // 16
inline constexpr int kChannels = link::kChannels;  // 4
inline constexpr int kSlotsPerChannel = 10;
// Index reported when no slot was free or none matched.
inline constexpr int kNoSlot = kSlotsPerChannel;
// Set by login and keep-alive; five expiry ticks of 2 s free the slot.
inline constexpr int32_t kCountdownStart = 5;

// Where a packet for a client goes, and where it leaves from: the local
// address the client's login arrived at. A relay with several addresses on one
// network must answer from the address the client asked, since a client takes
// its stream only from there; INADDR_ANY lets the system pick, as a relay
// bound to one address has it anyway.
struct ClientRoute {
  sockaddr_in peer{};
  in_addr local{};
};

// One entry of the client table.
struct ClientSlot {
  int32_t inUse = 0;
  int32_t countdown = 0;
  sockaddr_in address{};   // source of the login request, exactly as received
  in_addr localAddress{};  // where the login request arrived (network order)
  uint8_t videoHeaderSent = 0;
  uint8_t audioHeaderSent = 0;

  ClientRoute route() const { return {address, localAddress}; }
};

// The stream fan-out's side of a login: sends a cached header to one slot.
// Called with the client-table lock held; returns true when the header was
// present (and so sent), which is what the slot's header-sent flag records.
class LoginHeaderSender {
 public:
  virtual ~LoginHeaderSender() = default;
  // The video header packet followed by the pacing packet.
  virtual bool sendVideoHeaderToSlot(int station, int channel, const ClientSlot& slot) = 0;
  virtual bool sendAudioHeaderToSlot(int station, int channel, const ClientSlot& slot) = 0;
};

// True when two addresses have the same IPv4 address and port.
inline bool sameEndpoint(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

// Ten slots for every station and channel. Every read and write of the slots
// happens under lock(), and so does every send to a slot's client; the
// stream fan-out's header caches are guarded by the same lock. Holders take
// no other lock while holding it.
class ClientTable {
 public:
  ClientTable() = default;
  ClientTable(const ClientTable&) = delete;
  ClientTable& operator=(const ClientTable&) = delete;

  // The client-table lock.
  std::mutex& lock() { return mutex_; }

  // Each takes the lock itself and returns the slot index, kNoSlot when none.
  // Login takes the first free slot and asks `headers` to send what is known;
  // the slot's packets leave from `local`, the address the login arrived at.
  int login(int station, int channel, const sockaddr_in& from, LoginHeaderSender& headers,
            in_addr local = in_addr{htonl(INADDR_ANY)});
  // The first slot whose address matches, in use or not, gets its countdown back.
  int keepAlive(int station, int channel, const sockaddr_in& from);
  // The first slot whose address matches is freed.
  int logout(int station, int channel, const sockaddr_in& from);
  // Counts every slot in use down by one and frees those that reach 0.
  void expiryTick();

  // Caller holds lock().
  ClientSlot& slot(int station, int channel, int index) { return slots_[station][channel][index]; }
  // Returns how many slots were visited.
  template <typename F>
  int forEachInUse(int station, int channel, F&& f) {
    int n = 0;
    for (ClientSlot& s : slots_[station][channel])
      if (s.inUse == 1) f(s), ++n;
    return n;
  }

  // Takes the lock; a copy for inspection.
  ClientSlot snapshot(int station, int channel, int index);

  // Before any thread uses the table: where logins, logouts and expiries are counted.
  void setStats(RelayStats* stats) { stats_ = stats; }

 private:
  int findMatch(int station, int channel, const sockaddr_in& from) const;

  RelayStats* stats_ = nullptr;
  std::mutex mutex_;
  // Guarded by mutex_.
  ClientSlot slots_[kStations][kChannels][kSlotsPerChannel];
};

// The audio source of a station: the sender and token of its last audio-out request.
struct UplinkPeer {
  sockaddr_in address{};
  uint8_t token[link::kUplinkTokenSize] = {0, 0, 0, 0};
};

// The sixteen uplink peers. The request listener replaces a record as a whole
// and the uplink receivers read copies, both under one small lock, so a
// receiver never sees the address of one request with the token of another.
class UplinkPeers {
 public:
  void replace(int station, const UplinkPeer& peer);
  UplinkPeer get(int station) const;
  // Before any thread uses the peers: where audio-out requests are counted.
  void setStats(RelayStats* stats) { stats_ = stats; }

 private:
  RelayStats* stats_ = nullptr;
  mutable std::mutex mutex_;
  std::array<UplinkPeer, kStations> peers_{};  // Guarded by mutex_.
};

}  // namespace stationhub::relay
