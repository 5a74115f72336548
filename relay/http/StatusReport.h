#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "relay/RelayStats.h"

namespace stationhub::relay::http {

// One second of a channel's history.
struct HistorySample {
  uint32_t frames = 0;
  uint32_t drops = 0;
  uint64_t bits = 0;
};

struct ChannelStatus {
  int channel = 0;
  bool enabled = false;
  int width = 0;  // from the channel's video header; 0 before the first
  int height = 0;
  bool hasPicture = false;  // a key frame is held: a snapshot can be decoded
  uint64_t frames = 0;
  uint64_t keyFrames = 0;
  uint64_t frameDrops = 0;
  uint64_t videoBytes = 0;
  uint64_t audioFrames = 0;
  uint64_t packetsSent = 0;
  int clients = 0;
  uint64_t logins = 0;
  uint64_t loginsRefused = 0;
  uint64_t logouts = 0;
  uint64_t expiries = 0;
  uint64_t loginsIgnored = 0;  // over their source's bound
  // The RTSP side: the channel's URL (empty without --rtsp), its sessions and
  // the stream bytes handed to them.
  std::string rtspUrl;
  int rtspSessions = 0;
  uint64_t rtspBytes = 0;
  // The last whole second.
  uint32_t framesPerSecond = 0;
  uint64_t bitsPerSecond = 0;
  // Oldest first, one a second, at most StatusHistory::kSeconds.
  std::vector<HistorySample> history;
  // The live pages: whether they are served, the viewers watching the
  // channel and its running H.264 encoders (0 or 1).
  bool live = false;
  int liveViewers = 0;
  int liveEncoders = 0;
};

struct UplinkStatus {
  int64_t lastAudioOut = 0;  // 0: never
  std::string from;          // "ADDRESS:PORT" of the last audio-out request; never the token
  uint64_t audioOutRequests = 0;
  uint64_t accepted = 0;
  uint64_t refused = 0;
  uint64_t limited = 0;  // from the registered sender, over the station's bound
};

struct StationStatus {
  int station = 0;
  std::string address;
  LinkState state = LinkState::kNotReady;
  int64_t since = 0;
  uint64_t links = 0;
  uint64_t relinks = 0;
  uint64_t serverDowns = 0;
  // Links lost soon after they were made, in a row: another host may link
  // the server. Cleared by a link that lasts.
  bool takeoverSuspected = false;
  uint64_t bitsPerSecond = 0;  // all channels, the last whole second
  UplinkStatus uplink;
  std::vector<ChannelStatus> channels;  // all four, enabled or not
};

// What the status page, the JSON and the metrics show: the used stations.
struct StatusReport {
  int64_t now = 0;
  int64_t started = 0;
  std::string version;
  std::vector<StationStatus> stations;
  bool live = false;  // the live pages are served
};

}  // namespace stationhub::relay::http
