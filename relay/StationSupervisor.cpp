#include "relay/StationSupervisor.h"

#include <cstdio>
#include <cstring>

namespace stationhub::relay {

namespace {
constexpr int32_t kLinkModeNtscCif = 0;
constexpr int32_t kLinkModePalFull = 3;
}  // namespace

StationSupervisor::StationSupervisor(StationBank& stations, SettingsTable& settings, EventLog& log,
                                     const std::atomic<bool>& quit, SupervisionTiming timing)
    : stations_(stations), settings_(settings), log_(log), quit_(quit), timing_(timing) {
  clearFlags();
  // A station taken into use (or out of it) may give an idle loop work.
  settings_.setChangeHook([this] { wakePauses(); });
}

StationSupervisor::~StationSupervisor() {
  settings_.setChangeHook({});
  running_.store(false);
  wakePauses();
  linker_.joinFor(std::chrono::milliseconds(5000));
}

void StationSupervisor::clearFlags() {
  for (auto& f : ready_) f.store(false);
  for (auto& f : linked_) f.store(false);
  wakePauses();
}

void StationSupervisor::configurationPush(int station, StationControl& control) {
  const StationSettings s = settings_.get(station);
  // The settings store 0 for NTSC and 1 for PAL; the link's Video_Mode is a
  // four-valued code (0 NTSC CIF, 1 NTSC full, 2 PAL CIF, 3 PAL full). Passing
  // 1 unchanged would make a PAL station send NTSC pictures, so NTSC keeps 0
  // and any other stored value (PAL, as the pacing reads it too) becomes 3,
  // PAL full, which the link itself turns into PAL CIF when more than one
  // channel is enabled, as it does for NTSC full.
  control.setVideoMode(s.videoMode == 0 ? kLinkModeNtscCif : kLinkModePalFull);
  for (int ch = 0; ch < 4; ++ch) {
    control.setVideoEnable(ch, s.channelEnable[ch] != 0);
    control.setAudioEnable(ch, s.channelEnable[ch] != 0);
  }
  control.setIpAddress(s.address);
  control.setVideoFrameRate(s.frameRatePosition);
  control.setVideoQuantization(s.quantizationPosition + 2);
  control.setVideoIpInterval(s.iFramePosition + 2);
  control.setMdSense(63);
}

template <typename Stop, typename Work>
void StationSupervisor::pauseUntilWork(std::chrono::milliseconds pause, Stop stop, Work work) {
  // One wait for the whole pause rather than a sleep per step: the loop ends
  // the pause as early as before (the flag's writer wakes it through
  // wakePauses()), without waking every step to look at the flag. And a pass
  // with nothing to do (every used station linked, say) is not woken for at
  // all: the thread sleeps until a change brings work, then waits for the
  // grid point where the pass would have come.
  using Clock = std::chrono::steady_clock;
  std::unique_lock lock(pauseMutex_);
  auto next = Clock::now() + pause;
  for (;;) {
    if (pauseWake_.wait_until(lock, next, stop)) return;
    if (work()) return;
    pauseWake_.wait(lock, [&] { return stop() || work(); });
    if (stop()) return;
    const auto now = Clock::now();
    if (pause.count() <= 0)
      next = now;
    else if (next <= now)
      next += ((now - next) / pause + 1) * pause;
  }
}

bool StationSupervisor::pollerHasWork() const {
  for (int s = 0; s < link::kStations; ++s) {
    const bool used = s < kLinkedStations && settings_.get(s).used != 0;
    if (used ? !linked_[s].load() : ready_[s].load()) return true;
  }
  return false;
}

bool StationSupervisor::linkerHasWork() const {
  for (int s = 0; s < kLinkedStations; ++s)
    if (!linked_[s].load() && ready_[s].load() && settings_.get(s).used != 0) return true;
  return false;
}

void StationSupervisor::wakePauses() {
  // The flag is stored before this; taking the lock orders the store before a
  // waiter's look at its flag, so a loop about to pause cannot miss the wake.
  { std::lock_guard lock(pauseMutex_); }
  pauseWake_.notify_all();
}

void StationSupervisor::startPoller() {
  poller_.start([this] { pollerLoop(); });
}

bool StationSupervisor::joinPoller(std::chrono::milliseconds timeout) {
  return poller_.joinFor(timeout);
}

void StationSupervisor::pollerLoop() {
  for (int s = 0; s < kLinkedStations; ++s)
    stations_.with(s, [&](StationControl& c) { configurationPush(s, c); });
  while (!quit_.load()) {
    bool foundReady = false;
    for (int s = 0; s < kLinkedStations; ++s) {
      if (quit_.load()) break;
      if (settings_.get(s).used == 0 || linked_[s].load()) continue;
      stations_.with(s, [&](StationControl& c) { ready_[s].store(c.serverReady()); });
      foundReady = foundReady || ready_[s].load();
    }
    for (int s = 0; s < link::kStations; ++s)
      if (s >= kLinkedStations || settings_.get(s).used == 0) ready_[s].store(false);
    // A ready station is work for a link thread that may be idle.
    if (foundReady) wakePauses();
    pauseUntilWork(
        timing_.pollerStep * 10, [this] { return quit_.load(); },
        [this] { return pollerHasWork(); });
  }
}

void StationSupervisor::run() {
  // RUN never waits for a link thread that outlived STOP's wait (still inside
  // a call: a VS_Link to a silent server takes up to 2.5 s): that thread ends
  // its run once the call returns (unlinking every station, as STOP asks)
  // and then goes on with this one, pushing the settings afresh.
  {
    std::lock_guard lock(linkerMutex_);
    runNumber_.fetch_add(1);
    running_.store(true);
    if (!linkerActive_) {
      linker_.join();  // ended, or on its way out after clearing the flag
      linkerActive_ = true;
      linker_.start([this] { linkLoop(); });
    }
  }
  wakePauses();
  log_.write("+-----Start Running!!");
}

void StationSupervisor::stop() {
  running_.store(false);
  wakePauses();
  linker_.joinFor(timing_.stopWait);
  log_.write("+-----Stop Running!!");
}

void StationSupervisor::linkLoop() {
  for (;;) {
    // One run: from RUN to STOP, or to a RUN pressed again while this thread
    // was still finishing a call of the run before.
    const uint64_t run = runNumber_.load();
    const auto inThisRun = [this, run] { return running_.load() && runNumber_.load() == run; };
    for (int s = 0; s < kLinkedStations; ++s)
      stations_.with(s, [&](StationControl& c) { configurationPush(s, c); });
    while (inThisRun()) {
      for (int s = 0; s < kLinkedStations; ++s) {
        if (!inThisRun()) break;
        if (linked_[s].load() || !ready_[s].load() || settings_.get(s).used == 0) continue;
        stations_.with(s, [&](StationControl& c) {
          if (c.vsLink() == 0) {
            linked_[s].store(true);
            log_.writef("+----------Link to Station %d", s);
            if (stats_) stats_->linked(s);
          } else {
            linked_[s].store(false);
          }
        });
      }
      pauseUntilWork(
          timing_.linkStep * 10, [&] { return !inThisRun(); }, [this] { return linkerHasWork(); });
    }
    for (int s = 0; s < kLinkedStations; ++s)
      stations_.with(s, [](StationControl& c) { c.vsUnlink(); });
    for (int s = 0; s < kLinkedStations; ++s) linked_[s].store(false);
    // The unlinked stations are the poller's work again.
    wakePauses();
    std::lock_guard lock(linkerMutex_);
    if (!running_.load()) {
      linkerActive_ = false;
      return;
    }
  }
}

void StationSupervisor::onServerDown(int station) {
  if (station < 0 || station >= kLinkedStations) return;
  linked_[station].store(false);
  // The lost station is the poller's work again.
  wakePauses();
  log_.writef("+----------Station %d: Server Down!!", station);
}

namespace {

// What a failed Test or Reboot means, in terms a person can check.
std::string notAnsweringDetail(int station, const StationSettings& s, const char* request) {
  if (std::strcmp(s.address, "0.0.0.0") == 0 || s.address[0] == '\0')
    return "station " + std::to_string(station) +
           " has no video server address; set one in the window or with \"stationhub config "
           "set " +
           std::to_string(station) + " address=ADDRESS\"";
  return std::string("the video server at ") + s.address + " gave no ready answer to the " +
         request +
         ": it is off or not reachable from this host, the address is wrong, or another host "
         "links it";
}

}  // namespace

StationCommandResult StationSupervisor::test(int station) {
  bool ready = false;
  stations_.with(station, [&](StationControl& c) {
    configurationPush(station, c);
    ready = c.serverReady();
  });
  const StationSettings s = settings_.get(station);
  char text[128];
  std::snprintf(text, sizeof(text),
                ready ? "Vidara (IP:%s) is Ready!" : "Vidara (IP:%s) is NOT Ready!", s.address);
  return {ready, text, ready ? std::string() : notAnsweringDetail(station, s, "readiness probe")};
}

StationCommandResult StationSupervisor::reboot(int station) {
  int32_t result = -1;
  stations_.with(station, [&](StationControl& c) {
    configurationPush(station, c);
    result = c.vsLink();
    if (result == 0) c.resetServer();
  });
  const StationSettings s = settings_.get(station);
  char text[128];
  std::snprintf(text, sizeof(text),
                result == 0 ? "Vidara (IP:%s) Reboot OK!!" : "Vidara (IP:%s) Reboot FAILED!!",
                s.address);
  return {result == 0, text,
          result == 0 ? std::string() : notAnsweringDetail(station, s, "link request")};
}

}  // namespace stationhub::relay
