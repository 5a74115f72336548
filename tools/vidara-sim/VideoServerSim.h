#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "link/UdpEndpoint.h"
#include "tools/vidara-sim/SimProtocol.h"
#include "tools/vidara-sim/SimStreamer.h"

namespace stationhub::vidarasim {

// Where a server's event lines go; each call is one line without its newline.
// It may be called with the server's lock held, so it must not call the server.
using LogSink = std::function<void(std::string_view line)>;
// Standard output, one line a call, flushed, safe from several threads.
void logToStdout(std::string_view line);

struct ServerOptions {
  std::string address;  // a loopback IPv4 address, dotted
  // Station name shown in the picture; the address when empty.
  std::string stationName;
  // The server ends its link when no keep-alive command came for this long.
  std::chrono::milliseconds keepAliveTimeout{10000};
  // After a reset command the server answers nothing for this long (its reboot).
  std::chrono::milliseconds rebootTime{0};
  // Stream headers go out at link, at every change and then at this period.
  std::chrono::milliseconds headerPeriod{2000};
  // Faults at start (all can be changed while running).
  int linkRefusal = 0;    // 0 accept; otherwise the status of link replies (1..255)
  int configRefusal = 0;  // 0 apply; otherwise the status of configuration replies
  int probeStatus = 0;    // status byte of readiness probe replies
  // Keep-alive replies stop this long after each accepted link (negative: never)...
  std::chrono::milliseconds keepAliveMuteAfter{-1};
  // ...and resume this long later (0: only when told).
  std::chrono::milliseconds keepAliveMuteFor{0};
  int dropEvery = 0;  // drop every n-th video fragment (0: none)
  // Motion schedule per channel: negative off, 0 every frame, else one flagged frame a period.
  std::array<std::chrono::milliseconds, kChannels> motionPeriod{
      std::chrono::milliseconds(-1), std::chrono::milliseconds(-1), std::chrono::milliseconds(-1),
      std::chrono::milliseconds(-1)};
  // Motion in every frame of a channel for a while, counted from each link.
  struct MotionBurst {
    int channel = 0;
    std::chrono::milliseconds start{0};
    std::chrono::milliseconds length{0};
  };
  std::vector<MotionBurst> motionBursts;
  std::string mp3OutPath;  // received MP3 frames are appended here when set
  // When set, one line per video frame sent: "CH NUMBER KEY SIZE MD5 MOTION MS" (for
  // tests that check what a receiver got against what was sent).
  std::string frameLogPath;
  bool timeMarker = false;  // paint the sending clock into each picture (SimStreamer)
  LogSink log = logToStdout;
};

// What the server has seen and done, for tests and for the closing summary.
struct SimStats {
  bool linked = false;
  ConfigurationRecord record;
  uint32_t hostAddress = 0;  // network order, from the last link request
  uint16_t replyPort = 0;
  uint16_t streamPort = 0;
  uint32_t linkRequests = 0;
  uint32_t linksAccepted = 0;
  uint32_t probes = 0;
  uint32_t queries = 0;
  uint32_t configCommands = 0;
  uint32_t keepAlives = 0;
  uint32_t keepAliveReplies = 0;
  uint32_t keepAliveTimeouts = 0;
  uint32_t resets = 0;
  uint32_t unlinks = 0;
  uint32_t headersSent = 0;
  std::array<uint32_t, kChannels> videoFrames{};
  std::array<uint32_t, kChannels> keyFrames{};
  std::array<uint32_t, kChannels> audioFrames{};
  std::array<uint32_t, kChannels> motionFrames{};
  uint32_t fragmentsDropped = 0;
  uint32_t oversizedFrames = 0;
  uint32_t mp3Packets = 0;
  uint32_t mp3FramesWritten = 0;
  uint32_t mp3SequenceErrors = 0;
  uint32_t mp3BadPackets = 0;
  uint32_t serialConnections = 0;
  uint64_t serialBytesEchoed = 0;
  uint32_t refusedDestinations = 0;
};

// One simulated video server on one loopback address: the device protocol's
// server side on UDP 8000 to 8002 and TCP 8100. A control thread answers
// requests, takes MP3 frames and echoes serial bytes; a stream thread (a
// SimStreamer) encodes and sends the enabled channels while a link stands.
// Every send goes to an address inside 127.0.0.0/8 or nowhere.
//
// How this server behaves where the device's behaviour is its own business:
// - bytes 0 to 3 of every reply are zero (the link never reads them);
// - it refuses only when told to, or with status 8 for a record outside the
//   value tables; it never sends status 2 on its own;
// - without keep-alive commands for keepAliveTimeout (10 s) it ends the link:
//   streams stop, the serial connection closes, and later keep-alives go
//   unanswered so that the link side declares it gone and links again;
// - the quantization is the encoder's fixed quantizer; the motion sensitivity
//   is kept and reported by queries, while motion flags follow the schedule only;
// - a reset ends the link and keeps the configuration; with rebootTime the
//   server then hears nothing for that long;
// - a link request while linked replaces the link (new destination and record);
//   probes never change the link;
// - the MP3 sequence check carries across links, as the link's own numbering does.
class VideoServerSim : private StreamerHost {
 public:
  explicit VideoServerSim(ServerOptions options);
  ~VideoServerSim() override;
  VideoServerSim(const VideoServerSim&) = delete;
  VideoServerSim& operator=(const VideoServerSim&) = delete;

  // Binds the four ports and starts both threads. False (and why) when the
  // address is not loopback, a port is taken or the MP3 file cannot be opened.
  bool start(std::string* error = nullptr);
  // Ends both threads (within about 100 ms) and closes everything; idempotent.
  void stop();

  // Fault switches, callable from any thread at any time.
  void setLinkRefusal(int status);
  void setConfigRefusal(int status);
  void setProbeStatus(int status);
  // Stops (false) or resumes (true) keep-alive replies until told otherwise.
  void setKeepAliveReplies(bool answer);
  // Stops keep-alive replies now for `span`, then resumes them.
  void muteKeepAlivesFor(std::chrono::milliseconds span);
  bool answeringKeepAlives() const;
  // Drops the next `count` video fragments that would be sent.
  void dropVideoFragments(int count);
  void setDropEvery(int n);
  // Negative: no motion; 0: every frame; else the first frame and then one a period.
  void setMotion(int channel, std::chrono::milliseconds period);

  SimStats stats() const;
  // Waits until `done(stats)` holds or the timeout passes; returns whether it held.
  // `done` runs under the server's lock: it must not call the server.
  bool waitFor(const std::function<bool(const SimStats&)>& done,
               std::chrono::milliseconds timeout) const;

  const std::string& address() const { return options_.address; }

 private:
  using Clock = std::chrono::steady_clock;

  // StreamerHost, for the stream thread.
  bool streamStopping() const override { return stop_.load(); }
  bool followLink(StreamLink& link) override;
  void waitForLink(uint64_t seen, Clock::time_point deadline) override;
  void countHeaders(uint32_t sent) override;
  void countVideoFrame(int channel, bool key, bool motion) override;
  void countAudioFrame(int channel) override;
  void countOversizedFrame() override;
  void countDroppedFragment() override;
  void streamLog(std::string_view line) override;

  void controlLoop();
  void handleLinkRequest(const uint8_t* data, int size);
  void handleCommand(const uint8_t* data, int size);
  void handleMp3(const uint8_t* data, int size);
  void acceptSerial();
  void serviceSerial();
  void housekeeping(Clock::time_point now);
  // Ends the link (streams stop, serial connection closed). Caller holds mutex_.
  void endLinkLocked(const char* why);
  void logRecord(const char* what, const ConfigurationRecord& record);
  bool keepAliveMutedLocked(Clock::time_point now) const;
  void sendReply(link::UdpEndpoint& from, uint32_t host, uint16_t port, const uint8_t* data,
                 size_t size);
  void log(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void changed();  // wakes waiters and the stream thread; caller holds mutex_

  ServerOptions options_;
  uint32_t address_ = 0;  // network order

  // Sockets: the control thread owns the UDP and TCP ones, the streamer its own.
  link::UdpEndpoint mp3Socket_;
  link::UdpEndpoint linkSocket_;
  link::UdpEndpoint commandSocket_;
  link::UdpEndpoint serialListener_;
  link::UdpEndpoint serialConnection_;
  std::unique_ptr<FILE, int (*)(FILE*)> mp3File_{nullptr, &std::fclose};
  // One line a video frame sent, written by the streamer (--frame-log).
  std::unique_ptr<FILE, int (*)(FILE*)> frameLog_{nullptr, &std::fclose};
  // The stream side with its fault switches (dropped fragments, motion).
  SimStreamer streamer_;

  std::thread controlThread_;
  std::thread streamThread_;
  std::atomic<bool> stop_{false};
  bool started_ = false;

  // Guarded by mutex_: link state, the control side's faults and counters,
  // shared by the control thread, the stream thread and callers of the fault
  // switches. changed_ wakes the stream thread and waitFor() whenever any of
  // it moves.
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  SimStats stats_;
  uint64_t generation_ = 0;  // bumped by every link, unlink and configuration change
  bool replyKnown_ = false;  // a link request has named where replies go
  Clock::time_point lastKeepAlive_{};
  bool muteManual_ = false;
  Clock::time_point muteFrom_ = Clock::time_point::max();
  Clock::time_point muteUntil_ = Clock::time_point::max();
  bool mutedLogged_ = false;
  Clock::time_point rebootUntil_{};
  bool rebooting_ = false;
  int linkRefusal_ = 0;
  int configRefusal_ = 0;
  int probeStatus_ = 0;
  bool mp3ExpectKnown_ = false;
  uint16_t mp3Expected_ = 0;
  Clock::time_point lastMp3_{};
  bool closeSerial_ = false;  // set under mutex_, acted on by the control thread
};

}  // namespace stationhub::vidarasim
