#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "link/RelayProtocol.h"
#include "relay/StationControl.h"
#include "relay/StationSettings.h"
#include "relay/StationSupervisor.h"
#include "relay/http/StatusServer.h"
#include "relay/live/LiveEncoder.h"

namespace httplib {
class Server;
}

namespace stationhub::relay::live {

// The relay's live pages: /live/S/C plays a channel with its sound in the
// browser, /live is the wall of all linked channels, /live/S/C/stream.mp4 is
// the stream they play (fragmented MP4 into Media Source Extensions).
//
// Transcoding is on demand: a channel's first viewer starts one encoder
// thread for it (LiveEncoder, at nice 10), every further viewer shares its
// fragments, and it stops kLinger after the last viewer left. The hub is a
// stream tap of the relay: on the window thread each event of a channel with
// a running encoder is copied into the channel's FrameQueue (memory made
// once, nothing waited for) and the encoder thread woken; a channel without
// viewers costs one atomic load per event. The encoder's fragments go into a
// ring per channel that each viewer's HTTP thread reads at its own pace; a
// viewer that falls behind the ring skips to the next key frame, and nothing
// of it reaches the relay's own clients.
class LiveHub : public StationEvents, public http::StatusFigures {
 public:
  // How long an encoder runs on after its last viewer left (a reload or a
  // viewer moving between the page and the wall keeps it).
  static constexpr std::chrono::milliseconds kLinger{3000};
  // Viewers at once in all, so that streams leave HTTP workers for pages.
  static constexpr int kMaxViewers = 32;
  // The encoded stream kept per channel for viewers that lag.
  static constexpr size_t kRingBytes = 4 << 20;
  static constexpr int kRingFragments = 256;

  // `stations` takes the talk: the MP3 frames go to a station as the uplink's
  // datagrams do (StationControl::sendMp3Stream under the station's lock).
  LiveHub(const SettingsTable& settings, const StationSupervisor& supervisor, StationBank& stations,
          LiveSettings encoding = {});
  ~LiveHub() override;
  LiveHub(const LiveHub&) = delete;
  LiveHub& operator=(const LiveHub&) = delete;

  // Adds the live routes; for StatusServer::addRoutes.
  void registerRoutes(httplib::Server& server);
  // Ends the viewers' streams and the encoders; also done by the destructor.
  void stop();

  // Viewers of a channel now, and whether its encoder runs.
  int viewers(int station, int channel) const;
  bool encoding(int station, int channel) const;

  // http::StatusFigures
  void addTo(http::StatusReport& report) override;

  // StationEvents, on the window thread: each returns at once.
  void onServerDown(int station) override;
  void onFrameDrop(int station, int channel) override;
  void onHeadStreamReady(int station, int channel, bool video, const uint8_t* data,
                         int size) override;
  void onDataStreamReady(int station, int channel, bool video, uint32_t frameNumber, bool key,
                         const uint8_t* data, int size) override;

  struct Channel;
  struct Viewer;
  struct Talk;

  // One POST of "Hold to talk": 16-bit mono samples at `rate` from `from`.
  // Encoded to the uplink's MP3 frames and sent to the station. Returns the
  // HTTP status: 204, 400 for a bad rate or body, 404 for an unused station,
  // 409 while another address talks to the station, 503 without LAME.
  int talk(int station, const std::string& from, int rate, const uint8_t* data, size_t size);
  // A talker that sends nothing for this long has let go of the button.
  static constexpr std::chrono::milliseconds kTalkGap{1000};

 private:
  Channel* channel(int station, int channel) const;
  // Window thread: the channel's feed is wanted or on; pushes the headers it
  // holds first when it was only wanted.
  bool feeding(Channel& c);
  void encodeLoop(int station, int channel);
  // A viewer joins or leaves; join starts the encoder when none runs.
  bool join(Channel& c, int station, int channel);
  void leave(Channel& c);

  const SettingsTable& settings_;
  const StationSupervisor& supervisor_;
  StationBank& stations_;
  std::array<std::unique_ptr<Talk>, kLinkedStations> talks_;
  const LiveSettings encoding_;
  std::atomic<bool> quit_{false};
  std::atomic<int> viewers_{0};
  std::array<std::unique_ptr<Channel>, kLinkedStations * link::kChannels> channels_;
};

}  // namespace stationhub::relay::live
