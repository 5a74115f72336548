#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "link/RelayProtocol.h"
#include "relay/StationControl.h"
#include "relay/events/EventIndex.h"
#include "relay/events/EventRecorder.h"
#include "relay/events/TapQueue.h"

namespace stationhub::relay::events {

// stationhub --events: a stream tap of the relay (RelayServer::addStreamTap)
// that keeps a clip for every motion event in a folder, with its index.
//
// On the window thread each stream event is copied into the hand-over queue
// (TapQueue, allocated once) and the call returns; a video frame stays
// unpublished until the next event, so that the motion alarm the link
// raises right after a flagged frame can still mark it. The writer thread
// takes them in order (EventRecorder): pre-roll, clips, thumbnails, index
// and retention all happen there, and the index has no other writer.
class MotionEvents : public StationEvents {
 public:
  using Clock = std::function<int64_t()>;  // ms since 1970
  using Log = EventRecorder::Log;
  // The hand-over queue: several seconds of every channel at full rate.
  static constexpr size_t kQueueBytes = 16u << 20;

  MotionEvents(EventOptions options, Log log, Clock clock = {});
  ~MotionEvents() override;
  MotionEvents(const MotionEvents&) = delete;
  MotionEvents& operator=(const MotionEvents&) = delete;

  // Makes the folder, opens (or sets aside and rebuilds) the index,
  // reconciles it with the folder and starts the writer thread. False, with
  // the reason, when the folder or the index cannot be had.
  bool start(std::string& error);
  // Closes the open clips and ends the thread. Also done by the destructor.
  void stop();
  // Waits until the writer thread has taken everything handed over so far
  // and made a tick after it (tests; bounded by `timeoutMs`).
  bool drain(int timeoutMs = 10000);

  const EventOptions& options() const { return options_; }
  uint64_t refusedRecords() const { return queue_.refused(); }

  // StationEvents, on the window thread.
  void onServerDown(int station) override;
  // A loss between a frame and a later motion alarm: the alarm is not that frame's.
  void onFrameDrop(int station, int channel) override;
  void onHeadStreamReady(int station, int channel, bool video, const uint8_t* data,
                         int size) override;
  void onDataStreamReady(int station, int channel, bool video, uint32_t frameNumber, bool key,
                         const uint8_t* data, int size) override;
  void onMotionDetected(int station, int channel) override;

 private:
  TapRecord* begin(TapRecord::Kind kind, int station, int channel, uint32_t payload);
  void run();

  const EventOptions options_;
  Log log_;
  Clock clock_;
  TapQueue queue_;
  EventIndex index_;
  std::unique_ptr<EventRecorder> recorder_;
  std::thread thread_;
  std::atomic<bool> quit_{false};
  // drain(): ticks asked for and ticks made after taking the queue.
  std::atomic<uint64_t> tickRequests_{0};
  std::atomic<uint64_t> ticksServed_{0};
  // Window thread: the video frame begun and not yet published.
  TapRecord* pending_ = nullptr;
  // Writer thread: the full queue was said.
  bool refusedSaid_ = false;
};

}  // namespace stationhub::relay::events
