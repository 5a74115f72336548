#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "link/RelayProtocol.h"
#include "media/RecordingStreams.h"
#include "media/SinkRecording.h"
#include "relay/StationControl.h"
#include "relay/events/EventIndex.h"
#include "relay/events/PrerollBuffer.h"
#include "relay/events/TapQueue.h"

namespace stationhub::relay::events {

struct EventOptions {
  std::string dir;
  int64_t quietMs = 10000;
  int64_t prerollMs = 5000;
  int64_t maxMs = 300000;
  int64_t keepBytes = 0;  // 0: no budget
  int64_t keepDays = 0;   // 0: no age limit
};

// The events' writer: takes the stream events in order (on the writer
// thread), keeps each channel's pre-roll, writes the clips and keeps the
// index. Single-threaded; MotionEvents runs it on its thread, tests call it
// directly.
//
// An event of a channel starts at its first video frame flagged with
// motion. Its clip begins with the newest key frame at least the pre-roll
// before that frame (with none that old, the oldest key frame kept), holds
// every frame and the channel's sound from there on, and ends once no
// flagged frame came for the quiet time: the post-roll is the quiet time. A
// clip longer than the longest (maxMs) is closed and the event goes on in a
// new clip (part 2, 3, ...) that begins with the newest key frame, so that
// it plays from its start; the frames between that key frame and the cut
// are in both clips.
//
// Times are the window thread's wall clock when it handed the frame over;
// the recorder reads no clock of its own but the one tick() is given.
class EventRecorder {
 public:
  using Log = std::function<void(const std::string&)>;

  // Bytes of each channel's pre-roll buffer and its frames.
  static size_t prerollBytes(int64_t prerollMs);
  static constexpr size_t kPrerollFrames = 8192;

  EventRecorder(EventOptions options, EventIndex& index, Log log);
  ~EventRecorder();

  // Loads the closed clips from the index for retention; after reconciliation.
  void loadClosedClips();
  void handle(const TapRecord& record);
  // Once in a while (MotionEvents: every 200 ms): ends events whose stream
  // stopped, brings open clips and their rows up to date once a second, and
  // keeps the budget.
  void tick(int64_t nowMs);
  // Closes every open clip (the relay ends).
  void closeAll();

  // Bytes of the closed clips and of those being written.
  int64_t bytesKept() const;
  bool writing(int station, int channel) const;

 private:
  struct Channel {
    PrerollBuffer preroll;
    media::SinkRecording clip;
    uint8_t videoFormat[media::recording::kVideoFormatSize] = {};
    uint8_t audioFormat[media::recording::kAudioFormatSize] = {};
    bool videoKnown = false;
    bool audioKnown = false;
    int divisor = 1;
    int width = 0;
    int height = 0;
    // The event and its clip.
    bool inEvent = false;  // also while no clip could be written
    bool open = false;
    EventRow row;
    int64_t clipFirstMs = 0;  // the first frame in the clip
    int64_t lastFlagMs = 0;
    int64_t bytesEstimate = 0;
    int64_t lastUpdateMs = 0;
    bool thumbnailDone = false;
    bool prerollShortSaid = false;
  };
  struct Closed {
    int64_t id;
    int64_t startMs;
    int64_t bytes;
    std::string file;
  };

  Channel* channel(const TapRecord& r);
  void onHeader(Channel& c, const TapRecord& r);
  void onFrame(Channel& c, const TapRecord& r);
  // Opens a clip from the buffered frame at `from` on (through the newest).
  bool openClip(Channel& c, int station, int channel, long from, int64_t startMs, int part);
  bool writeFrame(Channel& c, const PrerollBuffer::Frame& f);
  void noteFlag(Channel& c, int64_t timeMs);
  void closeClip(Channel& c, ClipState state);
  void endEvent(Channel& c);
  void makeThumbnail(Channel& c);
  void updateRow(Channel& c);
  void keepBudget(int64_t nowMs);
  void diskTrouble(const std::string& what, int error);

  const EventOptions options_;
  EventIndex& index_;
  Log log_;
  std::array<std::array<Channel, link::kChannels>, kLinkedStations> channels_;
  std::deque<Closed> closed_;
  int64_t closedBytes_ = 0;
  int64_t lastTickMs_ = 0;
  bool diskTroubleSaid_ = false;
};

}  // namespace stationhub::relay::events
