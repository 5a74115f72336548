#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "link/TakeoverWatch.h"
#include "link/UdpEndpoint.h"
#include "platform/EventLoop.h"
#include "relay/ClientTable.h"
#include "relay/EventLog.h"
#include "relay/RelayStats.h"
#include "relay/RequestListener.h"
#include "relay/SnapshotCache.h"
#include "relay/StationControl.h"
#include "relay/StationSettings.h"
#include "relay/StationSupervisor.h"
#include "relay/StreamFanOut.h"
#include "relay/UplinkReceivers.h"

namespace stationhub::relay {

inline constexpr int kDefaultRelayPort = link::kDefaultRelayPort;
inline constexpr int kDefaultUplinkBasePort = link::kDefaultUplinkPort;
inline constexpr int kDefaultLocalPortBase = 24001;

// Timers of the main window.
inline constexpr int kLampTimer = 1;    // 300 ms
inline constexpr int kExpiryTimer = 2;  // 2000 ms
inline constexpr int kDrainTimer = 3;   // 10 ms
// Carries out the logins the request listener queued (its login pause, 10 ms);
// runs only while logins wait.
inline constexpr int kLoginTimer = 4;
// Posted by the request listener when a login is queued and none waited.
inline constexpr uint32_t kLoginQueuedMessage = 1;
// The drain timer runs only while there is something to drain: it stops once
// every ring has stayed empty for this many ticks (a second) and starts again
// with the next video frame queued. The second of grace keeps a live stream,
// whose rings can empty between frames, on one unbroken 10 ms tick.
inline constexpr int kDrainIdleTicks = 100;

struct RelayOptions {
  std::string configPath;
  std::string logPath;
  // Address the relay and uplink ports are bound to; empty for all local addresses.
  std::string bindAddress;
  // Port 0 lets the system choose (tests); the uplink ports are then chosen one by one.
  int relayPort = kDefaultRelayPort;
  int uplinkBasePort = kDefaultUplinkBasePort;
  // AV_LocalPort of station s is base + 2s, LocalPort base + 2s + 1.
  int localPortBase = kDefaultLocalPortBase;
  // The receive buffer the stations' stream sockets ask for (the device
  // link's 1 MiB); a smaller one granted by the system is said at start.
  int streamReceiveBuffer = 1048576;
  SupervisionTiming timing;
};

// Stationhub without its window: the relay core that the headless program
// and the main window share. It owns the ports, the client table, the event
// log, the fan-out, the worker threads and the window timers, and receives the
// hosted link controls' events (on the window thread).
class RelayServer : public platform::WindowHandler, public StationEvents {
 public:
  RelayServer(platform::EventLoop& loop, RelayOptions options, LocalClock clock = {});
  ~RelayServer() override;
  RelayServer(const RelayServer&) = delete;
  RelayServer& operator=(const RelayServer&) = delete;

  // Before start(): the link control of a station (0 to 3).
  void attachStation(int station, StationControl* control);

  // The start sequence up to and including RUN. Returns false after "Failed to
  // create socket." was shown; the program then ends with exit code 0.
  bool start(bool pressRun = true);
  // RUN and STOP. RUN first saves settings changed since the file was read or
  // last written, so that a crash or a power cut does not lose them.
  void run();
  void stop();
  // Exit: the worker threads are told to quit and waited for (1 s each), the
  // timers stop, the settings file is written when this run changed the
  // settings, the ports are closed and "+Program Exit!!" is logged. Call
  // while stopped.
  void exit();
  // After exit(): waits without a limit for any worker thread still inside a
  // call, so that the hosted controls can be destroyed safely afterwards.
  void joinWorkers();

  // The operator's Test and Reboot for a station; return the outcome and its message.
  StationCommandResult test(int station) { return supervisor_.test(station); }
  StationCommandResult reboot(int station) { return supervisor_.reboot(station); }

  SettingsTable& settings() { return settings_; }
  ClientTable& table() { return table_; }
  UplinkPeers& uplinkPeers() { return peers_; }
  StreamFanOut& fanOut() { return *fanOut_; }
  StationSupervisor& supervisor() { return supervisor_; }
  RequestListener& listener() { return listener_; }
  UplinkReceivers& uplinks() { return uplinks_; }
  EventLog& log() { return log_; }
  StationBank& stations() { return stations_; }
  RelayStats& stats() { return stats_; }
  // Keeps nothing until enabled (before start()), as for a relay that serves no snapshots.
  SnapshotCache& snapshots() { return snapshots_; }
  uint16_t relayPort() const { return relayEndpoint_.localPort(); }
  uint16_t uplinkPort(int k) const { return uplinks_.port(k); }

  // Further receivers of the stations' stream events (the RTSP side, the
  // browser side, the motion events), called on the window thread right
  // after the relay's own work, in the order added; each must return at once.
  // STOP reaches them as a ServerDown of every station. Added before start()
  // and removed after exit(); false when all kMaxStreamTaps are taken.
  static constexpr int kMaxStreamTaps = 4;
  bool addStreamTap(StationEvents* tap);
  void removeStreamTap(StationEvents* tap);

  // Timer 1 work (status lamps), for the window.
  std::function<void()> onLampTick;

  // platform::WindowHandler
  void onWindowMessage(uint32_t message, uintptr_t, intptr_t) override;
  void onWindowTimer(int timerId) override;

  // StationEvents
  void onServerDown(int station) override;
  void onFrameDrop(int station, int channel) override;
  void onHeadStreamReady(int station, int channel, bool video, const uint8_t* data,
                         int size) override;
  void onDataStreamReady(int station, int channel, bool video, uint32_t frameNumber, bool key,
                         const uint8_t* data, int size) override;
  // Only passed on to the taps: nothing of it reaches the clients' packets.
  void onMotionDetected(int station, int channel) override;

 private:
  // ServerDown: feeds the station's take-over watch.
  void noteLinkLost(int station);
  // Says once at start when the system grants the stream sockets less than asked.
  void checkStreamReceiveBuffer();
  const char* bindHost() const;
  void startDrainTimer();

  platform::EventLoop& loop_;
  const RelayOptions options_;
  EventLog log_;
  RelayStats stats_;
  SnapshotCache snapshots_;
  std::atomic<bool> quit_{false};
  link::UdpEndpoint relayEndpoint_;
  EndpointSender sender_;
  SettingsTable settings_;
  ClientTable table_;
  UplinkPeers peers_;
  StationBank stations_;
  std::unique_ptr<StreamFanOut> fanOut_;
  RequestListener listener_;
  UplinkReceivers uplinks_;
  StationSupervisor supervisor_;
  std::unique_ptr<platform::Window> window_;
  std::array<StationEvents*, kMaxStreamTaps> taps_{};
  int tapCount_ = 0;
  bool started_ = false;
  bool exited_ = false;
  // Window thread only: each station's links lost soon after they were made.
  std::array<link::TakeoverWatch, kLinkedStations> takeovers_{};
  // Writes the settings file when the settings differ from the file's (or it
  // is missing or was damaged). Returns false with the reason when it was not
  // written.
  bool saveSettings(std::string& error);

  // Window thread only: the settings file could not be read at start, so it
  // is never written.
  bool settingsRefused_ = false;
  // Window thread only: what the settings file holds as far as this run
  // knows, and whether it must be written even so (missing or damaged).
  SettingsRecords savedSettings_{};
  bool settingsFileStale_ = false;
  // Window thread only: whether timer 3 runs, and its ticks in a row that
  // found every ring empty.
  bool drainTimerOn_ = false;
  int drainIdleTicks_ = 0;
  // Window thread only: whether timer 4 runs.
  bool loginTimerOn_ = false;
  // The window the listener's thread posts to when a login waits; null
  // before start() and after exit().
  std::mutex loginPostLock_;
  platform::Window* loginPostWindow_ = nullptr;
};

}  // namespace stationhub::relay
