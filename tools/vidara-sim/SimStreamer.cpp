/*
 * Runs the simulated server's stream thread. run() loops until the host stops: it copies the
 * latest link from the host, resets the motion schedule and the encoders when a new linked
 * generation arrives, and sends whatever headers, video frames and audio blocks are due. It then
 * sleeps until the earliest next deadline or a link change. Each video frame is painted, encoded,
 * split into fragments and passed through the fault switches, which other threads set under
 * faultLock_. Every datagram leaves through one UDP socket, and only toward a loopback address.
 */
#include "tools/vidara-sim/SimStreamer.h"

#include <sys/socket.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <numbers>

extern "C" {
#include <libavutil/md5.h>
}

#include "tools/vidara-sim/ImaAdpcmEncoder.h"
#include "tools/vidara-sim/Mpeg4Encoder.h"
#include "tools/vidara-sim/TestPicture.h"

namespace stationhub::vidarasim {

namespace dl = devicelink;

namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// Video fragments carry up to this much frame data; a frame that would need
// more than 255 such fragments uses larger ones, up to what a 1500-byte
// datagram holds.
constexpr size_t kFragmentData = 1400;
// The enlarged fragment size may not exceed this, and a frame that would need more is skipped.
constexpr size_t kMaxFragmentData = dl::kFragmentDataMax;
constexpr size_t kMaxFrameBytes = dl::kFrameBufferSize - 1;

constexpr int kAudioRate = 8000;
// The audio header's bit rate: 508-byte blocks of 1009 samples at 8000 Hz is
// 4027 bytes a second.
constexpr uint32_t kAudioBitRate = 4027 * 8;
// Each channel gets its own tone so that the channels' audio can be told apart.
constexpr double kToneHz[kChannels] = {440.0, 554.37, 659.25, 880.0};
constexpr double kToneAmplitude = 9000.0;

// While no link stands, the stream thread looks at the link this often.
constexpr milliseconds kUnlinkedWait{200};

}  // namespace

// One channel's encoders, test picture, tone and frame numbers, and its motion schedule.
struct SimStreamer::Channel {
  // The channel index turns the test picture's colour wheel, so each channel paints different
  // colours.
  explicit Channel(int index) : picture(index) {}

  Mpeg4Encoder video;
  TestPicture picture;
  ImaAdpcmEncoder audio;
  double tonePhase = 0.0;
  // Frame numbers are 8 bits wide and wrap from 255 back to 0.
  uint8_t videoNumber = 0;
  uint8_t audioNumber = 0;
  uint32_t pictureIndex = 0;
  // A negative period means no scheduled motion. followMotionSchedule copies this value from
  // motionPeriod_.
  milliseconds motionPeriod{-1};
  Clock::time_point nextMotion{};
};

SimStreamer::SimStreamer(StreamerHost& host, std::string stationName, milliseconds headerPeriod)
    : host_(host), stationName_(std::move(stationName)), headerPeriod_(headerPeriod) {
  for (int ch = 0; ch < kChannels; ++ch) channels_[ch] = std::make_unique<Channel>(ch);
  // Every channel starts with scheduled motion switched off.
  motionPeriod_.fill(milliseconds(-1));
}

SimStreamer::~SimStreamer() = default;

bool SimStreamer::open(uint32_t address) {
  const sockaddr_in sin = link::ipv4Address(address, 0);
  if (!socket_.Create(0, link::UdpEndpoint::kDatagram) ||
      !socket_.BindAddress(reinterpret_cast<const sockaddr*>(&sin), sizeof(sin)))
    return false;
  // A 1 MiB send buffer gives room for the fragments of several channels' frames that are sent
  // back to back.
  const int sendBuffer = 1 << 20;
  setsockopt(socket_.handle(), SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof(sendBuffer));
  return true;
}

void SimStreamer::close() {
  socket_.Close();
}

// ---- fault switches ------------------------------------------------------

void SimStreamer::dropVideoFragments(int count) {
  std::lock_guard lock(faultLock_);
  // Drop requests add up: two calls with 3 drop the next 6 fragments. A negative count adds
  // nothing.
  dropNext_ += std::max(0, count);
}

void SimStreamer::setDropEvery(int n) {
  std::lock_guard lock(faultLock_);
  dropEvery_ = std::max(0, n);
}

void SimStreamer::setMotion(int channel, milliseconds period) {
  if (channel < 0 || channel >= kChannels) return;
  std::lock_guard lock(faultLock_);
  motionPeriod_[channel] = period;
  motionChanged_ = true;
}

void SimStreamer::addMotionBurst(int channel, milliseconds start, milliseconds length) {
  if (channel < 0 || channel >= kChannels) return;
  std::lock_guard lock(faultLock_);
  motionBursts_.push_back({channel, start, length});
}

// ---- the stream thread -----------------------------------------------------

void SimStreamer::run() {
  startRun();
  while (!host_.streamStopping()) {
    // restart is true only when followLink brought a new generation that is linked. An unlink also
    // moves the generation, but it leaves linked false and takes the waiting branch below.
    const bool restart = host_.followLink(link_) && link_.linked;
    if (!link_.linked) {
      // Waking on a generation change, or after at most 200 ms, rechecks both the link and the
      // stop flag.
      host_.waitForLink(link_.generation, Clock::now() + kUnlinkedWait);
      continue;
    }
    // The motion schedule is reset before reconfigure, so the first frame after a new link can
    // already carry the flag.
    followMotionSchedule(restart);
    if (restart) reconfigure();
    sendDue(Clock::now());
    // The thread sleeps until the earliest of the three deadlines, and a link change wakes it
    // early.
    host_.waitForLink(link_.generation, std::min({nextHeader_, nextVideo_, nextAudio_}));
  }
}

void SimStreamer::startRun() {
  // All per-channel state, the link and the deadlines return to their starting values, so a new
  // run behaves like the first one.
  for (auto& c : channels_) {
    c->video.close();
    c->audio.reset();
    c->tonePhase = 0.0;
    c->videoNumber = 0;
    c->audioNumber = 0;
    c->pictureIndex = 0;
    c->motionPeriod = milliseconds(-1);
    c->nextMotion = {};
  }
  link_ = StreamLink{};
  nextVideo_ = nextAudio_ = nextHeader_ = {};
  // 40 ms is 25 frames/s, the interval in use until a record sets another.
  videoInterval_ = nanoseconds(40000000);
  videoFragments_ = 0;
}

// A new link or configuration: the encoders follow the record, and every
// stream (headers included) is due at once.
void SimStreamer::reconfigure() {
  const ConfigurationRecord& record = link_.record;
  VideoFormat format;
  format.width = recordWidth(record);
  format.height = recordHeight(record);
  format.rateNumerator = rateNumerator(record);
  format.rateDenominator = rateDenominator(record);
  format.keyInterval = keyInterval(record);
  format.quantizer = record.quantization;
  for (int ch = 0; ch < kChannels; ++ch) {
    Mpeg4Encoder& encoder = channels_[ch]->video;
    // A disabled channel releases its encoder. An enabled channel keeps its encoder while the
    // format is unchanged, so its key-frame cycle is not restarted.
    if (!record.videoEnabled(ch)) {
      encoder.close();
      continue;
    }
    if (encoder.isOpen() && encoder.format() == format) continue;
    std::string error;
    // A failed open leaves the channel closed, and sendVideoFrame then skips it on every tick.
    if (!encoder.open(format, &error)) log("channel %d: %s", ch, error.c_str());
  }
  // For example, PAL at frame-rate code 1 gives 1e9 * 2 / 25 = 80,000,000 ns, which is 12.5
  // frames/s.
  videoInterval_ =
      nanoseconds(static_cast<int64_t>(1e9 * rateDenominator(record) / rateNumerator(record)));
  // With every deadline set to now, the next sendDue sends headers, video and audio together.
  nextVideo_ = nextAudio_ = nextHeader_ = Clock::now();
}

// A new link, or a motion period set since the last look, starts the schedule
// again: each channel's next flagged frame is its next frame.
void SimStreamer::followMotionSchedule(bool restart) {
  std::lock_guard lock(faultLock_);
  // linkedAt_ moves on with each new link, so burst times always count from the latest link.
  if (restart) linkedAt_ = Clock::now();
  if (!motionChanged_ && !restart) return;
  motionChanged_ = false;
  const auto now = Clock::now();
  for (int ch = 0; ch < kChannels; ++ch) {
    channels_[ch]->motionPeriod = motionPeriod_[ch];
    channels_[ch]->nextMotion = now;
  }
}

void SimStreamer::sendDue(Clock::time_point now) {
  if (now >= nextHeader_) {
    sendHeaders();
    // Header deadlines count from now rather than from the previous deadline, so late headers
    // never pile up.
    nextHeader_ = now + headerPeriod_;
  }
  if (now >= nextVideo_) {
    for (int ch = 0; ch < kChannels; ++ch)
      if (link_.record.videoEnabled(ch)) sendVideoFrame(ch, now);
    // Adding to the old deadline instead of to now keeps the average frame rate exact despite
    // wake-up jitter.
    nextVideo_ += videoInterval_;
    // After a stall, go on from now instead of sending a burst of late frames.
    if (nextVideo_ < now) nextVideo_ = now + videoInterval_;
  }
  if (now >= nextAudio_) {
    const nanoseconds audioInterval(
        static_cast<int64_t>(1e9 * ImaAdpcmEncoder::kSamplesPerBlock / kAudioRate));  // 126.125 ms
    for (int ch = 0; ch < kChannels; ++ch)
      if (link_.record.audioEnabled(ch)) sendAudioFrame(ch);
    nextAudio_ += audioInterval;
    if (nextAudio_ < now) nextAudio_ = now + audioInterval;
  }
}

void SimStreamer::sendHeaders() {
  const ConfigurationRecord& record = link_.record;
  int sent = 0;
  if (anyVideo(record)) {
    const link::VideoHeader header{
        .width = static_cast<uint16_t>(recordWidth(record)),
        .height = static_cast<uint16_t>(recordHeight(record)),
        .frameRateDivisor = static_cast<uint8_t>(rateDenominator(record))};
    // send returns a bool, so sent counts the headers the socket accepted, from 0 to 2.
    sent += send(datagram_, dl::buildVideoHeader(datagram_, sizeof(datagram_), header));
  }
  if (anyAudio(record)) {
    sent +=
        send(datagram_, dl::buildAudioHeader(datagram_, sizeof(datagram_),
                                             {.sampleRate = kAudioRate, .bitRate = kAudioBitRate}));
  }
  host_.countHeaders(static_cast<uint32_t>(sent));
}

void SimStreamer::sendVideoFrame(int ch, Clock::time_point now) {
  Channel& c = *channels_[ch];
  const ConfigurationRecord& record = link_.record;
  PlanarPicture picture{};
  if (!c.video.isOpen() || !c.video.picture(&picture)) return;
  // The overlay carries the station, the channel and its format, the wall-clock time to the
  // millisecond, and the channel's frame count.
  char line1[64], line2[64], line3[64], line4[64];
  std::snprintf(line1, sizeof(line1), "VIDARA %s", stationName_.c_str());
  std::snprintf(line2, sizeof(line2), "CH %d  %dX%d  Q%u", ch, recordWidth(record),
                recordHeight(record), record.quantization);
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm local{};
  localtime_r(&ts.tv_sec, &local);
  std::snprintf(line3, sizeof(line3), "%02d:%02d:%02d.%03ld", local.tm_hour, local.tm_min,
                local.tm_sec, ts.tv_nsec / 1000000);
  std::snprintf(line4, sizeof(line4), "FRAME %u", c.pictureIndex);
  const std::string_view lines[4] = {line1, line2, line3, line4};
  // pictureIndex drives the drifting bands and the bouncing block. It advances even when the
  // encode below fails.
  c.picture.paint(picture, c.pictureIndex++, lines, 4);
  if (timeMarker_) {
    // Only the low 24 bits of the millisecond clock fit in the marker, so it wraps every 2^24 ms,
    // about 4.7 hours.
    const uint32_t ms =
        static_cast<uint32_t>((ts.tv_sec * 1000LL + ts.tv_nsec / 1000000) & 0xffffff);
    for (int b = 0; b < 24; ++b) {
      const bool one = ((ms >> (23 - b)) & 1) != 0;
      for (int row = 0; row < 2; ++row) {
        // In row 0 a one bit is white. Comparing with row == 1 inverts the colour in the second
        // row.
        const uint8_t luma = (one != (row == 1)) ? 235 : 16;
        for (int y = row * 14; y < row * 14 + 14 && y < picture.height; ++y)
          for (int x = 8 + 14 * b; x < 8 + 14 * b + 14 && x < picture.width; ++x)
            picture.planes[0][y * picture.strides[0] + x] = luma;
        // The chroma under each block is set to neutral 128 at half resolution (7x7 cells from x =
        // 4), so the marker shows as pure grey and white.
        for (int y = row * 7; y < row * 7 + 7; ++y)
          for (int x = 4 + 7 * b; x < 4 + 7 * b + 7 && x < picture.width / 2; ++x) {
            picture.planes[1][y * picture.strides[1] + x] = 128;
            picture.planes[2][y * picture.strides[2] + x] = 128;
          }
      }
    }
  }
  Mpeg4Encoder::Frame frame;
  if (!c.video.encode(&frame)) {
    log("channel %d: encoding failed", ch);
    return;
  }
  // The number is taken before the size check, so a skipped frame still uses one up.
  const uint8_t number = c.videoNumber++;
  const bool motion = takeMotion(ch, now);
  const size_t size = static_cast<size_t>(frame.size);
  // per is the smallest fragment size that fits the frame into 255 fragments, but never below
  // 1400. Frames up to 255 * 1400 = 357,000 bytes keep 1400-byte fragments.
  const size_t per = std::max<size_t>(kFragmentData, (size + 254) / 255);
  if (per > kMaxFragmentData || size > kMaxFrameBytes) {
    // Its frame number is used up, so the link sees the loss and waits for a key frame.
    host_.countOversizedFrame();
    log("channel %d: frame %u of %zu bytes is too large to send; skipped", ch, number, size);
    return;
  }
  // An empty frame still goes out as one fragment of length 0.
  const int count = size == 0 ? 1 : static_cast<int>((size + per - 1) / per);
  const uint8_t flags = dl::fragmentFlags(ch, frame.key, motion);
  for (int i = 0; i < count; ++i) {
    const size_t offset = static_cast<size_t>(i) * per;
    const size_t length = std::min(per, size - offset);
    // A dropped fragment leaves its index missing while count stays the same, so the receiver sees
    // the frame as incomplete.
    if (takeFragmentDrop()) {
      log("dropped fragment %d of %d of video frame %u on channel %d%s", i, count, number, ch,
          frame.key ? " (key frame)" : "");
      continue;
    }
    send(datagram_, dl::buildFragment(datagram_, sizeof(datagram_), dl::kKindVideo, number,
                                      static_cast<uint8_t>(i), static_cast<uint8_t>(count), flags,
                                      frame.data + offset, length));
  }
  if (frameLog_) {
    uint8_t digest[16];
    // The digest covers the whole encoded frame, including any dropped fragments, so the log
    // records what should have arrived.
    av_md5_sum(digest, frame.data, static_cast<int>(size));
    std::fprintf(frameLog_, "%d %u %d %zu ", ch, number, frame.key ? 1 : 0, size);
    for (uint8_t b : digest) std::fprintf(frameLog_, "%02x", b);
    timespec sent{};
    clock_gettime(CLOCK_REALTIME, &sent);
    std::fprintf(frameLog_, " %d %lld\n", motion ? 1 : 0,
                 static_cast<long long>(sent.tv_sec) * 1000 + sent.tv_nsec / 1000000);
    std::fflush(frameLog_);
  }
  host_.countVideoFrame(ch, frame.key, motion);
  if (motion) log("motion flagged on channel %d, video frame %u", ch, number);
}

void SimStreamer::sendAudioFrame(int ch) {
  Channel& c = *channels_[ch];
  // This is the phase advance per sample; for example, 440 Hz at 8000 Hz is about 0.3456 radians.
  const double step = 2.0 * std::numbers::pi * kToneHz[ch] / kAudioRate;
  double phase = c.tonePhase;
  for (int16_t& sample : pcm_) {
    sample = static_cast<int16_t>(std::lround(kToneAmplitude * std::sin(phase)));
    phase += step;
  }
  // Keeping the phase across blocks makes the tone continuous. fmod keeps the value small so
  // precision does not drift over long runs.
  c.tonePhase = std::fmod(phase, 2.0 * std::numbers::pi);
  // pcm_ and block_ are shared by all channels. Each block is built and sent before the next
  // channel reuses them.
  c.audio.encodeBlock(pcm_.data(), block_.data());
  // Every block decodes on its own, so each audio frame is a key frame.
  send(datagram_,
       dl::buildFragment(datagram_, sizeof(datagram_), dl::kKindAudio, c.audioNumber++, 0, 1,
                         dl::fragmentFlags(ch, true, false), block_.data(), block_.size()));
  host_.countAudioFrame(ch);
}

// The motion schedule: the first frame once it is set, then one a period.
bool SimStreamer::takeMotion(int ch, Clock::time_point now) {
  {
    std::lock_guard lock(faultLock_);
    for (const MotionBurst& b : motionBursts_)
      if (b.channel == ch && now >= linkedAt_ + b.start && now < linkedAt_ + b.start + b.length)
        return true;
  }
  Channel& c = *channels_[ch];
  // With period 0, nextMotion becomes now after each flagged frame, so every frame is flagged.
  if (c.motionPeriod.count() < 0 || now < c.nextMotion) return false;
  c.nextMotion = now + c.motionPeriod;
  return true;
}

bool SimStreamer::takeFragmentDrop() {
  // The counter advances for every fragment, dropped or not. dropNext_ takes precedence, and a
  // dropEvery_ of 10 then drops fragments 10, 20, 30 and so on of the run.
  ++videoFragments_;
  bool drop = false;
  {
    std::lock_guard lock(faultLock_);
    if (dropNext_ > 0) {
      --dropNext_;
      drop = true;
    } else if (dropEvery_ > 0 && videoFragments_ % static_cast<uint64_t>(dropEvery_) == 0) {
      drop = true;
    }
  }
  if (drop) host_.countDroppedFragment();
  return drop;
}

bool SimStreamer::send(const uint8_t* data, size_t size) {
  // Every send goes to an address inside 127.0.0.0/8 or nowhere.
  if (!isLoopback(link_.host)) return false;
  const sockaddr_in to = link::ipv4Address(link_.host, link_.port);
  // A negative result from SendToAddress means failure. True only means the socket accepted the
  // datagram.
  return socket_.SendToAddress(data, static_cast<int>(size), reinterpret_cast<const sockaddr*>(&to),
                               sizeof(to)) >= 0;
}

void SimStreamer::log(const char* format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  if (n < 0) return;
  // vsnprintf returns the length before truncation, so n is capped at the 511 characters actually
  // written.
  host_.streamLog(std::string_view(line, std::min(sizeof(line) - 1, static_cast<size_t>(n))));
}

}  // namespace stationhub::vidarasim
