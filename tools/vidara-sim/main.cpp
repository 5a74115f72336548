// vidara-sim: plays one or more Vidara video servers on loopback addresses.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

constexpr const char* kUsage =
    "Usage: vidara-sim [options]\n"
    "Plays Vidara video servers on loopback addresses: UDP ports 8000, 8001, 8002 and TCP\n"
    "port 8100 of each address. Streams MPEG-4 video and IMA ADPCM audio of every enabled\n"
    "channel while linked, echoes serial bytes and takes MP3 frames. Prints one line per\n"
    "event; ends on SIGINT or SIGTERM.\n"
    "\n"
    "  --bind ADDR               serve on ADDR (127.0.0.0/8 only); repeatable, one server\n"
    "                            each (default 127.0.0.2)\n"
    "  --duration SECONDS        end after this long (default: run until a signal)\n"
    "  --motion CH:SECONDS       flag motion in channel CH's video: its first frame, then\n"
    "                            one frame every SECONDS (0: every frame); repeatable\n"
    "  --mp3-out FILE            write the MP3 frames received on port 8000 to FILE; with\n"
    "                            several --bind, FILE-ADDR for each\n"
    "  --frame-log FILE          write a line per video frame sent to FILE: channel, frame\n"
    "                            number, key flag, size and MD5; with several --bind,\n"
    "                            FILE-ADDR for each\n"
    "  --keepalive-timeout SECONDS  end a link after no keep-alive for this long (default 10)\n"
    "  --reboot-time SECONDS     after a reset command, answer nothing for this long\n"
    "                            (default 0)\n"
    "  --header-period SECONDS   repeat the stream headers this often (default 2)\n"
    "\n"
    "Fault switches (for tests):\n"
    "  --refuse-link CODE        answer link requests with status CODE (1-255)\n"
    "  --refuse-config CODE      answer configuration commands with status CODE (1-255)\n"
    "  --probe-status CODE       answer readiness probes with status CODE (e.g. 255)\n"
    "  --mute-keepalive AFTER[:FOR]  stop answering keep-alives AFTER seconds after each\n"
    "                            accepted link, for FOR seconds (default: until SIGUSR1)\n"
    "  --drop-every N            drop every N-th video fragment\n"
    "  --help                    show this text\n"
    "\n"
    "Signals: SIGUSR1 stops or resumes keep-alive replies; SIGUSR2 drops the next video\n"
    "fragment; SIGINT and SIGTERM end the program.\n"
    "\n"
    "Exit codes: 0 ended normally; 1 a server could not start (address or port not\n"
    "available); 2 usage error (the bad option or value is named).\n";

bool parseSeconds(const char* text, milliseconds* out) {
  const auto value = stationhub::platform::ParseSeconds(text);
  if (!value || *value > 1e6) return false;
  *out = milliseconds(static_cast<int64_t>(*value * 1000.0 + 0.5));
  return true;
}

bool parseInt(const char* text, int low, int high, int* out) {
  const auto value = stationhub::platform::ParseInt(text, low, high);
  if (!value) return false;
  *out = static_cast<int>(*value);
  return true;
}

std::string mp3PathFor(const std::string& path, const std::string& address, bool several) {
  if (!several || path.empty()) return path;
  return path + "-" + address;
}

int usageError(const char* message, const char* value) {
  std::fprintf(stderr, "vidara-sim: %s%s%s (see vidara-sim --help)\n", message, value ? ": " : "",
               value ? value : "");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> addresses;
  ServerOptions base;
  milliseconds duration{-1};

  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    static const char* const kValued[] = {
        "--bind",        "--duration",          "--motion",       "--mp3-out",
        "--frame-log",   "--keepalive-timeout", "--reboot-time",  "--header-period",
        "--refuse-link", "--refuse-config",     "--probe-status", "--mute-keepalive",
        "--drop-every"};
    bool known = false;
    for (const char* name : kValued) known = known || std::strcmp(arg, name) == 0;
    if (!known) return usageError("unknown option", arg);
    const char* v = value();
    if (v == nullptr) return usageError("missing value for", arg);
    if (std::strcmp(arg, "--bind") == 0) {
      addresses.emplace_back(v);
    } else if (std::strcmp(arg, "--duration") == 0) {
      if (!parseSeconds(v, &duration)) return usageError("bad --duration", v);
    } else if (std::strcmp(arg, "--motion") == 0) {
      int channel = 0;
      milliseconds period{};
      const char* colon = std::strchr(v, ':');
      if (colon == nullptr || !parseInt(std::string(v, colon).c_str(), 0, 3, &channel) ||
          !parseSeconds(colon + 1, &period))
        return usageError("bad --motion (want CH:SECONDS, CH 0-3)", v);
      base.motionPeriod[static_cast<size_t>(channel)] = period;
    } else if (std::strcmp(arg, "--mp3-out") == 0) {
      base.mp3OutPath = v;
    } else if (std::strcmp(arg, "--frame-log") == 0) {
      base.frameLogPath = v;
    } else if (std::strcmp(arg, "--keepalive-timeout") == 0) {
      if (!parseSeconds(v, &base.keepAliveTimeout)) return usageError("bad --keepalive-timeout", v);
    } else if (std::strcmp(arg, "--reboot-time") == 0) {
      if (!parseSeconds(v, &base.rebootTime)) return usageError("bad --reboot-time", v);
    } else if (std::strcmp(arg, "--header-period") == 0) {
      if (!parseSeconds(v, &base.headerPeriod) || base.headerPeriod.count() < 100)
        return usageError("bad --header-period (at least 0.1)", v);
    } else if (std::strcmp(arg, "--refuse-link") == 0) {
      if (!parseInt(v, 1, 255, &base.linkRefusal)) return usageError("bad --refuse-link", v);
    } else if (std::strcmp(arg, "--refuse-config") == 0) {
      if (!parseInt(v, 1, 255, &base.configRefusal)) return usageError("bad --refuse-config", v);
    } else if (std::strcmp(arg, "--probe-status") == 0) {
      if (!parseInt(v, 0, 255, &base.probeStatus)) return usageError("bad --probe-status", v);
    } else if (std::strcmp(arg, "--mute-keepalive") == 0) {
      const char* colon = std::strchr(v, ':');
      const std::string after = colon ? std::string(v, colon) : std::string(v);
      if (!parseSeconds(after.c_str(), &base.keepAliveMuteAfter) ||
          (colon && !parseSeconds(colon + 1, &base.keepAliveMuteFor)))
        return usageError("bad --mute-keepalive (want AFTER[:FOR])", v);
    } else if (std::strcmp(arg, "--drop-every") == 0) {
      if (!parseInt(v, 1, 1000000, &base.dropEvery)) return usageError("bad --drop-every", v);
    } else {
      return usageError("unknown option", arg);
    }
  }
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

  const auto deadline = duration.count() >= 0 ? std::chrono::steady_clock::now() + duration
                                              : std::chrono::steady_clock::time_point::max();
  bool running = true;
  while (running) {
    if (std::chrono::steady_clock::now() >= deadline) break;
    timespec wait{0, 100 * 1000 * 1000};
    const int signal = sigtimedwait(&signals, nullptr, &wait);
    switch (signal) {
      case SIGINT:
      case SIGTERM:
        running = false;
        break;
      case SIGUSR1:
        for (auto& server : servers) server->setKeepAliveReplies(!server->answeringKeepAlives());
        break;
      case SIGUSR2:
        for (auto& server : servers) server->dropVideoFragments(1);
        break;
      default:
        break;
    }
  }
  for (auto& server : servers) server->stop();
  return 0;
}
