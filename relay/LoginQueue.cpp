/*
 * Hands logins and logouts from the listener to the window thread through a fixed, locked ring,
 * and bounds logins per address per second. Each entry is stamped with the current generation.
 * mark and takeDue advance the generation, and takeDue releases only entries stamped before the
 * value it takes.
 */
#include "relay/LoginQueue.h"

#include "link/RelayProtocol.h"
#include "relay/ClientTable.h"

namespace stationhub::relay {

LoginQueue::Push LoginQueue::push(Entry entry) {
  std::lock_guard lock(mutex_);
  if (count_ == kCapacity) return Push::kFull;
  entry.generation = generation_;
  ring_[static_cast<size_t>((head_ + count_) % kCapacity)] = entry;
  ++count_;
  if (armed_) return Push::kQueued;
  armed_ = true;
  return Push::kQueuedFirst;
}

bool LoginQueue::holdsLogin(int station, int channel, const sockaddr_in& from) const {
  std::lock_guard lock(mutex_);
  for (int i = 0; i < count_; ++i) {
    const Entry& e = ring_[static_cast<size_t>((head_ + i) % kCapacity)];
    if (e.command == static_cast<uint16_t>(link::RelayCommand::kLogin) && e.station == station &&
        e.channel == channel && sameEndpoint(e.from, from))
      return true;
  }
  return false;
}

void LoginQueue::mark() {
  std::lock_guard lock(mutex_);
  ++generation_;
}

int LoginQueue::takeDue(std::array<Entry, kCapacity>& out, bool& idle) {
  std::lock_guard lock(mutex_);
  // Example: A is pushed at generation 0 and mark makes it 1, so the first tick has due 1 and
  // takes A. B, pushed at 2, stays through the tick with due 2 and leaves at due 3, so each entry
  // waits one whole period.
  const uint64_t due = generation_++;
  int n = 0;
  while (count_ > 0 && ring_[static_cast<size_t>(head_)].generation < due) {
    out[static_cast<size_t>(n++)] = ring_[static_cast<size_t>(head_)];
    head_ = (head_ + 1) % kCapacity;
    --count_;
  }
  idle = count_ == 0;
  if (idle) armed_ = false;
  return n;
}

bool LoginRateBound::admit(uint32_t address, int64_t second) {
  Source* stale = nullptr;
  for (int i = 0; i < kTrackedSources; ++i) {
    Source& s = sources_[static_cast<size_t>(i)];
    if (s.second == second && s.address == address) return ++s.logins <= kLoginsPerSecond;
    if (s.second != second && stale == nullptr) stale = &s;
  }
  // When every tracked slot is in this second, each further address shares one counter.
  Source& s = stale != nullptr ? *stale : shared_;
  if (s.second != second) {
    s.address = address;
    s.second = second;
    s.logins = 0;
  }
  return ++s.logins <= kLoginsPerSecond;
}

int LoginQueue::size() const {
  std::lock_guard lock(mutex_);
  return count_;
}

}  // namespace stationhub::relay
