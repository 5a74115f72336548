// vidara-sim: plays one or more Vidara video servers on loopback addresses.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "platform/CommandLine.h"
#include "tools/vidara-sim/VideoServerSim.h"

namespace {

using stationhub::vidarasim::ServerOptions;
using stationhub::vidarasim::VideoServerSim;
using std::chrono::milliseconds;

// Seconds as the servers keep them.
milliseconds toMs(double seconds) {
  // Rounds half up to whole milliseconds: 1.2345 s gives 1234.5 + 0.5, stored as 1235 ms, and
  // 0.0004 s gives 0.
  return milliseconds(static_cast<int64_t>(seconds * 1000.0 + 0.5));
}

// Seconds within an option's text (--motion, --mute-keepalive), read as the kit reads them.
bool parseSeconds(const char* text, milliseconds* out) {
  const auto value = stationhub::platform::parseSeconds(text);
  // Text the platform parser refuses, and anything over a million seconds, is rejected, which
  // keeps the millisecond count well within int64.
  if (!value || *value > 1e6) return false;
  *out = toMs(*value);
  return true;
}

// Accepts only whole numbers in [low, high]; on failure *out keeps its earlier value.
bool parseInt(const char* text, int low, int high, int* out) {
  const auto value = stationhub::platform::parseInt(text, low, high);
  if (!value) return false;
  *out = static_cast<int>(*value);
  return true;
}

std::string mp3PathFor(const std::string& path, const std::string& address, bool several) {
  if (!several || path.empty()) return path;
  return path + "-" + address;
}

}  // namespace

// Reads the options into one ServerOptions template, starts one server per address from copies of
// it, then waits for signals until SIGINT, SIGTERM or the deadline, and stops every server.
int main(int argc, char** argv) {
  std::vector<std::string> addresses;
  ServerOptions base;
  // -1 means no deadline; it is set only when --duration is given.
  milliseconds duration{-1};

  // Read into doubles and copied into base after parsing, only for options actually given, so base
  // keeps its own defaults for the rest.
  double durationSeconds = -1, keepAliveTimeout = 0, rebootTime = 0, headerPeriod = 0;
  using stationhub::platform::CommandLine;
  CommandLine line(
      "vidara-sim", {"vidara-sim [options]"},
      "Plays Vidara video servers on loopback addresses: UDP ports 8000, 8001, 8002 and TCP\n"
      "port 8100 of each address. Streams MPEG-4 video and IMA ADPCM audio of every enabled\n"
      "channel while linked, echoes serial bytes and takes MP3 frames. Prints one line per\n"
      "event; ends on SIGINT or SIGTERM.");
  line.texts("--bind", "ADDR",
             "serve on ADDR (127.0.0.0/8 only); repeatable, one server\neach (default 127.0.0.2)",
             addresses);
  line.seconds("--duration", "SECONDS", "end after this long (default: run until a signal)",
               {0, 1e6}, durationSeconds);
  line.custom("--motion", "CH:SECONDS",
              "flag motion in channel CH's video: its first frame, then\none frame every SECONDS "
              "(0: every frame); repeatable",
              "CH:SECONDS with CH 0-3", [&](const std::string& v) {
                int channel = 0;
                milliseconds period{};
                // "3:0.5" gives channel 3 with a period of 500 ms. The channel must be 0-3 because
                // it indexes motionPeriod.
                const size_t colon = v.find(':');
                if (colon == std::string::npos ||
                    !parseInt(v.substr(0, colon).c_str(), 0, 3, &channel) ||
                    !parseSeconds(v.c_str() + colon + 1, &period))
                  return false;
                base.motionPeriod[static_cast<size_t>(channel)] = period;
                return true;
              });
  line.custom("--motion-burst", "CH:START:LENGTH",
              "flag motion in every video frame of channel CH from START\nseconds after each "
              "link for LENGTH seconds; repeatable",
              "CH:START:LENGTH with CH 0-3 and seconds", [&](const std::string& v) {
                ServerOptions::MotionBurst burst;
                const size_t first = v.find(':');
                // Without a first colon, second stays npos and the check below fails, as it does
                // for "1:2". "1:2:5" gives channel 1, start 2000 ms and length 5000 ms.
                const size_t second = first == std::string::npos ? first : v.find(':', first + 1);
                if (second == std::string::npos ||
                    !parseInt(v.substr(0, first).c_str(), 0, 3, &burst.channel) ||
                    !parseSeconds(v.substr(first + 1, second - first - 1).c_str(), &burst.start) ||
                    !parseSeconds(v.c_str() + second + 1, &burst.length))
                  return false;
                base.motionBursts.push_back(burst);
                return true;
              });
  line.text("--mp3-out", "FILE",
            "write the MP3 frames received on port 8000 to FILE; with\nseveral --bind, FILE-ADDR "
            "for each",
            base.mp3OutPath);
  line.text("--frame-log", "FILE",
            "write a line per video frame sent to FILE: channel, frame\nnumber, key flag, size, "
            "MD5, motion flag and the time\nsent (ms since 1970); with several --bind, FILE-ADDR "
            "for each",
            base.frameLogPath);
  line.flag("--time-marker",
            "paint the sending clock into each picture's top rows as\nblocks a test reads back "
            "(for measuring a viewer's delay)",
            base.timeMarker);
  line.seconds("--keepalive-timeout", "SECONDS",
               "end a link after no keep-alive for this long (default 10)", {0, 1e6},
               keepAliveTimeout);
  line.seconds("--reboot-time", "SECONDS",
               "after a reset command, answer nothing for this long\n(default 0)", {0, 1e6},
               rebootTime);
  line.seconds("--header-period", "SECONDS", "repeat the stream headers this often (default 2)",
               {0.1, 1e6}, headerPeriod);
  line.section("Fault switches (for tests):");
  line.integer("--refuse-link", "CODE", "answer link requests with status CODE (1-255)", 1, 255,
               base.linkRefusal);
  line.integer("--refuse-config", "CODE", "answer configuration commands with status CODE (1-255)",
               1, 255, base.configRefusal);
  line.integer("--probe-status", "CODE", "answer readiness probes with status CODE (e.g. 255)", 0,
               255, base.probeStatus);
  line.custom("--mute-keepalive", "AFTER[:FOR]",
              "stop answering keep-alives AFTER seconds after each\naccepted link, for FOR seconds "
              "(default: until SIGUSR1)",
              "AFTER[:FOR] in seconds", [&](const std::string& v) {
                // Without a colon, substr(0, npos) takes the whole text as AFTER and
                // keepAliveMuteFor keeps its default; "5:3" mutes from 5 s after the link for 3 s.
                const size_t colon = v.find(':');
                return parseSeconds(v.substr(0, colon).c_str(), &base.keepAliveMuteAfter) &&
                       (colon == std::string::npos ||
                        parseSeconds(v.c_str() + colon + 1, &base.keepAliveMuteFor));
              });
  line.integer("--drop-every", "N", "drop every N-th video fragment", 1, 1000000, base.dropEvery);
  line.notes(
      "Signals: SIGUSR1 stops or resumes keep-alive replies; SIGUSR2 drops the next video\n"
      "fragment; SIGINT and SIGTERM end the program.");
  line.exitCode(0, "ended normally");
  line.exitCode(1, "a server could not start (address or port not available)");
  // A value from parse means the program ends with that code before any server starts.
  if (const auto exit = line.parse(argc, argv)) return *exit;
  if (durationSeconds >= 0) duration = toMs(durationSeconds);
  if (line.given("--keepalive-timeout")) base.keepAliveTimeout = toMs(keepAliveTimeout);
  if (line.given("--reboot-time")) base.rebootTime = toMs(rebootTime);
  if (line.given("--header-period")) base.headerPeriod = toMs(headerPeriod);
  // Used only when no --bind was given.
  if (addresses.empty()) addresses.emplace_back("127.0.0.2");
  // The event lines are the output; the codec library's notes would only interleave.
  av_log_set_level(AV_LOG_ERROR);

  // Signals are taken one at a time by this thread; the servers' threads,
  // started after this, inherit the mask and never see them.
  sigset_t signals;
  sigemptyset(&signals);
  for (int s : {SIGINT, SIGTERM, SIGUSR1, SIGUSR2}) sigaddset(&signals, s);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  std::vector<std::unique_ptr<VideoServerSim>> servers;
  for (const std::string& address : addresses) {
    // Each server gets its own copy of the template, so base.mp3OutPath and base.frameLogPath stay
    // the stems for the next address.
    ServerOptions options = base;
    options.address = address;
    options.mp3OutPath = mp3PathFor(base.mp3OutPath, address, addresses.size() > 1);
    options.frameLogPath = mp3PathFor(base.frameLogPath, address, addresses.size() > 1);
    auto server = std::make_unique<VideoServerSim>(std::move(options));
    std::string error;
    if (!server->start(&error)) {
      std::fprintf(stderr, "vidara-sim: %s\n", error.c_str());
      return 1;  // servers already started stop as the vector goes
    }
    servers.push_back(std::move(server));
  }

  // Without --duration the deadline is time_point::max, which now() never reaches.
  const auto deadline = duration.count() >= 0 ? std::chrono::steady_clock::now() + duration
                                              : std::chrono::steady_clock::time_point::max();
  bool running = true;
  while (running) {
    if (std::chrono::steady_clock::now() >= deadline) break;
    // sigtimedwait returns after at most 100 ms, so the deadline is checked about ten times a
    // second; a timeout returns -1 and falls to the default case.
    timespec wait{0, 100 * 1000 * 1000};
    const int signal = sigtimedwait(&signals, nullptr, &wait);
    switch (signal) {
      case SIGINT:
      case SIGTERM:
        running = false;
        break;
      case SIGUSR1:
        // Each server flips its own state, so servers that differ each toggle rather than all
        // being set alike.
        for (auto& server : servers) server->setKeepAliveReplies(!server->answeringKeepAlives());
        break;
      case SIGUSR2:
        // Every server drops its next video fragment.
        for (auto& server : servers) server->dropVideoFragments(1);
        break;
      default:
        break;
    }
  }
  // Reached on a signal or at the deadline; every started server is stopped before the normal
  // exit.
  for (auto& server : servers) server->stop();
  return 0;
}
