/*
 * Holds the relay's client slots for every station and channel, and each station's last audio-out
 * peer, each set behind its own mutex. Logins take the first free slot and have the cached headers
 * sent; keep-alives reset a slot's countdown, logouts free the slot, and expiryTick frees any slot
 * not renewed for kCountdownStart ticks.
 */
#include "relay/ClientTable.h"

namespace stationhub::relay {

int ClientTable::login(int station, int channel, const sockaddr_in& from,
                       LoginHeaderSender& headers, in_addr local) {
  std::lock_guard lock(mutex_);
  for (int i = 0; i < kSlotsPerChannel; ++i) {
    ClientSlot& s = slots_[station][channel][i];
    if (s.inUse != 0) continue;
    s.inUse = 1;
    s.countdown = kCountdownStart;
    s.address = from;
    s.localAddress = local;
    // Send errors are ignored: the slot stays in use and expires if the client is gone.
    s.videoHeaderSent = headers.sendVideoHeaderToSlot(station, channel, s) ? 1 : 0;
    s.audioHeaderSent = headers.sendAudioHeaderToSlot(station, channel, s) ? 1 : 0;
    if (stats_) stats_->login(station, channel, true);
    return i;
  }
  // All ten slots of the channel are in use, so the refused login is counted and kNoSlot is
  // returned.
  if (stats_) stats_->login(station, channel, false);
  return kNoSlot;
}

// Callers hold mutex_. The first slot with the same address and port wins whether it is in use or
// not, so a freed slot can still answer for that client.
int ClientTable::findMatch(int station, int channel, const sockaddr_in& from) const {
  for (int i = 0; i < kSlotsPerChannel; ++i)
    if (sameEndpoint(slots_[station][channel][i].address, from)) return i;
  return kNoSlot;
}

int ClientTable::keepAlive(int station, int channel, const sockaddr_in& from) {
  std::lock_guard lock(mutex_);
  // Free slots match too: a keep-alive never logs a client in, and after a
  // double login the first (freed) slot takes every keep-alive.
  const int i = findMatch(station, channel, from);
  if (i != kNoSlot) slots_[station][channel][i].countdown = kCountdownStart;
  return i;
}

int ClientTable::logout(int station, int channel, const sockaddr_in& from) {
  std::lock_guard lock(mutex_);
  const int i = findMatch(station, channel, from);
  if (i != kNoSlot) slots_[station][channel][i].inUse = 0;
  if (i != kNoSlot && stats_) stats_->logout(station, channel);
  return i;
}

void ClientTable::expiryTick() {
  std::lock_guard lock(mutex_);
  for (int st = 0; st < kStations; ++st)
    for (int ch = 0; ch < kChannels; ++ch)
      for (ClientSlot& s : slots_[st][ch]) {
        if (s.inUse != 1) continue;
        // With the countdown at 5 after a login or keep-alive, the fifth tick without renewal
        // frees the slot, and the slot is counted as expired in that same pass.
        if (--s.countdown <= 0) s.inUse = 0;
        if (s.inUse == 0 && stats_) stats_->expired(st, ch);
      }
}

ClientSlot ClientTable::snapshot(int station, int channel, int index) {
  std::lock_guard lock(mutex_);
  return slots_[station][channel][index];
}

void UplinkPeers::replace(int station, const UplinkPeer& peer) {
  std::lock_guard lock(mutex_);
  peers_[station] = peer;
  if (stats_) stats_->audioOut(station);
}

UplinkPeer UplinkPeers::get(int station) const {
  std::lock_guard lock(mutex_);
  return peers_[station];
}

}  // namespace stationhub::relay
