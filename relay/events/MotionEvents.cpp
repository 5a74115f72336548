/*
 * Carries stream events from the relay's callbacks to one writer thread. The on*() callbacks fill
 * records in a TapQueue, and run() hands them in order to an EventRecorder, ticking it every 200
 * ms. start() makes the folder, opens the index, applies the reconciliation plan, and then builds
 * the recorder and the thread; stop() undoes this in reverse. A video frame is held uncommitted in
 * pending_ until the next callback, so a motion alarm right after it can flag it.
 */
#include "relay/events/MotionEvents.h"

#include <chrono>
#include <cstring>
#include <filesystem>

#include "relay/events/Reconcile.h"

namespace stationhub::relay::events {

namespace {
int64_t systemMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}
constexpr auto kTick = std::chrono::milliseconds(200);
}  // namespace

MotionEvents::MotionEvents(EventOptions options, Log log, Clock clock)
    : options_(std::move(options)),
      log_(std::move(log)),
      clock_(clock ? std::move(clock) : Clock(systemMs)),
      queue_(kQueueBytes) {}

MotionEvents::~MotionEvents() {
  stop();
}

bool MotionEvents::start(std::string& error) {
  std::error_code ec;
  std::filesystem::create_directories(options_.dir, ec);
  if (ec) {
    error = "cannot make the events folder " + options_.dir + ": " + ec.message();
    return false;
  }
  std::string setAside;
  if (!index_.open(options_.dir, error, setAside)) {
    error = "cannot open the events index in " + options_.dir + ": " + error;
    return false;
  }
  if (!setAside.empty())
    log_("+Events: the index was damaged; kept as " + setAside + " and rebuilt from the clips");

  // Drops, updates and adoptions are all applied before the recorder reads all(), so retention
  // sees the reconciled rows.
  const ReconcilePlan plan = reconcile(index_.all(), listFolder(options_.dir));
  for (const int64_t id : plan.drop) index_.remove(id);
  for (const EventRow& row : plan.update) index_.update(row);
  for (const EventRow& row : plan.adopt) index_.insert(row);
  for (const std::string& name : plan.ignored)
    log_("+Events: " + name + " in the events folder is not a clip; left alone");
  int cutShort = 0;
  // Each update that marks a clip cut short adds 1 to the count.
  for (const EventRow& row : plan.update) cutShort += row.state == ClipState::kCutShort;
  if (!plan.drop.empty() || cutShort > 0 || !plan.adopt.empty())
    log_("+Events: index reconciled: " + std::to_string(plan.drop.size()) +
         " rows of deleted clips dropped, " + std::to_string(cutShort) + " clips cut short, " +
         std::to_string(plan.adopt.size()) + " clips adopted");

  recorder_ = std::make_unique<EventRecorder>(options_, index_, log_);
  recorder_->loadClosedClips();
  // lastTickMs_ is 0 here, so this first tick applies the budget and age limit to the loaded clips
  // at once.
  recorder_->tick(clock_());
  quit_.store(false);
  thread_ = std::thread([this] { run(); });
  return true;
}

void MotionEvents::stop() {
  if (!thread_.joinable()) return;
  // A held video frame is committed before quitting, so the writer still handles it.
  if (pending_ != nullptr) {
    queue_.commit();
    pending_ = nullptr;
  }
  quit_.store(true);
  queue_.wake();
  thread_.join();
  // closeAll() runs only after join(), so the recorder is never used by two threads at once.
  recorder_->closeAll();
  recorder_.reset();
  index_.close();
}

void MotionEvents::run() {
  auto nextTick = std::chrono::steady_clock::now();
  while (true) {
    const bool quitting = quit_.load();
    // Read before taking the queue: what drain() committed before asking is taken below.
    const uint64_t requested = tickRequests_.load();
    while (const TapRecord* record = queue_.front()) {
      recorder_->handle(*record);
      queue_.pop();
    }
    // A tick runs when it is due, when quitting, or when drain() asked for one that has not been
    // served yet.
    if (std::chrono::steady_clock::now() >= nextTick || quitting ||
        requested > ticksServed_.load()) {
      if (!refusedSaid_ && queue_.refused() > 0) {
        refusedSaid_ = true;
        log_(
            "+Events: the hand-over queue was full: stream events were lost to the clips "
            "(the relay itself lost nothing)");
      }
      recorder_->tick(clock_());
      // The stored value is the request count read before the queue was emptied. A request made
      // during this pass stays unserved and gets its own pass.
      ticksServed_.store(requested);
      nextTick = std::chrono::steady_clock::now() + kTick;
    }
    if (quitting) break;
    // The thread waits only when no request is outstanding.
    if (tickRequests_.load() == ticksServed_.load()) queue_.waitUntil(nextTick);
  }
}

bool MotionEvents::drain(int timeoutMs) {
  if (pending_ != nullptr) {
    queue_.commit();
    pending_ = nullptr;
  }
  // Example: with tickRequests_ at 4, this call asks for 5 and returns once run() stores a served
  // count of at least 5. It returns false on timeout.
  const uint64_t request = tickRequests_.fetch_add(1) + 1;
  queue_.wake();
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (ticksServed_.load() < request) {
    if (std::chrono::steady_clock::now() >= until) return false;
    queue_.wake();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TapRecord* MotionEvents::begin(TapRecord::Kind kind, int station, int channel, uint32_t payload) {
  // Whatever comes next, the frame waiting for its motion alarm goes first.
  if (pending_ != nullptr) {
    queue_.commit();
    pending_ = nullptr;
  }
  // Records for a station or channel out of range are dropped and never queued.
  if (station < 0 || station >= kLinkedStations || channel < 0 || channel >= link::kChannels)
    return nullptr;
  TapRecord* r = queue_.begin(payload);
  // When the queue yields no record, the event is lost to the clips.
  if (r == nullptr) return nullptr;
  r->kind = kind;
  r->station = static_cast<uint8_t>(station);
  r->channel = static_cast<uint8_t>(channel);
  // The record's time comes from this calling thread's clock.
  r->timeMs = clock_();
  return r;
}

void MotionEvents::onServerDown(int station) {
  // The record covers the whole station; channel 0 only satisfies the range check.
  if (TapRecord* r = begin(TapRecord::kServerDown, station, 0, 0)) {
    (void)r;
    queue_.commit();
  }
}

// A dropped frame publishes the held frame unflagged, so a motion alarm that follows becomes a
// kMotion record.
void MotionEvents::onFrameDrop(int /*station*/, int /*channel*/) {
  if (pending_ != nullptr) {
    queue_.commit();
    pending_ = nullptr;
  }
}

void MotionEvents::onHeadStreamReady(int station, int channel, bool video, const uint8_t* data,
                                     int size) {
  // Headers longer than 64 bytes are ignored.
  if (size < 0 || size > 64) return;
  TapRecord* r = begin(TapRecord::kHeader, station, channel, static_cast<uint32_t>(size));
  if (r == nullptr) return;
  r->video = video;
  if (size > 0) std::memcpy(r->payload(), data, static_cast<size_t>(size));
  queue_.commit();
}

void MotionEvents::onDataStreamReady(int station, int channel, bool video, uint32_t frameNumber,
                                     bool key, const uint8_t* data, int size) {
  if (size < 0) return;
  TapRecord* r = begin(TapRecord::kFrame, station, channel, static_cast<uint32_t>(size));
  if (r == nullptr) return;
  r->video = video;
  r->key = key;
  r->number = frameNumber;
  if (size > 0) std::memcpy(r->payload(), data, static_cast<size_t>(size));
  if (video) {
    pending_ = r;  // published with the next event, flagged if that is its motion
  } else {
    queue_.commit();
  }
}

void MotionEvents::onMotionDetected(int station, int channel) {
  // Only a held frame of the same station and channel is flagged. A held frame of another channel
  // is committed unflagged by begin() below.
  if (pending_ != nullptr && pending_->station == station && pending_->channel == channel) {
    pending_->flagged = true;
    queue_.commit();
    pending_ = nullptr;
    return;
  }
  // No frame of its own just before it: a frame withheld after a loss.
  if (begin(TapRecord::kMotion, station, channel, 0) != nullptr) queue_.commit();
}

}  // namespace stationhub::relay::events
