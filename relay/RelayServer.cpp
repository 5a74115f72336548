#include "relay/RelayServer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "link/UdpEndpoint.h"
#include "platform/MessageBox.h"
#include "relay/StationSettingsEdit.h"

namespace stationhub::relay {

RelayServer::RelayServer(platform::EventLoop& loop, RelayOptions options, LocalClock clock)
    : loop_(loop),
      options_(std::move(options)),
      log_(options_.logPath, std::move(clock)),
      sender_(relayEndpoint_),
      fanOut_(std::make_unique<StreamFanOut>(table_, sender_, settings_, log_)),
      listener_(relayEndpoint_, table_, peers_, *fanOut_, log_),
      uplinks_(peers_, stations_),
      supervisor_(stations_, settings_, log_, quit_, options_.timing) {
  table_.setStats(&stats_);
  peers_.setStats(&stats_);
  fanOut_->setStats(&stats_);
  uplinks_.setStats(&stats_);
  uplinks_.setLog(&log_);
  supervisor_.setStats(&stats_);
  listener_.setStats(&stats_);
  // The listener's thread may outlive exit()'s wait for it, and the window
  // goes at exit: the post is made under a lock that exit() takes too.
  listener_.setOnLoginQueued([this] {
    std::lock_guard lock(loginPostLock_);
    if (loginPostWindow_ != nullptr) loginPostWindow_->post(kLoginQueuedMessage);
  });
}

RelayServer::~RelayServer() {
  if (started_ && !exited_) {
    if (supervisor_.isRunning()) supervisor_.stop();
    exit();
  }
}

void RelayServer::attachStation(int station, StationControl* control) {
  stations_.attach(station, control);
}

const char* RelayServer::bindHost() const {
  return options_.bindAddress.empty() ? nullptr : options_.bindAddress.c_str();
}

bool RelayServer::start(bool pressRun) {
  window_ = loop_.createWindow(*this);
  {
    std::lock_guard lock(loginPostLock_);
    loginPostWindow_ = window_.get();
  }
  log_.write("+Program Execute!!");

  // A port that cannot be bound is named with the reason on standard error and
  // in the log, so that an operator or a service manager sees which one and why.
  auto bindFailed = [&](int port) {
    const int error = errno;
    const char* reason = error != 0 ? std::strerror(error) : "cannot resolve the bind address";
    std::fprintf(stderr, "stationhub: cannot bind UDP port %d: %s\n", port, reason);
    log_.writef("+Cannot bind UDP port %d: %s", port, reason);
    platform::showMessageBox("Failed to create socket.");
  };
  errno = 0;
  const bool created =
      relayEndpoint_.CreateBound(options_.relayPort, link::UdpEndpoint::kDatagram, bindHost());
  if (!created) {
    bindFailed(options_.relayPort);
    return false;
  }
  for (int i = 0; i < link::kStations; ++i) {
    errno = 0;
    if (!uplinks_.create(i, options_.uplinkBasePort, bindHost())) {
      bindFailed(options_.uplinkBasePort + i);
      relayEndpoint_.Close();
      uplinks_.close();
      return false;
    }
    fanOut_->setUpRings(i);
  }

  // Before any worker thread exists, so no lock is contended.
  for (int s = 0; s < kLinkedStations; ++s) {
    stations_.with(s, [&](StationControl& c) {
      c.setAvLocalPort(options_.localPortBase + 2 * s);
      c.setLocalPort(options_.localPortBase + 2 * s + 1);
    });
  }

  SettingsRecords records;
  const SettingsReadReport report = loadSettingsFile(options_.configPath, records);
  settings_.setAll(records);
  settingsRefused_ = report.source == SettingsReadReport::Source::kRefused;
  savedSettings_ = records;
  settingsFileStale_ = report.source == SettingsReadReport::Source::kMissing || report.damaged();
  // A damaged or refused settings file is told in the event log, line by line,
  // and on standard error; the operator finds the old file beside the new one.
  for (const std::string& finding : report.findings) {
    log_.write("+" + finding);
    std::fprintf(stderr, "stationhub: %s\n", finding.c_str());
  }

  if (!anyStationUsed(records)) {
    // A service set up from the package starts like this: say once how to go
    // on, on standard error (the service's journal); the event log keeps to
    // the relay's own lines.
    const std::string hint =
        "No station is used: add one in the window or with \"stationhub "
        "config --config " +
        options_.configPath +
        " set 0 address=ADDRESS used=1 channels=0,1\", then restart "
        "the relay";
    std::fprintf(stderr, "stationhub: %s\n", hint.c_str());
  }

  checkStreamReceiveBuffer();

  supervisor_.clearFlags();
  quit_.store(false);
  supervisor_.startPoller();
  if (!listener_.start() || !uplinks_.start()) {
    // A receive thread's stop event could not be made: no descriptor is left,
    // which the program meets like a socket that cannot be created.
    quit_.store(true);
    supervisor_.wakeAfterQuit();
    listener_.stop();
    uplinks_.stop();
    const std::chrono::hours forever(24);
    supervisor_.joinPoller(forever);
    listener_.join(forever);
    uplinks_.join(forever);
    std::fputs("stationhub: cannot start the receive threads\n", stderr);
    log_.write("+Cannot start the receive threads");
    platform::showMessageBox("Failed to create socket.");
    relayEndpoint_.Close();
    uplinks_.close();
    return false;
  }

  startDrainTimer();
  window_->setTimer(kLampTimer, std::chrono::milliseconds(300));
  window_->setTimer(kExpiryTimer, std::chrono::milliseconds(2000));
  started_ = true;
  if (pressRun) run();
  return true;
}

void RelayServer::run() {
  if (supervisor_.isRunning()) return;
  // A settings file that cannot be written now is said here and tried again
  // at the next RUN and at exit, where it is said loudly.
  std::string error;
  if (!settingsRefused_ && !saveSettings(error)) {
    log_.write("+" + error);
    std::fprintf(stderr, "stationhub: %s\n", error.c_str());
  }
  supervisor_.run();
}

bool RelayServer::saveSettings(std::string& error) {
  if (settingsRefused_) {
    error = "Settings file " + options_.configPath +
            ": not read at start, so not written; the settings of this run are not kept";
    return false;
  }
  // A relay whose settings did not change leaves the file alone: it may have
  // been set since the start ("stationhub config set"), to be read at the next.
  // A file removed meanwhile is made again.
  const SettingsRecords current = settings_.all();
  const bool fileGone = ::access(options_.configPath.c_str(), F_OK) != 0 && errno == ENOENT;
  if (!settingsFileStale_ && !fileGone && current == savedSettings_) return true;
  if (!writeSettingsFile(options_.configPath, current, &error)) return false;
  savedSettings_ = current;
  settingsFileStale_ = false;
  return true;
}

bool RelayServer::addStreamTap(StationEvents* tap) {
  if (!tap || tapCount_ == kMaxStreamTaps) return false;
  taps_[tapCount_++] = tap;
  return true;
}

void RelayServer::removeStreamTap(StationEvents* tap) {
  auto end = taps_.begin() + tapCount_;
  auto kept = std::remove(taps_.begin(), end, tap);
  std::fill(kept, end, nullptr);
  tapCount_ = static_cast<int>(kept - taps_.begin());
}

void RelayServer::stop() {
  if (!supervisor_.isRunning()) return;
  supervisor_.stop();
  for (int t = 0; t < tapCount_; ++t)
    for (int s = 0; s < kLinkedStations; ++s) taps_[t]->onServerDown(s);
}

void RelayServer::exit() {
  if (!started_ || exited_) return;
  exited_ = true;
  quit_.store(true);
  // The poller, the listener and the uplink receivers wake from their waits at once.
  supervisor_.wakeAfterQuit();
  listener_.stop();
  uplinks_.stop();
  const std::chrono::milliseconds wait(1000);
  supervisor_.joinPoller(wait);
  listener_.join(wait);
  uplinks_.join(wait);
  drainTimerOn_ = false;
  loginTimerOn_ = false;
  if (window_) {
    window_->killTimer(kLoginTimer);
    window_->killTimer(kDrainTimer);
    window_->killTimer(kLampTimer);
    window_->killTimer(kExpiryTimer);
  }
  // The window is gone: settings saved if changed, ports closed, last log line. A settings
  // file that cannot be written is said in a message box, like the log's own
  // failure, so the operator learns that the changes of this run are lost.
  // A file that could not be read at start is never written: it may hold
  // settings this run never saw (a file the relay may not read, say). The
  // changes of this run are then lost, which the operator is told as loudly
  // as a write that failed.
  std::string error;
  if (!saveSettings(error)) {
    log_.write("+" + error);
    std::fprintf(stderr, "stationhub: %s\n", error.c_str());
    platform::showMessageBox("Can NOT write settings file");
  }
  relayEndpoint_.Close();
  uplinks_.close();
  log_.write("+Program Exit!!");
  {
    std::lock_guard lock(loginPostLock_);
    loginPostWindow_ = nullptr;
  }
  window_.reset();
}

// The kernel caps a socket's receive buffer at net.core.rmem_max (208 KiB on
// Debian's defaults) unless the process may pass the cap; the stations' stream
// sockets then hold a fifth of the burst they are sized for, and a busy window
// thread loses frames sooner. A socket made like theirs shows what they get;
// a smaller buffer is said once, with how to raise it.
void RelayServer::checkStreamReceiveBuffer() {
  link::UdpEndpoint probe;
  if (!probe.Create(0, link::UdpEndpoint::kDatagram)) return;
  const int wanted = options_.streamReceiveBuffer;
  const int granted = link::grantReceiveBuffer(probe.handle(), wanted);
  probe.Close();
  if (granted < 0 || granted >= wanted) return;
  char line[400];
  std::snprintf(line, sizeof(line),
                "Stream receive buffers get %d bytes, not the %d asked for: the system caps "
                "them (net.core.rmem_max). Raise the cap, as the package's "
                "/usr/lib/sysctl.d/60-stationhub.conf does: sysctl -w net.core.rmem_max=%d",
                granted, wanted, 2 * wanted);
  log_.write(std::string("+") + line);
  std::fprintf(stderr, "stationhub: %s\n", line);
}

void RelayServer::joinWorkers() {
  const std::chrono::hours forever(24);
  supervisor_.joinPoller(forever);
  if (!supervisor_.isRunning()) supervisor_.joinLinkThread(forever);
  listener_.join(forever);
  uplinks_.join(forever);
}

void RelayServer::onWindowTimer(int timerId) {
  switch (timerId) {
    case kDrainTimer:
      fanOut_->drainTick();
      if (fanOut_->hasQueued()) {
        drainIdleTicks_ = 0;
      } else if (++drainIdleTicks_ >= kDrainIdleTicks) {
        // Nothing left to send: an idle relay does not wake every 10 ms.
        window_->killTimer(kDrainTimer);
        drainTimerOn_ = false;
      }
      break;
    case kLoginTimer:
      if (!listener_.loginTick()) {
        window_->killTimer(kLoginTimer);
        loginTimerOn_ = false;
      }
      break;
    case kExpiryTimer:
      table_.expiryTick();
      // A flood of requests that stopped gets its summary line now.
      log_.flushSummaries();
      break;
    case kLampTimer:
      if (onLampTick) onLampTick();
      break;
    default:
      break;
  }
}

void RelayServer::onWindowMessage(uint32_t message, uintptr_t, intptr_t) {
  if (message != kLoginQueuedMessage || loginTimerOn_ || !window_ || exited_) return;
  loginTimerOn_ = window_->setTimer(kLoginTimer, listener_.loginPause());
  listener_.startLoginTicks();
}

void RelayServer::onServerDown(int station) {
  fanOut_->setUpRings(station);
  supervisor_.onServerDown(station);
  noteLinkLost(station);
  stats_.serverDown(station);
  snapshots_.resetStation(station);
  for (int t = 0; t < tapCount_; ++t) taps_[t]->onServerDown(station);
}

// A link lost soon after it was made, three times in a row: the server is
// most likely linked by another host too, which the operator is told once.
void RelayServer::noteLinkLost(int station) {
  if (station < 0 || station >= kLinkedStations) return;
  RelayStats::Station& s = stats_.station(station);
  if (static_cast<LinkState>(s.state.load()) != LinkState::kLinked) return;
  const std::chrono::seconds lasted(statsNow() - s.stateSince.load());
  link::TakeoverWatch& watch = takeovers_[static_cast<size_t>(station)];
  if (watch.lost(lasted)) {
    const std::string text =
        "Station " + std::to_string(station) + ": the link to " + settings_.get(station).address +
        " was lost soon after it was made " + std::to_string(watch.quickLossesInARow()) +
        " times in a row: another host may be linking this video server (a server serves one "
        "host at a time)";
    log_.write("+" + text);
    std::fprintf(stderr, "stationhub: %s\n", text.c_str());
  }
  s.takeoverSuspected.store(watch.suspected());
}

void RelayServer::onFrameDrop(int station, int channel) {
  fanOut_->onFrameDrop(station, channel);
  stats_.frameDrop(station, channel);
  snapshots_.frameLost(station, channel);
  for (int t = 0; t < tapCount_; ++t) taps_[t]->onFrameDrop(station, channel);
}

void RelayServer::onHeadStreamReady(int station, int channel, bool video, const uint8_t* data,
                                    int size) {
  fanOut_->onHeadStreamReady(station, channel, video, data, size);
  if (video) snapshots_.putHeader(station, channel, data, size);
  for (int t = 0; t < tapCount_; ++t)
    taps_[t]->onHeadStreamReady(station, channel, video, data, size);
}

void RelayServer::onDataStreamReady(int station, int channel, bool video, uint32_t frameNumber,
                                    bool key, const uint8_t* data, int size) {
  fanOut_->onDataStreamReady(station, channel, video, frameNumber, key, data, size);
  stats_.frame(station, channel, video, key, size);
  if (video) snapshots_.putFrame(station, channel, key, data, size);
  for (int t = 0; t < tapCount_; ++t)
    taps_[t]->onDataStreamReady(station, channel, video, frameNumber, key, data, size);
  if (!video || !fanOut_->hasQueued()) return;
  // The event arrives on the window thread, the timer's own, so the timer can
  // be started here; the first tick then comes 10 ms after the frame. A
  // running timer counts its second of grace from this frame on.
  if (drainTimerOn_) {
    drainIdleTicks_ = 0;
  } else {
    startDrainTimer();
  }
}

void RelayServer::onMotionDetected(int station, int channel) {
  for (int t = 0; t < tapCount_; ++t) taps_[t]->onMotionDetected(station, channel);
}

void RelayServer::startDrainTimer() {
  if (!window_ || exited_) return;
  drainIdleTicks_ = 0;
  drainTimerOn_ = window_->setTimer(kDrainTimer, std::chrono::milliseconds(10));
}

}  // namespace stationhub::relay
