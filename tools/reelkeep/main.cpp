// reelkeep: records one channel of Stationhub into AVI files, for people who
// record from the command line or as a service. It hosts the Reelkeep control,
// created through the module loader by its class identifier, and drives it
// through its dispatch interface and its recorder access.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <QVariant>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

extern "C" {
#include <libavutil/log.h>
}

#include "link/RelayProtocol.h"
#include "platform/CommandLine.h"
#include "platform/EndSignals.h"
#include "platform/control/Control.h"
#include "platform/control/ModuleLoader.h"
#include "recorder/ReelkeepInterface.h"
#include "recording/SegmentedRecording.h"

namespace {

using stationhub::control::Value;
namespace reelkeep = stationhub::recorder::reelkeep;
using Clock = std::chrono::steady_clock;

constexpr int kExitNoModule = 3;
// The run ended without one frame or block from the relay: the file holds nothing.
constexpr int kExitNothingCame = 4;
// Frames came but not all reached the files (a full disk): the recording is incomplete.
constexpr int kExitIncomplete = 5;

struct Options {
  std::string relay;
  int station = -1;
  int channel = -1;
  std::string file;
  int port = stationhub::link::kDefaultRelayPort;
  double duration = -1;
  double segment = -1;
  uint64_t keepBytes = 0;
  bool quiet = false;
};

// The options; nothing when the program ends here (help shown, or a usage
// error named), with `exit` its exit code.
std::optional<Options> parseOptions(int argc, char** argv, int& exit) {
  Options o;
  stationhub::platform::CommandLine line(
      "reelkeep",
      {"reelkeep --relay HOST --station S --channel C --file FILE [options]",
       "reelkeep --relay HOST --stream S-C --file FILE [options]"},
      "Records channel C of station S, relayed by Stationhub at HOST, into the AVI file FILE:\n"
      "MPEG-4 video and IMA ADPCM audio as they arrive. Records until SIGINT, SIGTERM or\n"
      "--duration, then stops cleanly, the file complete. An existing FILE is replaced.");
  line.text("--relay", "HOST", "the relay's address (dotted IPv4 or host name)", o.relay);
  line.integer("--station", "S", "station 0-15", 0, 15, o.station);
  line.integer("--channel", "C", "channel 0-3", 0, 3, o.channel);
  line.text("--file", "FILE",
            "the recording; with --segment a strftime pattern for the file\n"
            "names, e.g. cam0-%Y%m%d-%H%M%S.avi (conversions in the file\n"
            "name only; a name already taken gets -2, -3, ... added)",
            o.file);
  line.custom("--stream", "S-C",
              "station and channel in one word, as a service instance\n"
              "names them (reelkeep@0-1.service): the same as --station S\n"
              "--channel C",
              "STATION-CHANNEL, e.g. 0-1", [&o](const std::string& text) {
                const size_t dash = text.find('-');
                if (dash == std::string::npos) return false;
                const auto station = stationhub::platform::parseInt(text.substr(0, dash), 0, 15);
                const auto channel = stationhub::platform::parseInt(text.substr(dash + 1), 0, 3);
                if (!station || !channel) return false;
                o.station = static_cast<int>(*station);
                o.channel = static_cast<int>(*channel);
                return true;
              });
  line.port("--relay-port", "P", "the relay's request port (default 25500)", o.port);
  line.seconds("--duration", "SECONDS", "stop after this long", {0.001, 1e7}, o.duration);
  line.seconds("--segment", "SECONDS",
               "record continuously in files of about this length; each next\n"
               "file starts at the first key frame after the period, so every\n"
               "file starts with a key frame and no frame is lost or doubled",
               {1, 1e7}, o.segment);
  line.custom("--keep-bytes", "N",
              "with --segment: once the pattern's recordings together pass N\n"
              "bytes (suffixes K, M, G, T: powers of 1024), delete the oldest",
              "a byte count above 0 (suffixes K, M, G, T)", [&o](const std::string& text) {
                const auto bytes = stationhub::platform::parseByteCount(text);
                if (bytes) o.keepBytes = *bytes;
                return bytes.has_value();
              });
  line.flag("--quiet", "no progress lines", o.quiet);
  line.notes(
      "Progress (elapsed time, video frames and audio blocks written, file size, frames\n"
      "lost on the way, video frames and audio blocks not written) goes to standard error\n"
      "once a second on a terminal, once a minute otherwise. The first failed write to a\n"
      "file (a full disk) is told at once, in a line that names the file and the reason.");
  line.exitCode(stationhub::platform::kExitOk,
                "the recording ended cleanly (also when the control could not\n"
                "create its socket, after the message \"Failed to Create Socket!!\")");
  line.exitCode(stationhub::platform::kExitUsage,
                "the file cannot be created (a line names the file and the reason)");
  line.exitCode(kExitNoModule, "the Reelkeep control module cannot be loaded");
  line.exitCode(kExitNothingCame,
                "nothing came from the relay for the whole run: the file holds no\n"
                "frame (a line says so)");
  line.exitCode(kExitIncomplete,
                "the recording is incomplete: frames came but some could not be\n"
                "written (a full disk; lines name the files and the reason)");
  if (const auto code = line.parse(argc, argv)) {
    exit = *code;
    return std::nullopt;
  }
  std::string error;
  if (o.relay.empty())
    error = "--relay is required";
  else if (o.station < 0)
    error = "--station is required";
  else if (o.channel < 0)
    error = "--channel is required";
  else if (o.file.empty())
    error = "--file is required";
  else if (o.keepBytes > 0 && o.segment < 0)
    error = "--keep-bytes needs --segment";
  if (!error.empty()) {
    exit = line.usageError(error);
    return std::nullopt;
  }
  return o;
}

// The control reports nothing when its file cannot be created: the reason is
// the error the recorder met (a full disk) when it has one, else the program
// finds it by trying what the recorder tried.
std::string whyNotCreated(const std::string& file, int writeError) {
  if (writeError != 0) return std::strerror(writeError);
  struct stat st {};
  const bool existed = ::stat(file.c_str(), &st) == 0;
  if (existed && S_ISDIR(st.st_mode)) return "it is a folder";
  if (existed && !S_ISREG(st.st_mode)) return "it is not a regular file";
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666);
  if (fd < 0) return std::strerror(errno);
  std::string reason = "it could not be written";
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) reason = "another recording is writing it";
  ::close(fd);
  if (!existed) ::unlink(file.c_str());
  return reason;
}

std::string sizeText(uint64_t bytes) {
  char text[32];
  if (bytes >= (1ull << 30))
    std::snprintf(text, sizeof text, "%.2f GiB", static_cast<double>(bytes) / (1ull << 30));
  else
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1ull << 20));
  return text;
}

uint64_t fileSize(const std::string& file) {
  struct stat st {};
  return ::stat(file.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// Segments: the recording engine's policy on the control's frames, and a
// line for each file started, not created or deleted.
class SegmentRecording : public reelkeep::RecordingObserver,
                         public stationhub::recording::SegmentedRecording::Recorder,
                         public stationhub::recording::SegmentedRecording::Events {
 public:
  SegmentRecording(const Options& options, reelkeep::RecorderAccess& access,
                   const reelkeep::RecordingWrites& writes)
      : options_(options),
        access_(access),
        writes_(writes),
        policy_(
            {options.file, std::chrono::milliseconds(static_cast<int64_t>(options.segment * 1000)),
             options.keepBytes},
            *this, *this) {}

  std::string problem() const { return policy_.problem(); }
  std::string firstFile() { return policy_.firstFile(std::time(nullptr)); }
  void started() { policy_.started(Clock::now()); }
  const std::string& currentFile() const { return policy_.currentFile(); }
  int files() const { return policy_.filesStarted(); }

  void beforeFrame(bool video, bool key) override {
    policy_.beforeFrame(video, key, std::time(nullptr), Clock::now());
  }
  bool switchFile(const std::string& name) override { return access_.switchFile(name.c_str()); }
  void nextFile(const std::string& name) override {
    if (!options_.quiet) say("reelkeep: next file " + name);
  }
  void cannotCreate(const std::string& name) override {
    char period[32];
    std::snprintf(period, sizeof period, "%g", options_.segment);
    say("reelkeep: cannot create " + name + ": " + whyNotCreated(name, writes_.writeError()) +
        " (frames are lost; trying again at the next key frame " + period + " s from now)");
  }
  void deleted(const std::string& name) override {
    if (!options_.quiet) say("reelkeep: deleted " + name + " (--keep-bytes)");
  }

  // Lines go to standard error on a line of their own (a progress line on a
  // terminal is ended first).
  std::function<void(const std::string&)> say = [](const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
  };

 private:
  const Options& options_;
  reelkeep::RecorderAccess& access_;
  const reelkeep::RecordingWrites& writes_;
  stationhub::recording::SegmentedRecording policy_;
};

// The first failed write to each file, told at once; whether any was.
class WriteFailures : public reelkeep::WriteFailureObserver {
 public:
  void writeFailed(const char* file, int error) override {
    failed = true;
    say(std::string("reelkeep: cannot write ") + file + ": " + std::strerror(error) +
        " (frames are lost until it can be written again)");
  }
  bool failed = false;
  std::function<void(const std::string&)> say;
};

}  // namespace

int main(int argc, char** argv) {
  int exit = 0;
  const std::optional<Options> parsed = parseOptions(argc, argv, exit);
  if (!parsed) return exit;
  const Options& options = *parsed;
  // Before anything slow starts: a signal during the start ends the run cleanly.
  const int signalPipe = stationhub::platform::catchEndSignals();

  // The recording's folder is made when missing (a fresh checkout, a new
  // service folder); only the file name may hold --segment's conversions.
  if (const auto folder = std::filesystem::path(options.file).parent_path(); !folder.empty()) {
    std::error_code made;
    std::filesystem::create_directories(folder, made);
    if (made) {
      std::fprintf(stderr, "reelkeep: cannot make the folder %s: %s\n", folder.c_str(),
                   made.message().c_str());
      return stationhub::platform::kExitUsage;
    }
  }

  // The control is a widget that shows nothing at run time: Qt's offscreen
  // platform serves it with or without a desktop.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  stationhub::platform::setRuntimeFolderWhenUnset();
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("reelkeep"));
  av_log_set_level(AV_LOG_ERROR);

  stationhub::control::ModuleLoader loader;
  std::unique_ptr<stationhub::control::Control> ctrl = loader.create(reelkeep::kClassId);
  if (!ctrl) {
    std::fprintf(stderr, "reelkeep: cannot create the Reelkeep control: %s\n",
                 loader.lastError().c_str());
    return kExitNoModule;
  }
  auto* access = ctrl->extension<reelkeep::RecorderAccess>();
  auto* writes = ctrl->extension<reelkeep::RecordingWrites>();
  if (access == nullptr || writes == nullptr) {
    std::fprintf(stderr, "reelkeep: the Reelkeep control offers no recorder access\n");
    return kExitNoModule;
  }
  // The control has shown "Failed to Create Socket!!"; a client program whose
  // control has no socket ends there, with exit code 0.
  if (!access->socketCreated()) return 0;

  std::unique_ptr<SegmentRecording> segments;
  std::string file = options.file;
  if (options.segment > 0) {
    segments = std::make_unique<SegmentRecording>(options, *access, *writes);
    if (const std::string why = segments->problem(); !why.empty()) {
      std::fprintf(stderr, "reelkeep: --file %s: %s (see reelkeep --help)\n", options.file.c_str(),
                   why.c_str());
      return stationhub::platform::kExitUsage;
    }
    file = segments->firstFile();
  }

  using stationhub::control::CallStatus;
  ctrl->setProperty(reelkeep::kDispStationhubIP, Value::ofString(options.relay));
  ctrl->setProperty(reelkeep::kDispStationID,
                    Value::ofShort(static_cast<int16_t>(options.station)));
  ctrl->setProperty(reelkeep::kDispChannelID,
                    Value::ofShort(static_cast<int16_t>(options.channel)));
  ctrl->setProperty(reelkeep::kDispFileName, Value::ofString(file));
  access->setRelayPort(static_cast<uint16_t>(options.port));

  if (signalPipe != -1) {
    auto* notifier = new QSocketNotifier(signalPipe, QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [] { QApplication::quit(); });
  }

  ctrl->invoke(reelkeep::kDispStart, {});
  if (!access->recording()) {
    std::fprintf(stderr, "reelkeep: cannot create %s: %s\n", file.c_str(),
                 whyNotCreated(file, writes->writeError()).c_str());
    ctrl->invoke(reelkeep::kDispStop, {});
    return stationhub::platform::kExitUsage;
  }
  const Clock::time_point began = Clock::now();
  const bool terminal = ::isatty(STDERR_FILENO) != 0;
  bool progressShown = false;
  auto currentFile = [&]() -> const std::string& {
    return segments ? segments->currentFile() : file;
  };
  // Counted from what reached the files, not from what came: frames and
  // blocks written, lost on the way, and not written.
  auto progressLine = [&] {
    const auto c = access->counters();
    const auto w = writes->writeCounters();
    const long seconds = static_cast<long>(
        std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - began).count());
    char line[640];
    std::snprintf(line, sizeof line,
                  "reelkeep: %02ld:%02ld:%02ld  video %llu  audio %llu  %s  lost %llu  "
                  "not written %llu video %llu audio  %s",
                  seconds / 3600, seconds / 60 % 60, seconds % 60,
                  static_cast<unsigned long long>(w.videoFramesWritten),
                  static_cast<unsigned long long>(w.audioBlocksWritten),
                  sizeText(fileSize(currentFile())).c_str(),
                  static_cast<unsigned long long>(c.framesLost),
                  static_cast<unsigned long long>(w.videoFramesNotWritten),
                  static_cast<unsigned long long>(w.audioBlocksNotWritten), currentFile().c_str());
    return std::string(line);
  };
  // Lines go to standard error on a line of their own (a progress line on a
  // terminal is ended first).
  auto say = [&](const std::string& line) {
    if (progressShown) std::fputs("\r\033[K", stderr);
    progressShown = false;
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
  };
  WriteFailures writeFailures;
  writeFailures.say = say;
  writes->setWriteFailureObserver(&writeFailures);
  if (segments) {
    segments->say = say;
    access->setObserver(segments.get());
    segments->started();
  }
  if (!options.quiet) std::fprintf(stderr, "reelkeep: recording into %s\n", file.c_str());

  // Progress: once a second on a terminal (one line rewritten), once a minute otherwise.
  QTimer progress;
  int ticks = 0;
  QObject::connect(&progress, &QTimer::timeout, &app, [&] {
    ++ticks;
    if (terminal) {
      std::fprintf(stderr, "\r\033[K%s", progressLine().c_str());
      progressShown = true;
    } else if (ticks % 60 == 0) {
      std::fprintf(stderr, "%s\n", progressLine().c_str());
    }
    std::fflush(stderr);
  });
  if (!options.quiet) progress.start(1000);
  if (options.duration > 0)
    QTimer::singleShot(static_cast<int>(options.duration * 1000), &app,
                       [] { QApplication::quit(); });

  app.exec();
  progress.stop();
  // Stop logs out, ends the receive thread and completes the file.
  ctrl->invoke(reelkeep::kDispStop, {});
  access->setObserver(nullptr);
  writes->setWriteFailureObserver(nullptr);
  const auto written = writes->writeCounters();
  if (!options.quiet) {
    if (progressShown) std::fputs("\r\033[K", stderr);
    std::fprintf(stderr, "%s\n", progressLine().c_str());
    std::fprintf(stderr,
                 "reelkeep: done: %llu video frames, %llu audio blocks written, %d file%s\n",
                 static_cast<unsigned long long>(written.videoFramesWritten),
                 static_cast<unsigned long long>(written.audioBlocksWritten),
                 segments ? segments->files() : 1, segments && segments->files() != 1 ? "s" : "");
  }
  // A recording of nothing is not a success: a relay that never answered, a
  // station that is not used or a channel it does not send.
  const auto counted = access->counters();
  const bool nothingCame = counted.videoFrames == 0 && counted.audioBlocks == 0;
  if (nothingCame)
    std::fprintf(stderr,
                 "reelkeep: nothing came from the relay at %s, station %d, channel %d: is the "
                 "relay running, the station used and the channel enabled?\n",
                 options.relay.c_str(), options.station, options.channel);
  // What came but could not be written makes the recording incomplete.
  const bool incomplete =
      !nothingCame && (writeFailures.failed || written.videoFramesNotWritten > 0 ||
                       written.audioBlocksNotWritten > 0);
  if (incomplete && written.videoFramesNotWritten + written.audioBlocksNotWritten > 0)
    std::fprintf(stderr,
                 "reelkeep: the recording is incomplete: %llu video frames and %llu audio blocks "
                 "could not be written\n",
                 static_cast<unsigned long long>(written.videoFramesNotWritten),
                 static_cast<unsigned long long>(written.audioBlocksNotWritten));
  else if (incomplete)
    std::fprintf(stderr, "reelkeep: the recording is incomplete: a write to it failed\n");
  ctrl->destroyWindow();
  ctrl.reset();
  if (nothingCame) return kExitNothingCame;
  return incomplete ? kExitIncomplete : 0;
}
