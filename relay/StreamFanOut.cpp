#include "relay/StreamFanOut.h"

#include <bit>

#include <cstring>
#include <mutex>

namespace stationhub::relay {

void PacketRing::setUp() {
  std::memset(ready, 0, sizeof(ready));
  std::memset(sizes, 0, sizeof(sizes));
  writeIndex = kRingEntries - 1;
  readIndex = 0;
}

int PacketRing::readyCount() const {
  int n = 0;
  for (uint8_t r : ready) n += r;
  return n;
}

StreamFanOut::StreamFanOut(ClientTable& table, PacketSender& sender, const SettingsTable& settings,
                           EventLog& log)
    : table_(table),
      sender_(sender),
      settings_(settings),
      log_(log),
      rings_(new PacketRing[kStations * kChannels]) {
  for (int s = 0; s < kStations; ++s) setUpRings(s);
  std::memset(audioPacket_, 0, sizeof(audioPacket_));
}

StreamFanOut::~StreamFanOut() = default;

void StreamFanOut::setUpRings(int station) {
  for (int c = 0; c < kChannels; ++c) {
    rings_[index(station, c)].setUp();
    queued_ &= ~(uint64_t{1} << index(station, c));
  }
}

void StreamFanOut::sendVideoHeader(int station, int channel, const ClientRoute& to) {
  uint8_t packet[link::kVideoHeaderPacketSize + link::kPacingPacketSize];
  const HeaderCache& cache = headers_[station][channel];
  const int headerSize = link::buildHeaderPacket(
      packet, link::kVideoHeaderPacketSize, link::kMediaVideo, cache.video, link::kVideoHeaderSize);
  sender_.sendTo(packet, headerSize, to);
  // The pacing packet always follows the video header, from the same call; the
  // settings are read as they are now.
  uint8_t* pacing = packet + link::kVideoHeaderPacketSize;
  const int pacingSize =
      link::buildPacingPacket(pacing, link::kPacingPacketSize, settings_.pacingInterval(station));
  sender_.sendTo(pacing, pacingSize, to);
}

void StreamFanOut::sendAudioHeader(int station, int channel, const ClientRoute& to) {
  uint8_t packet[link::kAudioHeaderPacketSize];
  const HeaderCache& cache = headers_[station][channel];
  const int size = link::buildHeaderPacket(packet, sizeof(packet), link::kMediaAudio, cache.audio,
                                           link::kAudioHeaderSize);
  sender_.sendTo(packet, size, to);
}

bool StreamFanOut::sendVideoHeaderToSlot(int station, int channel, const ClientSlot& slot) {
  if (station < 0 || station >= kStations || channel < 0 || channel >= kChannels) return false;
  if (!headers_[station][channel].videoPresent) return false;
  sendVideoHeader(station, channel, slot.route());
  return true;
}

bool StreamFanOut::sendAudioHeaderToSlot(int station, int channel, const ClientSlot& slot) {
  if (station < 0 || station >= kStations || channel < 0 || channel >= kChannels) return false;
  if (!headers_[station][channel].audioPresent) return false;
  sendAudioHeader(station, channel, slot.route());
  return true;
}

void StreamFanOut::onHeadStreamReady(int station, int channel, bool video, const uint8_t* data,
                                     int size) {
  if (station < 0 || station >= kStations || channel < 0 || channel >= kChannels) return;
  if (size != (video ? link::kVideoHeaderSize : link::kAudioHeaderSize) || data == nullptr) return;
  std::lock_guard lock(table_.lock());
  HeaderCache& cache = headers_[station][channel];
  if (video) {
    std::memcpy(cache.video, data, link::kVideoHeaderSize);
    cache.videoPresent = true;
    table_.forEachInUse(station, channel, [&](ClientSlot& slot) {
      if (slot.videoHeaderSent != 0) return;
      sendVideoHeader(station, channel, slot.route());
      slot.videoHeaderSent = 1;
    });
  } else {
    std::memcpy(cache.audio, data, link::kAudioHeaderSize);
    cache.audioPresent = true;
    table_.forEachInUse(station, channel, [&](ClientSlot& slot) {
      if (slot.audioHeaderSent != 0) return;
      sendAudioHeader(station, channel, slot.route());
      slot.audioHeaderSent = 1;
    });
  }
}

FrameResult StreamFanOut::onDataStreamReady(int station, int channel, bool video,
                                            uint32_t frameNumber, bool key, const uint8_t* data,
                                            int size) {
  if (station < 0 || station >= kStations || channel < 0 || channel >= kChannels)
    return FrameResult::kBadChannel;
  if (size < 0 || (size > 0 && data == nullptr)) return FrameResult::kTooLarge;
  link::DataPacketFields fields;
  fields.frameNumber = frameNumber;
  fields.keyFlag = key ? 1 : 0;

  if (!video) {
    // One packet per audio frame; a frame that does not fit one datagram is
    // dropped whole rather than cut, since receivers take every audio packet
    // as a complete frame.
    if (static_cast<size_t>(size) > link::kFragmentSize) return FrameResult::kTooLarge;
    fields.mediaFlag = link::kMediaAudio;
    fields.fragmentIndex = 0;
    fields.fragmentCount = 1;
    const int total = link::buildDataPacket(audioPacket_, sizeof(audioPacket_), fields, data, size);
    std::lock_guard lock(table_.lock());
    ClientRoute to[kSlotsPerChannel];
    int clients = 0;
    table_.forEachInUse(station, channel, [&](ClientSlot& slot) { to[clients++] = slot.route(); });
    if (clients > 0) sender_.sendToMany(audioPacket_, total, to, clients);
    if (stats_) stats_->packetsSent(station, channel, clients);
    return FrameResult::kSent;
  }

  if (size == 0) return FrameResult::kEmpty;
  // The one-byte fragment count cannot describe more than 255 fragments; such
  // a frame is dropped whole, and the receiver sees a gap in frame numbers as
  // after any lost frame.
  if (!link::frameFitsFragments(static_cast<size_t>(size))) return FrameResult::kTooLarge;
  const int count = link::fragmentCount(static_cast<size_t>(size));
  fields.mediaFlag = link::kMediaVideo;
  fields.fragmentCount = static_cast<uint8_t>(count);
  for (int i = 0; i < count; ++i) {
    fields.fragmentIndex = static_cast<uint8_t>(i);
    storeFragment(station, channel, fields, data + static_cast<size_t>(i) * link::kFragmentSize,
                  link::fragmentPayloadSize(static_cast<size_t>(size), i));
  }
  return FrameResult::kQueued;
}

void StreamFanOut::storeFragment(int station, int channel, const link::DataPacketFields& fields,
                                 const uint8_t* payload, int size) {
  PacketRing& ring = rings_[index(station, channel)];
  const uint16_t next = static_cast<uint16_t>((ring.writeIndex + 1) % kRingEntries);
  // A full ring never drops: its oldest packet leaves at once.
  if (ring.ready[next] != 0) sendOldest(station, channel);
  ring.writeIndex = next;
  ring.sizes[next] = static_cast<uint16_t>(
      link::buildDataPacket(ring.entries[next], link::kMaxDatagram, fields, payload, size));
  ring.ready[next] = 1;
  queued_ |= uint64_t{1} << index(station, channel);
}

void StreamFanOut::sendOldest(int station, int channel, int times) {
  PacketRing& ring = rings_[index(station, channel)];
  // The ready entries run on from the read index without a gap, so sending
  // the oldest packet `times` times sends this many of them, in ring order.
  int count = 0;
  while (count < times && ring.ready[(ring.readIndex + count) % kRingEntries] != 0) ++count;
  if (count == 0) return;
  {
    std::lock_guard lock(table_.lock());
    ClientRoute to[kSlotsPerChannel];
    int clients = 0;
    table_.forEachInUse(station, channel, [&](ClientSlot& slot) { to[clients++] = slot.route(); });
    // All of them go out under one hold of the lock, each client getting them
    // in ring order; a login or logout on the listener thread falls before or
    // after them all, as it could fall between any two of the single sends.
    // Entries lie kMaxDatagram bytes apart, so a run of
    // full-size packets (a frame's fragments but its last) followed by one
    // packet of any size is one stretch of memory that the sender may hand to
    // each client in a single segmented send.
    for (int i = 0; i < count && clients > 0;) {
      const int first = (ring.readIndex + i) % kRingEntries;
      int run = 1;
      while (i + run < count && first + run < kRingEntries &&
             ring.sizes[first + run - 1] == link::kMaxDatagram) {
        ++run;
      }
      sender_.sendRunToMany(ring.entries[first], link::kMaxDatagram, run,
                            ring.sizes[first + run - 1], to, clients);
      i += run;
    }
    if (stats_) stats_->packetsSent(station, channel, count * clients);
  }
  for (int i = 0; i < count; ++i) {
    ring.ready[ring.readIndex] = 0;
    ring.readIndex = static_cast<uint16_t>((ring.readIndex + 1) % kRingEntries);
  }
  if (ring.ready[ring.readIndex] == 0) queued_ &= ~(uint64_t{1} << index(station, channel));
}

void StreamFanOut::drainTick() {
  // The busy rings in station and channel order, as a sweep of all 64 meets
  // them; a ring sent empty here drops out of the set, one filled meanwhile
  // (never: the tick raises no events) would wait for the next tick.
  for (uint64_t busy = queued_; busy != 0; busy &= busy - 1) {
    const int i = std::countr_zero(busy);
    const int s = i / kChannels;
    const int c = i % kChannels;
    const PacketRing& ring = rings_[i];
    const int w = ring.writeIndex;
    const int r = ring.readIndex;
    // At least one packet a tick, and about a tenth of the backlog beyond
    // that (a twentieth while the write index has wrapped below the read index).
    const int n = w >= r ? (w - r) / 10 + 1 : (w - r + kRingEntries) / 20 + 1;
    sendOldest(s, c, n);
  }
}

void StreamFanOut::onFrameDrop(int station, int channel) {
  log_.writef("+--------------------Station:%d CH:%d Frame Drop !!", station, channel);
}

}  // namespace stationhub::relay
