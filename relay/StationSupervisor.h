#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "platform/WorkerThread.h"
#include "relay/EventLog.h"
#include "relay/RelayStats.h"
#include "relay/StationControl.h"
#include "relay/StationSettings.h"

namespace stationhub::relay {

// Pauses of the worker loops; tests shorten them.
struct SupervisionTiming {
  // The readiness poller pauses ten of these between passes (1 s); a pass
  // with nothing to do is left out, its place on that grid kept.
  std::chrono::milliseconds pollerStep{100};
  // The link thread pauses ten of these between passes (2 s), likewise.
  std::chrono::milliseconds linkStep{200};
  // STOP waits this long for the link thread to end.
  std::chrono::milliseconds stopWait{5000};
};

// What the operator's Test or Reboot of a station came to: whether the video
// server answered as asked (ready; linked and reset), and the message to show.
// Callers decide on `ok`, never on the text.
struct StationCommandResult {
  bool ok = false;
  std::string text;  // the message box's text
  // On failure, what did not answer and what to check, for standard error;
  // empty on success.
  std::string detail;
};

// Keeps the stations' link controls configured, learns when their video
// servers are ready, links ready stations while running and unlinks them at
// STOP. Every call into a control goes through the StationBank under the
// station's lock.
class StationSupervisor {
 public:
  StationSupervisor(StationBank& stations, SettingsTable& settings, EventLog& log,
                    const std::atomic<bool>& quit, SupervisionTiming timing = {});
  ~StationSupervisor();

  // Writes the station's settings into its control; the caller holds the
  // station's lock (inside StationBank::with).
  void configurationPush(int station, StationControl& control);

  void startPoller();
  bool joinPoller(std::chrono::milliseconds timeout);
  // Ends the poller's pause at once after the quit flag has been set (Exit);
  // without it the poller still sees the flag when its pause ends.
  void wakeAfterQuit() { wakePauses(); }

  // RUN: sets the running flag, starts the link thread, logs. Never blocks: a
  // link thread that outlived STOP's wait (still inside a slow call) ends its
  // run when the call returns and then starts the new one itself.
  void run();
  // STOP: clears the running flag, waits up to 5 s for the link thread, logs.
  void stop();
  bool isRunning() const { return running_.load(); }
  // Waits up to `timeout` for a link thread told to stop.
  bool joinLinkThread(std::chrono::milliseconds timeout) { return linker_.joinFor(timeout); }

  // ServerDown of a station: clears its linked flag and logs. (The caller
  // resets the station's packet rings first.)
  void onServerDown(int station);

  // The operator's commands: "Vidara (IP:...) is Ready!" or "is NOT Ready!";
  // "Reboot OK!!" or "Reboot FAILED!!".
  StationCommandResult test(int station);
  StationCommandResult reboot(int station);

  // Before the poller starts: where links are counted.
  void setStats(RelayStats* stats) { stats_ = stats; }

  bool ready(int station) const { return ready_[station].load(); }
  bool linked(int station) const { return linked_[station].load(); }
  void clearFlags();

 private:
  void pollerLoop();
  void linkLoop();
  // The pause between two passes of a worker loop: `pause` long, ending early
  // when `stop` says so. A pass that would find nothing to do (`work` false)
  // is left out without waking the thread: it then waits for a change that
  // makes work (woken through wakePauses()) and runs its next pass at the
  // next point of its one-pause grid, where the skipped passes would have
  // run; so the probes and links go out when they always would.
  template <typename Stop, typename Work>
  void pauseUntilWork(std::chrono::milliseconds pause, Stop stop, Work work);
  // Whether a pass would do anything: for the poller, a used station that is
  // not linked (to probe) or a ready flag of a station not in use (to clear);
  // for the link thread, a used, ready station that is not linked.
  bool pollerHasWork() const;
  bool linkerHasWork() const;
  // Wakes both worker loops from their pauses so that they look at their
  // flags now; called after every change of a flag or setting they wait on.
  void wakePauses();

  StationBank& stations_;
  SettingsTable& settings_;
  EventLog& log_;
  const std::atomic<bool>& quit_;
  const SupervisionTiming timing_;
  RelayStats* stats_ = nullptr;
  // Atomic: written by the poller, the link thread and ServerDown, read by all.
  std::array<std::atomic<bool>, link::kStations> ready_;
  std::array<std::atomic<bool>, link::kStations> linked_;
  std::atomic<bool> running_{false};
  // Counts RUNs, so that a link thread still in an earlier run ends it.
  std::atomic<uint64_t> runNumber_{0};
  // Guarded by linkerMutex_: whether the link thread is in a run or about to
  // start one. It clears the flag, under the lock, only on its way out, so a
  // RUN either hands its run to the thread or starts a new thread, never both.
  std::mutex linkerMutex_;
  bool linkerActive_ = false;
  // The worker loops pause on this; a change of the running or quit flag, of
  // a ready or linked flag or of the settings is followed by wakePauses().
  std::mutex pauseMutex_;
  std::condition_variable pauseWake_;
  platform::WorkerThread poller_;
  platform::WorkerThread linker_;
};

}  // namespace stationhub::relay
