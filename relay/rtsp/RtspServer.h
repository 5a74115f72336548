#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "relay/RelayStats.h"
#include "relay/StationControl.h"
#include "relay/StationSettings.h"

namespace stationhub::relay::rtsp {

inline constexpr int kDefaultRtspPort = 8554;
inline constexpr const char* kDefaultRtspHost = "127.0.0.1";

// --rtsp's value: "PORT" (on loopback), "HOST:PORT" or "[IPv6]:PORT". Port 0
// lets the system choose (the URL printed at start names it). False for
// anything else.
bool parseRtspAddress(std::string_view text, std::string& host, int& port);

// Whether an address the server is bound to reaches beyond this machine.
bool beyondLoopback(const std::string& host);

struct RtspOptions {
  std::string host = kDefaultRtspHost;
  int port = kDefaultRtspPort;
  // Digest access control when user is set.
  std::string user;
  std::string password;
  // A session that hears nothing from its player (RTCP, keep-alives) for
  // this long is ended.
  int sessionTimeoutSeconds = 20;
};

// The relay's RTSP side: rtsp://HOST:PORT/S/C for station S and channel C,
// served by GStreamer's RTSP server on threads of its own, never on the
// window thread.
//
// The window thread hands each stream event to the channel's FrameQueue
// (copied into memory allocated once, nothing waited for) and wakes the feed
// thread, which turns the frames into GStreamer buffers once for all of the
// channel's sessions: the MPEG-4 frames as they came (payload MP4V-ES, its
// config from the key frame's VOL header), the IMA ADPCM sound decoded to
// G.711 mu-law at its own rate (payload PCMU). Timestamps follow the frame
// rate and the sample count, each re-anchored to the clock only when the
// stream strays from it by more than a quarter of a second.
//
// Each session has a pipeline of its own (appsrc to payloader), so that it
// starts at once from the frames since the channel's last key frame, which
// the feed thread keeps as references to the buffers it already made. A
// session whose player does not keep up is skipped to the next key frame
// rather than held; nothing of it reaches the relay's own clients.
class RtspServer : public StationEvents {
 public:
  // Sessions a channel serves at once; more are answered 503.
  static constexpr int kMaxSessionsPerChannel = 24;

  RtspServer(const SettingsTable& settings, RelayStats& stats);
  ~RtspServer() override;
  RtspServer(const RtspServer&) = delete;
  RtspServer& operator=(const RtspServer&) = delete;

  // Binds; false with the reason in `error`. Connections wait in the
  // system's queue until run().
  bool start(const RtspOptions& options, std::string& error);
  // Starts serving (the relay has read its settings) and feeding.
  void run();
  // Ends every session and waits for the threads; also done by the destructor.
  void stop();
  int port() const;
  // "rtsp://HOST:PORT" as players reach it.
  std::string urlBase() const;
  // Sessions open on a channel now.
  int sessions(int station, int channel) const;

  // StationEvents, on the window thread: each returns at once.
  void onServerDown(int station) override;
  void onFrameDrop(int station, int channel) override;
  void onHeadStreamReady(int station, int channel, bool video, const uint8_t* data,
                         int size) override;
  void onDataStreamReady(int station, int channel, bool video, uint32_t frameNumber, bool key,
                         const uint8_t* data, int size) override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace stationhub::relay::rtsp
