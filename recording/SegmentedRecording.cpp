/*
 * Connects the Segmenter to a recorder and to the user's events: it passes each file switch on to
 * the recorder, reports new files and failures, and runs retention at the start and after every
 * new file.
 */
#include "recording/SegmentedRecording.h"

#include <utility>

#include "recording/Retention.h"

namespace stationhub::recording {

SegmentedRecording::SegmentedRecording(Settings settings, Recorder& recorder, Events& events)
    : settings_(std::move(settings)),
      recorder_(recorder),
      events_(events),
      names_(settings_.pattern),
      segmenter_(names_, settings_.period, *this) {}

void SegmentedRecording::started(Clock::time_point now) {
  segmenter_.started(true, now);
  retain();
}

void SegmentedRecording::beforeFrame(bool video, bool key, std::time_t wallNow,
                                     Clock::time_point now) {
  switch (segmenter_.beforeFrame(video, key, wallNow, now)) {
    case Segmenter::Event::kSwitched:
      failing_ = false;
      events_.nextFile(segmenter_.currentFile());
      retain();
      break;
    case Segmenter::Event::kFailed:
      // Only the first failure of a run is reported; failing_ is cleared at the next successful
      // switch, so a full disk gives one message until a file can be created again.
      if (!failing_) events_.cannotCreate(segmenter_.currentFile());
      failing_ = true;
      break;
    case Segmenter::Event::kRestarted:
    case Segmenter::Event::kNone:
      break;
  }
}

void SegmentedRecording::retain() {
  if (settings_.keepBytes == 0) return;
  for (const std::string& gone : enforceRetention(names_, settings_.keepBytes, currentFile()))
    events_.deleted(gone);
}

}  // namespace stationhub::recording
