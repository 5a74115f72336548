#pragma once

#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace stationhub::recording {

// The file names of a continuous recording: a strftime pattern such as
// "cam0-%Y%m%d-%H%M%S.avi", expanded in local time. Conversions are allowed in
// the file name only, so that every file of the recording lies in one folder
// (where retention looks for them).
class SegmentNames {
 public:
  explicit SegmentNames(std::string pattern);

  // Empty when the pattern can be used, else why not.
  std::string problem() const;

  // The pattern expanded for `when`, made unique: when a file of that name
  // exists, or the name is `current` (two files within one second, or a
  // pattern without a time), "-2", "-3", ... goes before the extension, so
  // that no recording is ever replaced by the next. Empty when the pattern
  // expands to nothing.
  std::string next(std::time_t when, const std::string& current = {}) const;

  // Whether a file name (without its folder) is one this pattern makes, the
  // uniquifying suffix included. Numeric conversions match digits (and the
  // blanks some pad with), the others match anything but a slash.
  bool matches(const std::string& fileName) const;

  const std::string& pattern() const { return pattern_; }
  // The folder of the files ("." when the pattern names none).
  const std::string& folder() const { return folder_; }

 private:
  std::string expand(std::time_t when) const;

  // One step of the file name's pattern: a literal character, or one
  // character of a conversion's class, either once or any number of times.
  struct Step {
    enum class Kind { kLiteral, kDigitOrBlank, kNotSlash } kind;
    char literal;
    bool repeats;
  };
  bool matchesSteps(std::string_view text) const;

  std::string pattern_;
  std::string folder_;
  std::string fileName_;
  // The file name's steps up to the place of the uniquifying "-N", and the
  // literal text after it.
  std::vector<Step> steps_;
  std::string tail_;
};

// Continuous recording in files of about `period` each, on a recorder that
// can move to another file between two frames (FileSwitch). A file may start
// only at a cut: a video key frame, or, when no video has come for a whole
// period, any audio frame (each audio block decodes on its own). The switch
// to the next file happens at the first cut after the period, before that
// frame is written, so every file starts with a key frame and no frame is
// lost or written twice between files. The first file is created at the
// recorder's Start (so that a file that cannot be created is known at once);
// the frames that reach it before its first key frame cannot be decoded, so
// at that key frame the file is started anew under the same name.
//
// A file that cannot be created leaves the recorder without a file; the
// first cut a period after that try tries the next name (so a full disk gets
// one try a period, not one at every key frame). Frames in between are
// received but not recorded.
class Segmenter {
 public:
  using Clock = std::chrono::steady_clock;

  // The recorder's file switch: ends the current file complete and goes on in
  // `name` (the same name starts it anew). Returns whether the file is written.
  class FileSwitch {
   public:
    virtual bool switchTo(const std::string& name) = 0;

   protected:
    ~FileSwitch() = default;
  };

  enum class Event {
    kNone,
    kRestarted,  // the first file started anew at its first key frame
    kSwitched,   // the next file was started (or a file again after a failure)
    kFailed,     // a file could not be created: nothing is recorded until the next try
  };

  Segmenter(const SegmentNames& names, std::chrono::milliseconds period, FileSwitch& target);

  // The first file's name, for the recorder's Start; then started() with
  // whether the recorder created it.
  std::string firstFile(std::time_t wallNow);
  void started(bool recording, Clock::time_point now);

  // Before each frame is written, on the recorder's window thread.
  Event beforeFrame(bool video, bool key, std::time_t wallNow, Clock::time_point now);

  // The file being written (or the last one tried when recording() is false).
  const std::string& currentFile() const { return current_; }
  bool recording() const { return recording_; }
  // Files started so far (a restart is not a new file).
  int filesStarted() const { return files_; }

 private:
  Event moveTo(const std::string& name, Clock::time_point now, Event success);

  const SegmentNames& names_;
  std::chrono::milliseconds period_;
  FileSwitch& target_;
  std::string current_;
  bool recording_ = false;
  // Whether the current file began at a cut (the first file does not until
  // its first key frame).
  bool startedAtCut_ = false;
  // Video frames written to the current file: the first file is started anew
  // at its first key frame only when video came before it (audio blocks
  // decode on their own).
  uint64_t written_ = 0;
  Clock::time_point fileStart_{};
  Clock::time_point runStart_{};
  std::optional<Clock::time_point> lastVideo_;
  int files_ = 0;
};

}  // namespace stationhub::recording
