#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <memory>

#include "link/RelayProtocol.h"
#include "relay/ClientTable.h"
#include "relay/EventLog.h"
#include "relay/PacketSender.h"
#include "relay/RelayStats.h"
#include "relay/StationSettings.h"

namespace stationhub::relay {

inline constexpr int kRingEntries = 256;

// Finished data packets of one station and channel waiting for the drain tick.
// The ready entries always form the circular range from readIndex to writeIndex.
struct PacketRing {
  uint8_t entries[kRingEntries][link::kMaxDatagram];
  // The datagram size of each entry, as the packet builder returned it.
  uint16_t sizes[kRingEntries];
  uint8_t ready[kRingEntries];
  uint16_t writeIndex;
  uint16_t readIndex;

  // Write index 255, read index 0, nothing ready.
  void setUp();
  int readyCount() const;
};

// What became of a frame handed to the fan-out.
enum class FrameResult {
  kQueued,     // video: every fragment is in the ring
  kSent,       // audio: sent to the channel's clients
  kEmpty,      // a video frame of 0 bytes stores nothing
  kTooLarge,   // video over 255 fragments or audio over 1004 bytes: dropped whole
  kBadChannel  // station or channel outside the table
};

// Turns the stations' stream events into relay packets for the client table.
// Runs on the window thread (events, drain tick); the login side runs on the
// request listener under the client-table lock.
class StreamFanOut : public LoginHeaderSender {
 public:
  StreamFanOut(ClientTable& table, PacketSender& sender, const SettingsTable& settings,
               EventLog& log);
  ~StreamFanOut() override;
  StreamFanOut(const StreamFanOut&) = delete;
  StreamFanOut& operator=(const StreamFanOut&) = delete;

  // Stores a header and sends it to every logged-in client of the channel that
  // has not had one of its kind since its login. Only 5-byte video and 9-byte
  // audio headers are taken: the cache and the header packets hold exactly
  // those sizes, so a header of another size is ignored and the cache kept.
  void onHeadStreamReady(int station, int channel, bool video, const uint8_t* data, int size);
  // Video: cut into fragments and queued. Audio: sent at once in one packet.
  FrameResult onDataStreamReady(int station, int channel, bool video, uint32_t frameNumber,
                                bool key, const uint8_t* data, int size);
  // The station's frame-drop log line.
  void onFrameDrop(int station, int channel);
  // Discards everything queued for the station (program start, ServerDown).
  void setUpRings(int station);
  // Timer 3: sends from every ring, more the larger its backlog. Rings with
  // nothing ready are not visited: for them the tick's sends find nothing.
  void drainTick();
  // True while any ring holds a packet not yet sent: only then has the drain
  // tick work to do.
  bool hasQueued() const { return queued_ != 0; }

  // LoginHeaderSender; called with the client-table lock held.
  bool sendVideoHeaderToSlot(int station, int channel, const ClientSlot& slot) override;
  bool sendAudioHeaderToSlot(int station, int channel, const ClientSlot& slot) override;

  const PacketRing& ring(int station, int channel) const { return rings_[index(station, channel)]; }

  // Before the first event: where the packets sent to clients are counted.
  void setStats(RelayStats* stats) { stats_ = stats; }

 private:
  struct HeaderCache {
    uint8_t video[link::kVideoHeaderSize] = {};
    bool videoPresent = false;
    uint8_t audio[link::kAudioHeaderSize] = {};
    bool audioPresent = false;
  };

  static int index(int station, int channel) { return station * kChannels + channel; }
  // Caller holds the table lock.
  void sendVideoHeader(int station, int channel, const ClientRoute& to);
  void sendAudioHeader(int station, int channel, const ClientRoute& to);
  void storeFragment(int station, int channel, const link::DataPacketFields& fields,
                     const uint8_t* payload, int size);
  // Sends the oldest packet `times` times over: the packets from the read
  // index on, as many as are ready up to `times`, each to every logged-in
  // client of the channel.
  void sendOldest(int station, int channel, int times = 1);

  ClientTable& table_;
  PacketSender& sender_;
  const SettingsTable& settings_;
  EventLog& log_;
  RelayStats* stats_ = nullptr;
  // Guarded by the client-table lock: a login reads them on the listener thread.
  HeaderCache headers_[kStations][kChannels];
  // Window thread only. Reserved once (16 MiB of entries), never per packet.
  std::unique_ptr<PacketRing[]> rings_;
  // Window thread only: bit index(s, c) is set while that ring holds a ready
  // packet, so that a tick visits the busy rings alone, in the sweep's order.
  uint64_t queued_ = 0;
  static_assert(kStations * kChannels <= 64, "one bit a ring");
  // Window thread only: each audio packet is built here just before it is sent.
  uint8_t audioPacket_[link::kMaxDatagram];
};

}  // namespace stationhub::relay
