#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "devicelink/DeviceProtocol.h"
#include "link/UdpEndpoint.h"
#include "tools/vidara-sim/ImaAdpcmEncoder.h"
#include "tools/vidara-sim/SimProtocol.h"

namespace stationhub::vidarasim {

// The link the streams follow, as the server last set it.
struct StreamLink {
  uint64_t generation = ~0ull;  // a new one for every link, unlink and configuration change
  bool linked = false;
  ConfigurationRecord record;
  uint32_t host = 0;  // network order
  uint16_t port = 0;
};

// What the streamer needs from its server; called on the stream thread.
class StreamerHost {
 public:
  using Clock = std::chrono::steady_clock;

  virtual ~StreamerHost() = default;
  // True once the server is stopping.
  virtual bool streamStopping() const = 0;
  // Copies the server's link into `link` when its generation has moved on;
  // returns whether it had.
  virtual bool followLink(StreamLink& link) = 0;
  // Waits until the link's generation is no longer `seen`, the server stops,
  // or `deadline` passes.
  virtual void waitForLink(uint64_t seen, Clock::time_point deadline) = 0;
  // Counters of the server's statistics; each wakes its waiters.
  virtual void countHeaders(uint32_t sent) = 0;
  virtual void countVideoFrame(int channel, bool key, bool motion) = 0;
  virtual void countAudioFrame(int channel) = 0;
  virtual void countOversizedFrame() = 0;
  virtual void countDroppedFragment() = 0;
  // One event line of the server's log.
  virtual void streamLog(std::string_view line) = 0;
};

// The stream side of a simulated video server: while a link stands it encodes
// and sends the enabled channels to the link's AV_LocalPort, from its own
// socket, paced by the configured frame rate.
//
// - Video: each enabled channel's moving test picture, MPEG-4 coded at the
//   record's size, rate, key interval and quantizer, in fragments of up to
//   1400 bytes of frame data (larger ones, up to what a datagram holds, for a
//   frame that would need more than 255 fragments; a frame larger still is
//   skipped, its frame number used up).
// - Audio: each enabled channel's tone, IMA ADPCM blocks of 1009 samples at
//   8000 Hz, one block a frame, every frame a key frame.
// - Stream headers: at link, at every change and then every headerPeriod.
// - Pacing: frames are due at fixed intervals from the link; after a stall
//   the streams go on from now instead of sending a burst of late frames.
//
// run() is the stream thread; the fault switches may be called from any
// thread (faultLock_ guards them). Everything else belongs to the stream
// thread; a new run() starts every channel from the beginning.
class SimStreamer {
 public:
  using Clock = std::chrono::steady_clock;

  SimStreamer(StreamerHost& host, std::string stationName, std::chrono::milliseconds headerPeriod);
  ~SimStreamer();
  SimStreamer(const SimStreamer&) = delete;
  SimStreamer& operator=(const SimStreamer&) = delete;

  // Binds the stream socket to `address` (network order) on a port of the
  // system's choice. False, with errno set, when it cannot.
  bool open(uint32_t address);
  // Closes the socket; call when run() has returned.
  void close();
  // A file that gets a line for every video frame sent: channel, frame number,
  // key (1 or 0), size and the MD5 of the frame's bytes, then its motion flag
  // (1 or 0) and when it was sent (ms since 1970), so that a test can
  // compare a recording with what was sent. Null for none; set it only while
  // run() is not running. The caller keeps the file open meanwhile.
  void setFrameLog(FILE* log) { frameLog_ = log; }
  // Paint the sending clock as a machine-readable marker into each picture's
  // top rows (for measuring a viewer's delay): 24 bits of the milliseconds
  // since the epoch, most significant first, each a 14x14 block from x = 8,
  // white for one; below them the same blocks inverted, as a check.
  void setTimeMarker(bool on) { timeMarker_ = on; }

  // The stream thread's body: follows the link and streams until the host stops.
  void run();

  // Fault switches.
  // Drops the next `count` video fragments that would be sent.
  void dropVideoFragments(int count);
  // Drops every n-th video fragment (0: none).
  void setDropEvery(int n);
  // Negative: no motion; 0: every frame; else the first frame and then one a period.
  void setMotion(int channel, std::chrono::milliseconds period);
  // Motion in every frame of the channel from `start` after each link for
  // `length` (a burst); adds to the bursts and the schedule above.
  void addMotionBurst(int channel, std::chrono::milliseconds start,
                      std::chrono::milliseconds length);

 private:
  struct Channel;

  void startRun();
  void reconfigure();
  void followMotionSchedule(bool restart);
  void sendDue(Clock::time_point now);
  void sendHeaders();
  void sendVideoFrame(int channel, Clock::time_point now);
  void sendAudioFrame(int channel);
  bool takeMotion(int channel, Clock::time_point now);
  bool takeFragmentDrop();
  bool send(const uint8_t* data, size_t size);
  void log(const char* format, ...) __attribute__((format(printf, 2, 3)));

  StreamerHost& host_;
  const std::string stationName_;
  const std::chrono::milliseconds headerPeriod_;
  link::UdpEndpoint socket_;

  // Stream thread only.
  std::array<std::unique_ptr<Channel>, kChannels> channels_;
  StreamLink link_;
  Clock::time_point nextVideo_{};
  Clock::time_point nextAudio_{};
  Clock::time_point nextHeader_{};
  std::chrono::nanoseconds videoInterval_{40000000};
  uint64_t videoFragments_ = 0;  // video fragments due so far, dropped or sent
  std::array<int16_t, ImaAdpcmEncoder::kSamplesPerBlock> pcm_{};
  std::array<uint8_t, ImaAdpcmEncoder::kBlockAlign> block_{};
  uint8_t datagram_[devicelink::kStreamDatagramMax] = {};
  FILE* frameLog_ = nullptr;
  bool timeMarker_ = false;

  // Fault switches, guarded by faultLock_.
  std::mutex faultLock_;
  int dropNext_ = 0;
  int dropEvery_ = 0;
  std::array<std::chrono::milliseconds, kChannels> motionPeriod_{};
  bool motionChanged_ = false;  // a period was set since the stream thread last looked
  struct MotionBurst {
    int channel;
    std::chrono::milliseconds start;
    std::chrono::milliseconds length;
  };
  std::vector<MotionBurst> motionBursts_;
  // Stream thread only: when the link that the bursts count from was made.
  Clock::time_point linkedAt_{};
};

}  // namespace stationhub::vidarasim
