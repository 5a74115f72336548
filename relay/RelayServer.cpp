#include "relay/RelayServer.h"

#include <sys/socket.h>

#include "platform/MessageBox.h"

namespace stationhub::relay {

RelayServer::RelayServer(platform::EventLoop& loop, RelayOptions options, LocalClock clock)
    : loop_(loop),
      options_(std::move(options)),
      log_(options_.logPath, std::move(clock)),
      sender_(relayEndpoint_),
      fanOut_(std::make_unique<StreamFanOut>(table_, sender_, settings_, log_)),
      listener_(relayEndpoint_, table_, peers_, *fanOut_, log_, quit_),
      uplinks_(peers_, stations_, quit_),
      supervisor_(stations_, settings_, log_, quit_, options_.timing) {
  table_.setStats(&stats_);
  peers_.setStats(&stats_);
  fanOut_->setStats(&stats_);
  uplinks_.setStats(&stats_);
  supervisor_.setStats(&stats_);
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
  log_.write("+Program Execute!!");

  const bool created =
      relayEndpoint_.CreateBound(options_.relayPort, link::UdpEndpoint::kDatagram, bindHost());
  if (!created) {
    platform::showMessageBox("Failed to create socket.");
    return false;
  }
  for (int i = 0; i < link::kStations; ++i) {
    if (!uplinks_.create(i, options_.uplinkBasePort, bindHost())) {
      platform::showMessageBox("Failed to create socket.");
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
  ReadSettingsFile(options_.configPath, records);
  settings_.setAll(records);

  supervisor_.clearFlags();
  quit_.store(false);
  supervisor_.startPoller();
  listener_.start();
  uplinks_.start();

  window_->setTimer(kDrainTimer, std::chrono::milliseconds(10));
  window_->setTimer(kLampTimer, std::chrono::milliseconds(300));
  window_->setTimer(kExpiryTimer, std::chrono::milliseconds(2000));
  started_ = true;
  if (pressRun) run();
  return true;
}

void RelayServer::run() {
  if (!supervisor_.isRunning()) supervisor_.run();
}

void RelayServer::stop() {
  if (supervisor_.isRunning()) supervisor_.stop();
}

void RelayServer::exit() {
  if (!started_ || exited_) return;
  exited_ = true;
  quit_.store(true);
  // Wake the listener and the uplink receivers from their waits at once
  // rather than after up to half a second: a shut-down socket reads as ready.
  ::shutdown(relayEndpoint_.handle(), SHUT_RD);
  uplinks_.wake();
  const std::chrono::milliseconds wait(1000);
  supervisor_.joinPoller(wait);
  listener_.join(wait);
  uplinks_.join(wait);
  if (window_) {
    window_->killTimer(kDrainTimer);
    window_->killTimer(kLampTimer);
    window_->killTimer(kExpiryTimer);
  }
  // The window is gone: settings saved, ports closed, last log line. A settings
  // file that cannot be written is said in a message box, like the log's own
  // failure, so the operator learns that the changes of this run are lost.
  if (!WriteSettingsFile(options_.configPath, settings_.all()))
    platform::showMessageBox("Can NOT write settings file");
  relayEndpoint_.Close();
  uplinks_.close();
  log_.write("+Program Exit!!");
  window_.reset();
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
      break;
    case kExpiryTimer:
      table_.expiryTick();
      break;
    case kLampTimer:
      if (onLampTick) onLampTick();
      break;
    default:
      break;
  }
}

void RelayServer::onServerDown(int station) {
  fanOut_->setUpRings(station);
  supervisor_.onServerDown(station);
  stats_.serverDown(station);
  snapshots_.resetStation(station);
}

void RelayServer::onFrameDrop(int station, int channel) {
  fanOut_->onFrameDrop(station, channel);
  stats_.frameDrop(station, channel);
  snapshots_.frameLost(station, channel);
}

void RelayServer::onHeadStreamReady(int station, int channel, bool video, const uint8_t* data,
                                    int size) {
  fanOut_->onHeadStreamReady(station, channel, video, data, size);
  if (video) snapshots_.putHeader(station, channel, data, size);
}

void RelayServer::onDataStreamReady(int station, int channel, bool video, uint32_t frameNumber,
                                    bool key, const uint8_t* data, int size) {
  fanOut_->onDataStreamReady(station, channel, video, frameNumber, key, data, size);
  stats_.frame(station, channel, video, key, size);
  if (video) snapshots_.putFrame(station, channel, key, data, size);
}

}  // namespace stationhub::relay
