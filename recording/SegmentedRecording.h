#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>

#include "recording/Segmenter.h"

namespace stationhub::recording {

// A continuous recording's policy, on any recorder that can move to another
// file between two frames: the Segmenter decides when to go to the next file
// of the pattern, and after each new file (and at the start) retention
// deletes the oldest files of the pattern once they together pass the limit.
// What happens is told to the Events, once for each run of failed files.
class SegmentedRecording : private Segmenter::FileSwitch {
 public:
  using Clock = Segmenter::Clock;

  // The recorder as the policy sees it.
  class Recorder {
   public:
    // Ends the current file complete and goes on in `name` (the same name
    // starts it anew). Returns whether the file is written.
    virtual bool switchFile(const std::string& name) = 0;

   protected:
    ~Recorder() = default;
  };

  // What the program tells the user.
  class Events {
   public:
    virtual void nextFile(const std::string& name) = 0;
    // Once for each run of files that could not be created; each next cut tries again.
    virtual void cannotCreate(const std::string& name) = 0;
    // A file deleted by retention.
    virtual void deleted(const std::string& name) = 0;

   protected:
    ~Events() = default;
  };

  struct Settings {
    std::string pattern;  // strftime pattern of the file names (see SegmentNames)
    std::chrono::milliseconds period{0};
    uint64_t keepBytes = 0;  // 0: keep every file
  };

  SegmentedRecording(Settings settings, Recorder& recorder, Events& events);

  // Empty when the pattern can be used, else why not.
  std::string problem() const { return names_.problem(); }
  // The first file's name, for the recorder's Start.
  std::string firstFile(std::time_t wallNow) { return segmenter_.firstFile(wallNow); }
  // After the recorder started writing the first file.
  void started(Clock::time_point now);
  // Before each frame is written, on the recorder's thread.
  void beforeFrame(bool video, bool key, std::time_t wallNow, Clock::time_point now);

  const std::string& currentFile() const { return segmenter_.currentFile(); }
  int filesStarted() const { return segmenter_.filesStarted(); }

 private:
  bool switchTo(const std::string& name) override { return recorder_.switchFile(name); }
  void retain();

  Settings settings_;
  Recorder& recorder_;
  Events& events_;
  SegmentNames names_;
  Segmenter segmenter_;
  bool failing_ = false;
};

}  // namespace stationhub::recording
