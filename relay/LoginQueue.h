#pragma once

#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <mutex>

namespace stationhub::relay {

// Logins on their way from the request listener, which reads them, to the
// window thread, which carries them out on the login timer's tick once a whole
// period has passed since they were read. A client so gets its headers no
// sooner than it did when the listener slept before each login, while the
// listener itself never waits and keeps serving keep-alives under a flood.
// A logout from a client whose login still waits queues behind it, so the two
// keep their order. Fixed room, allocated with the listener.
class LoginQueue {
 public:
  static constexpr int kCapacity = 256;

  struct Entry {
    uint16_t command = 0;  // login or logout
    uint8_t station = 0;
    uint8_t channel = 0;
    sockaddr_in from{};
    in_addr local{};
    uint64_t generation = 0;  // the tick count when it was queued
  };
  enum class Push { kQueued, kQueuedFirst, kFull };

  // Listener: queues one request. kQueuedFirst tells that the queue was idle,
  // so that the window thread must be told to start its timer; kFull that
  // there was no room.
  Push push(Entry entry);
  // Listener: whether a login of this client for (station, channel) still waits.
  bool holdsLogin(int station, int channel, const sockaddr_in& from) const;

  // Window thread, when the login timer starts: what is queued by now is due
  // at the first tick.
  void mark();
  // Window thread, at every tick: moves the entries queued before the
  // previous tick (or the timer's start) to `out`, oldest first, and returns
  // how many. `idle` tells that nothing is left; the queue then counts as idle
  // again, so that the next push says kQueuedFirst.
  int takeDue(std::array<Entry, kCapacity>& out, bool& idle);

  int size() const;

 private:
  mutable std::mutex mutex_;
  // Guarded by mutex_: a ring of count_ entries from head_.
  std::array<Entry, kCapacity> ring_{};
  int head_ = 0;
  int count_ = 0;
  uint64_t generation_ = 0;
  bool armed_ = false;
};

// Logins a single source address may make in one second of the steady
// clock. An honest host logs in once for every stream it starts: even a wall
// of viewers for all sixteen channels of four stations, started at once, makes
// 16; a recorder that restarts makes one a minute. 64 is four times the most
// an honest host reaches, and keeps a flood from one address to 64 table
// logins a second. Logins beyond it are ignored (counted and summarised in the
// event log). A fixed table for the addresses seen in the current second;
// addresses beyond it share one more entry. Listener thread only.
class LoginRateBound {
 public:
  static constexpr int kLoginsPerSecond = 64;
  static constexpr int kTrackedSources = 64;

  // Counts one login of `address` (network order) in `second`; true when it
  // is within the bound.
  bool admit(uint32_t address, int64_t second);

 private:
  struct Source {
    uint32_t address = 0;
    int64_t second = -1;
    int logins = 0;
  };
  std::array<Source, kTrackedSources> sources_{};
  Source shared_{};
};

}  // namespace stationhub::relay
