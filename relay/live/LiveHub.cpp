/*
 * Serves the live wall, each channel's page and its MP4 stream, and a talk upload for each
 * station. Window-thread callbacks (onHeadStreamReady, onDataStreamReady, onFrameDrop,
 * onServerDown) push a channel's headers and frames into its FrameQueue while its feed is not off,
 * and wake its encoder thread through an eventfd. join() starts one encoder thread per channel for
 * the first viewer; encodeLoop() feeds the queue to a LiveEncoder and publishes each fragment into
 * the channel's byte ring under its mutex, and ends after kLinger without viewers. Each stream
 * request waits for the init segment, then a chunked provider copies fragments from the ring,
 * starting at a key frame, until the generation changes. talk() resamples the browser's 16-bit
 * samples and sends MP3 frames to the station.
 */
#include "relay/live/LiveHub.h"

#include <httplib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

extern "C" {
#include <libswresample/swresample.h>
}

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "link/StreamHeaders.h"
#include "media/RecordingStreams.h"
#include "mp3/BladeEncoder.h"
#include "relay/live/LivePages.h"
#include "relay/rtsp/FrameQueue.h"

namespace stationhub::relay::live {

using rtsp::FeedEntry;
using rtsp::FeedKind;
using Clock = std::chrono::steady_clock;

namespace {

// Feed states: the encoder thread sets wanted at its start, the window thread then pushes the kept
// headers and turns the feed on, and the encoder thread sets it off at its end.
constexpr int kOff = 0;
constexpr int kWanted = 1;
constexpr int kOn = 2;
// How long a new viewer waits for the encoder's first key frame.
constexpr std::chrono::seconds kFirstPictureWait{10};
// Frames an encoder may be behind the station (about half a second).
constexpr uint64_t kBacklogFrames = 12;
// The most a viewer hands the connection at once.
constexpr size_t kViewerChunk = 1 << 20;

// Steady-clock nanoseconds, used as the arrival times given to the encoder.
int64_t monotonicNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// Set on every live response: no caching, scripts only from this server, and media also from blob:
// URLs, which the player's media source uses.
void liveHeaders(httplib::Response& res) {
  res.set_header("Cache-Control", "no-store");
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Content-Security-Policy",
                 "default-src 'none'; script-src 'self'; media-src 'self' blob:; "
                 "connect-src 'self'; img-src 'self'; style-src 'unsafe-inline'; "
                 "frame-ancestors 'none'");
  res.set_header("Referrer-Policy", "no-referrer");
}

}  // namespace

struct LiveHub::Channel {
  // Window thread only: the last headers of the channel.
  std::array<uint8_t, 16> videoHeader{};
  std::array<uint8_t, 16> audioHeader{};
  size_t videoHeaderSize = 0;
  size_t audioHeaderSize = 0;
  // Off, wanted (the encoder waits for the headers) or on.
  std::atomic<int> feed{kOff};
  // Set by each join() and taken by the encoder loop, which then asks its encoder for a key frame.
  std::atomic<bool> keyWanted{false};
  // Video frames queued by the window thread, and taken by the encoder: an
  // encoder that falls behind by more than kBacklogFrames drops to the next
  // key frame rather than show the picture ever later.
  std::atomic<uint64_t> videoQueued{0};
  // Counts only the video entries the window thread pushed successfully.
  uint64_t videoTaken = 0;  // Encoder thread.
  rtsp::FrameQueue queue;
  bool queueReady = false;  // Encoder thread.
  // The window thread adds 1 for each frame and stop() adds 1; the encoder thread's read resets
  // the counter, non-blocking.
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

  mutable std::mutex mutex;
  std::condition_variable changed;
  // Guarded by mutex.
  int viewers = 0;
  // running: an encoder thread owns the channel; open: its encoder opened and init is valid;
  // lastLeft: when the last viewer left, which starts the linger.
  bool running = false;
  bool open = false;
  Clock::time_point lastLeft{};
  std::thread thread;
  // The init segment and its codecs; generation counts them, so that a
  // viewer of an older one ends (the page starts over).
  std::vector<uint8_t> init;
  std::string codecs;
  uint64_t generation = 0;
  // The ring of fragments: fragment k at fragments[k % kRingFragments],
  // its bytes from position `start` (counted from the first byte ever).
  struct Fragment {
    uint64_t start = 0;
    uint32_t size = 0;
    bool key = false;
  };
  // Allocated at the first join() and kept afterwards.
  std::unique_ptr<uint8_t[]> ring;
  std::array<Fragment, kRingFragments> fragments{};
  uint64_t fragmentCount = 0;
  uint64_t bytesWritten = 0;

  ~Channel() { ::close(wake); }

  // A fragment larger than half the ring is not kept. The copy wraps at the ring's end, and the
  // start recorded is the absolute byte count, so a fragment's place in the ring is its start
  // modulo kRingBytes. Waiting viewers are woken.
  void publish(const uint8_t* data, size_t size, bool key) {
    if (size > kRingBytes / 2) return;
    std::lock_guard lock(mutex);
    const size_t at = bytesWritten % kRingBytes;
    const size_t first = std::min(size, kRingBytes - at);
    std::memcpy(ring.get() + at, data, first);
    std::memcpy(ring.get(), data + first, size - first);
    fragments[fragmentCount % kRingFragments] = {bytesWritten, static_cast<uint32_t>(size), key};
    ++fragmentCount;
    bytesWritten += size;
    changed.notify_all();
  }
  // Under mutex: whether fragment k is still whole in the ring.
  bool kept(uint64_t k) const {
    // Whole means among the last kRingFragments published and with none of its bytes overwritten,
    // that is, written no more than kRingBytes before the current end.
    if (k >= fragmentCount || fragmentCount - k > kRingFragments) return false;
    return bytesWritten - fragments[k % kRingFragments].start <= kRingBytes;
  }
  // Only for a fragment kept(k) holds, under the mutex; appends its bytes in two parts when they
  // wrap.
  void copyOut(uint64_t k, std::vector<uint8_t>& out) const {
    const Fragment& f = fragments[k % kRingFragments];
    const size_t at = f.start % kRingBytes;
    const size_t first = std::min<size_t>(f.size, kRingBytes - at);
    out.insert(out.end(), ring.get() + at, ring.get() + at + first);
    out.insert(out.end(), ring.get(), ring.get() + (f.size - first));
  }
};

struct LiveHub::Viewer {
  // initSent: the init segment went out; waitKey: skip to a key frame; next: the fragment to send
  // next; generation: that of the init sent.
  bool initSent = false;
  bool waitKey = true;
  uint64_t next = 0;
  uint64_t generation = 0;
  std::vector<uint8_t> buffer;
};

// A station's talk: the browser's samples resampled to the uplink's 44.1 kHz
// and encoded as its MP3 frames (mp3::uplinkConfig, as voxcast does).
struct LiveHub::Talk {
  std::mutex mutex;
  std::unique_ptr<mp3::BladeEncoder> lame;
  mp3::HbeStream stream = 0;
  uint32_t samplesPerChunk = 0;
  uint32_t outputSize = 0;
  SwrContext* resampler = nullptr;
  int rate = 0;
  // The remote address that holds the station, and the time of its last upload, which kTalkGap is
  // measured from.
  std::string talker;
  Clock::time_point last{};
  std::vector<int16_t> pending;
  std::vector<int16_t> resampled;
  std::vector<uint8_t> output;

  ~Talk() { end(); }
  // The MP3 encoder itself stays loaded for the next stream.
  void end() {
    if (stream != 0) lame->beCloseStream(stream);
    stream = 0;
    swr_free(&resampler);
    pending.clear();
  }
};

LiveHub::LiveHub(const SettingsTable& settings, const StationSupervisor& supervisor,
                 StationBank& stations, LiveSettings encoding)
    : settings_(settings), supervisor_(supervisor), stations_(stations), encoding_(encoding) {
  // Every channel and talk is made up front, so pointers to them stay valid for the hub's life.
  for (auto& c : channels_) c = std::make_unique<Channel>();
  for (auto& t : talks_) t = std::make_unique<Talk>();
}

// Returns the HTTP status: 404 for an unknown or unused station, 400 for a rate outside 8 kHz to
// 192 kHz or an odd byte count, 409 while another address talked within kTalkGap, 503 when
// encoding cannot start or fails, and 204 once taken.
int LiveHub::talk(int station, const std::string& from, int rate, const uint8_t* data,
                  size_t size) {
  if (station < 0 || station >= kLinkedStations) return 404;
  if (settings_.get(station).used == 0) return 404;
  if (rate < 8000 || rate > 192000 || size % 2 != 0) return 400;
  Talk& t = *talks_[static_cast<size_t>(station)];
  std::lock_guard lock(t.mutex);
  const auto now = Clock::now();
  // After a gap longer than kTalkGap the station is free, and any address may take it.
  const bool fresh = now - t.last > kTalkGap;
  if (!fresh && t.talker != from) return 409;
  t.last = now;
  t.talker = from;
  if (!t.lame) t.lame = std::make_unique<mp3::BladeEncoder>();
  if (!t.lame->loaded()) return 503;
  // A new stream on a new press, a rate change, or after a failure ended the last one.
  if (fresh || t.rate != rate || t.stream == 0) {
    // A new press of the button: a new MP3 stream, as voxcast starts one.
    t.end();
    const mp3::BeConfig config = mp3::uplinkConfig();
    if (t.lame->beInitStream(&config, &t.samplesPerChunk, &t.outputSize, &t.stream) !=
        mp3::kBeErrSuccessful) {
      t.stream = 0;
      return 503;
    }
    AVChannelLayout mono;
    av_channel_layout_default(&mono, 1);
    if (swr_alloc_set_opts2(&t.resampler, &mono, AV_SAMPLE_FMT_S16,
                            static_cast<int>(config.lame.sampleRate), &mono, AV_SAMPLE_FMT_S16,
                            rate, 0, nullptr) < 0 ||
        swr_init(t.resampler) < 0) {
      t.end();
      return 503;
    }
    t.rate = rate;
    t.output.resize(t.outputSize);
  }
  const int in = static_cast<int>(size / 2);
  // An upper bound on the output, including samples the resampler holds back.
  const int room = swr_get_out_samples(t.resampler, in);
  t.resampled.resize(static_cast<size_t>(std::max(room, 0)));
  uint8_t* outPlanes[1] = {reinterpret_cast<uint8_t*>(t.resampled.data())};
  const uint8_t* inPlanes[1] = {data};
  const int made = swr_convert(t.resampler, outPlanes, room, inPlanes, in);
  if (made > 0) t.pending.insert(t.pending.end(), t.resampled.begin(), t.resampled.begin() + made);
  size_t used = 0;
  // Encodes whole chunks of samplesPerChunk; the rest stays pending for the next upload, and the
  // samples used are erased once after the loop.
  while (t.pending.size() - used >= t.samplesPerChunk) {
    uint32_t length = 0;
    if (t.lame->beEncodeChunk(t.stream, t.samplesPerChunk, t.pending.data() + used, t.output.data(),
                              &length) != mp3::kBeErrSuccessful) {
      t.end();
      return 503;
    }
    used += t.samplesPerChunk;
    if (length > 0)
      stations_.with(station, [&](StationControl& control) {
        control.sendMp3Stream(t.output.data(), static_cast<int32_t>(length));
      });
  }
  t.pending.erase(t.pending.begin(), t.pending.begin() + static_cast<std::ptrdiff_t>(used));
  return 204;
}

LiveHub::~LiveHub() {
  stop();
}

LiveHub::Channel* LiveHub::channel(int station, int ch) const {
  // Channels are laid out station by station; null outside the range, so callers check.
  if (station < 0 || station >= kLinkedStations || ch < 0 || ch >= link::kChannels) return nullptr;
  return channels_[static_cast<size_t>(station * link::kChannels + ch)].get();
}

void LiveHub::stop() {
  // quit_ is set first, so every waiter sees it once woken.
  quit_.store(true);
  for (auto& c : channels_) {
    {
      // Notifying under the mutex, so a viewer between its check and its wait cannot miss the
      // wake; the eventfd write wakes the encoder thread before the join.
      std::lock_guard lock(c->mutex);
      c->changed.notify_all();
    }
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(c->wake, &one, sizeof(one));
    if (c->thread.joinable()) c->thread.join();
  }
}

int LiveHub::viewers(int station, int ch) const {
  const Channel* c = channel(station, ch);
  if (c == nullptr) return 0;
  std::lock_guard lock(c->mutex);
  return c->viewers;
}

bool LiveHub::encoding(int station, int ch) const {
  const Channel* c = channel(station, ch);
  if (c == nullptr) return false;
  std::lock_guard lock(c->mutex);
  return c->running;
}

// Marks every enabled channel live, with its viewer count and 1 encoder while its thread runs.
void LiveHub::addTo(http::StatusReport& report) {
  report.live = true;
  for (http::StationStatus& s : report.stations)
    for (http::ChannelStatus& c : s.channels) {
      c.live = c.enabled;
      c.liveViewers = viewers(s.station, c.channel);
      c.liveEncoders = encoding(s.station, c.channel) ? 1 : 0;
    }
}

// --- The window thread ---------------------------------------------------------------

bool LiveHub::feeding(Channel& c) {
  const int feed = c.feed.load(std::memory_order_acquire);
  if (feed == kOff) return false;
  if (feed == kWanted) {
    if (c.videoHeaderSize > 0)
      c.queue.push(FeedKind::kVideoHeader, false, c.videoHeader.data(), c.videoHeaderSize);
    if (c.audioHeaderSize > 0)
      c.queue.push(FeedKind::kAudioHeader, false, c.audioHeader.data(), c.audioHeaderSize);
    c.feed.store(kOn, std::memory_order_release);
  }
  return true;
}

void LiveHub::onServerDown(int station) {
  for (int ch = 0; ch < link::kChannels; ++ch) {
    Channel* c = channel(station, ch);
    if (c == nullptr || !feeding(*c)) continue;
    // The encoder thread passes the down marker by.
    c->queue.push(FeedKind::kDown, false, nullptr, 0);
  }
}

void LiveHub::onFrameDrop(int station, int ch) {
  Channel* c = channel(station, ch);
  // The queue's next entry then carries lostBefore, which makes the encoder wait for a key frame.
  if (c != nullptr && c->feed.load(std::memory_order_acquire) == kOn) c->queue.markLost();
}

void LiveHub::onHeadStreamReady(int station, int ch, bool video, const uint8_t* data, int size) {
  Channel* c = channel(station, ch);
  // Headers up to 16 bytes are kept even while the feed is off, so a later run starts with them;
  // they are pushed at once only while the feed is on.
  if (c == nullptr || size <= 0 || size > 16) return;
  if (video) {
    std::memcpy(c->videoHeader.data(), data, static_cast<size_t>(size));
    c->videoHeaderSize = static_cast<size_t>(size);
  } else {
    std::memcpy(c->audioHeader.data(), data, static_cast<size_t>(size));
    c->audioHeaderSize = static_cast<size_t>(size);
  }
  if (c->feed.load(std::memory_order_acquire) != kOn) {
    // Wanted: the headers just kept go first with the next frame.
    return;
  }
  c->queue.push(video ? FeedKind::kVideoHeader : FeedKind::kAudioHeader, false, data,
                static_cast<size_t>(size));
}

void LiveHub::onDataStreamReady(int station, int ch, bool video, uint32_t, bool key,
                                const uint8_t* data, int size) {
  Channel* c = channel(station, ch);
  if (c == nullptr || size <= 0 || !feeding(*c)) return;
  if (c->queue.push(video ? FeedKind::kVideo : FeedKind::kAudio, key, data,
                    static_cast<size_t>(size)) &&
      video)
    c->videoQueued.fetch_add(1, std::memory_order_release);
  const uint64_t one = 1;
  // The encoder thread is woken for every frame, even when the push failed.
  [[maybe_unused]] const ssize_t n = ::write(c->wake, &one, sizeof(one));
}

// --- The encoder thread --------------------------------------------------------------

void LiveHub::encodeLoop(int station, int ch) {
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
  Channel& c = *channel(station, ch);
  // The queue is set up by the first run and kept for later ones.
  if (!c.queueReady) {
    c.queue.setUp();
    c.queueReady = true;
  }
  // What an earlier run left in the queue is stale.
  FeedEntry e;
  while (c.queue.peek(e)) c.queue.pop();
  // The backlog is counted from this run's start.
  c.videoTaken = c.videoQueued.load(std::memory_order_acquire);
  bool shedding = false;
  c.feed.store(kWanted, std::memory_order_release);

  LiveEncoder encoder(encoding_);
  // A width of 0 keeps the encoder closed until a video header; an audioRate of 0 opens it without
  // sound.
  int width = 0, height = 0, rateNum = 25, rateDen = 1, audioRate = 0, audioChannels = 1;
  bool reopen = true;
  const auto sink = [&c](const uint8_t* data, size_t size, bool key) {
    c.publish(data, size, key);
  };
  for (;;) {
    // Waits at most 100 ms, so quit_ and the linger are checked even without frames.
    pollfd p{c.wake, POLLIN, 0};
    ::poll(&p, 1, 100);
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t r = ::read(c.wake, &count, sizeof(count));
    if (quit_.load()) break;
    if (c.keyWanted.exchange(false)) encoder.requestKeyFrame();
    while (c.queue.peek(e)) {
      // The arrival time is taken when the entry is handled, not when it was pushed.
      const int64_t now = monotonicNs();
      if (e.lostBefore) encoder.frameLost();
      switch (e.kind) {
        case FeedKind::kVideoHeader: {
          link::VideoHeader h;
          if (!link::parseVideoHeader(e.data, e.size, h) || h.width == 0 || h.height == 0) break;
          // For example, an NTSC size with divisor 2 gives 30000/2002, about 14.99 frames a
          // second; a PAL size with divisor 1 gives 25/1.
          const int divisor = h.frameRateDivisor > 0 ? h.frameRateDivisor : 1;
          // PAL sizes run at 25 frames a second, the others at 29.97, over the divisor.
          const bool pal = media::recording::videoSizeCode(h.width, h.height) >= 2;
          const int num = pal ? 25 : 30000;
          const int den = pal ? divisor : 1001 * divisor;
          // A change only marks the encoder for reopening at the next key frame.
          if (h.width != width || h.height != height || num != rateNum || den != rateDen) {
            width = h.width;
            height = h.height;
            rateNum = num;
            rateDen = den;
            reopen = true;
          }
          break;
        }
        case FeedKind::kAudioHeader: {
          link::AudioHeader h;
          if (!link::parseAudioHeader(e.data, e.size, h)) break;
          const int rate = static_cast<int>(h.sampleRate);
          // As the playback decides: a byte rate near the sample rate is two channels.
          const int channels = static_cast<double>(h.bitRate / 8) * 1.3 > rate ? 2 : 1;
          // A rate outside 4 kHz to 48 kHz leaves the previous sound settings in place.
          if (rate < 4000 || rate > 48000) break;
          if (rate != audioRate || channels != audioChannels) {
            audioRate = rate;
            audioChannels = channels;
            reopen = true;
          }
          break;
        }
        case FeedKind::kVideo:
          ++c.videoTaken;
          // Once more than 12 frames are waiting, every non-key frame is dropped until the next
          // key frame, and frameLost() makes the encoder wait for it too; for example 30 queued
          // and 15 taken is 15 behind.
          if (!e.key && (shedding || c.videoQueued.load(std::memory_order_acquire) - c.videoTaken >
                                         kBacklogFrames)) {
            shedding = true;
            encoder.frameLost();
            break;
          }
          shedding = false;
          // Reopening waits for a key frame and a known size, so the new encoder's first picture
          // can be decoded; the generation bump ends viewers of the old init segment and wakes
          // waiting requests.
          if (reopen && e.key && width > 0) {
            reopen = false;
            const bool ok = encoder.open(width, height, rateNum, rateDen, audioRate, audioChannels);
            std::lock_guard lock(c.mutex);
            c.open = ok;
            c.init = ok ? encoder.initSegment() : std::vector<uint8_t>{};
            c.codecs = ok ? encoder.codecs() : std::string{};
            ++c.generation;
            c.changed.notify_all();
          }
          // Frames that come while the encoder is closed are dropped.
          if (encoder.isOpen()) encoder.video(e.data, e.size, e.key, now, sink);
          break;
        case FeedKind::kAudio:
          encoder.audio(e.data, e.size, now);
          break;
        case FeedKind::kDown:
          break;
      }
      c.queue.pop();
    }
    std::lock_guard lock(c.mutex);
    // Ends once no viewer has been there for kLinger, checked after each wake.
    if (c.viewers == 0 && Clock::now() - c.lastLeft >= kLinger) break;
  }
  // The feed goes off first, so the window thread stops pushing; the generation bump then ends
  // every viewer.
  c.feed.store(kOff, std::memory_order_release);
  encoder.close();
  std::lock_guard lock(c.mutex);
  c.running = false;
  c.open = false;
  c.init.clear();
  c.codecs.clear();
  ++c.generation;
  c.changed.notify_all();
}

// --- Viewers -------------------------------------------------------------------------

bool LiveHub::join(Channel& c, int station, int ch) {
  // One limit across all channels; the count is taken back on refusal.
  if (viewers_.fetch_add(1) >= kMaxViewers) {
    viewers_.fetch_sub(1);
    return false;
  }
  std::unique_lock lock(c.mutex);
  ++c.viewers;
  // Each viewer that joins asks for a key frame, so its picture starts soon.
  c.keyWanted.store(true);
  if (!c.running) {
    // The old thread is joined outside the mutex because its last steps take it; running is
    // checked again after relocking, since another join may have started a thread meanwhile.
    if (c.thread.joinable()) {
      // The last run ended on its own; its thread is done or about to be.
      std::thread old = std::move(c.thread);
      lock.unlock();
      old.join();
      lock.lock();
    }
    if (!c.running) {
      if (!c.ring) c.ring.reset(new uint8_t[kRingBytes]);
      c.running = true;
      c.thread = std::thread([this, station, ch] { encodeLoop(station, ch); });
    }
  }
  return true;
}

void LiveHub::leave(Channel& c) {
  viewers_.fetch_sub(1);
  std::lock_guard lock(c.mutex);
  --c.viewers;
  // Starts the linger after which an idle encoder thread ends.
  c.lastLeft = Clock::now();
}

void LiveHub::registerRoutes(httplib::Server& server) {
  // A tile for each enabled channel of every used and linked station.
  server.Get("/live", [this](const httplib::Request&, httplib::Response& res) {
    liveHeaders(res);
    std::vector<WallTile> tiles;
    for (int s = 0; s < kLinkedStations; ++s) {
      const StationSettings st = settings_.get(s);
      if (st.used == 0 || !supervisor_.linked(s)) continue;
      for (int ch = 0; ch < link::kChannels; ++ch)
        if (st.channelEnable[ch] != 0) tiles.push_back({s, ch});
    }
    res.set_content(renderWall(tiles), "text/html; charset=utf-8");
  });
  server.Get("/live/player.js", [](const httplib::Request&, httplib::Response& res) {
    liveHeaders(res);
    res.set_content(playerScript(), "text/javascript; charset=utf-8");
  });
  server.Get("/live/talk-capture.js", [](const httplib::Request&, httplib::Response& res) {
    liveHeaders(res);
    res.set_content(talkCaptureScript(), "text/javascript; charset=utf-8");
  });
  server.Get(R"(/live/(\d)/(\d))", [this](const httplib::Request& req, httplib::Response& res) {
    liveHeaders(res);
    const int s = std::atoi(req.matches[1].str().c_str());
    const int ch = std::atoi(req.matches[2].str().c_str());
    // channel() checks the range before the settings are read.
    const StationSettings st = channel(s, ch) ? settings_.get(s) : StationSettings{};
    if (st.used == 0 || st.channelEnable[ch] == 0) {
      res.status = 404;
      res.set_content("No stream on this station and channel.\n", "text/plain");
      return;
    }
    res.set_content(renderChannelPage(s, ch), "text/html; charset=utf-8");
  });
  server.Post(
      R"(/live/(\d)/(\d)/talk)", [this](const httplib::Request& req, httplib::Response& res) {
        liveHeaders(res);
        // Only the station digit is used; the rate comes from the query, the remote address names
        // the talker, and the body is raw 16-bit samples.
        const int s = std::atoi(req.matches[1].str().c_str());
        const int rate = std::atoi(req.get_param_value("rate").c_str());
        res.status = talk(s, req.remote_addr, rate,
                          reinterpret_cast<const uint8_t*>(req.body.data()), req.body.size());
      });
  server.Get(R"(/live/(\d)/(\d)/stream\.mp4)", [this, &server](const httplib::Request& req,
                                                               httplib::Response& res) {
    liveHeaders(res);
    const int s = std::atoi(req.matches[1].str().c_str());
    const int ch = std::atoi(req.matches[2].str().c_str());
    Channel* c = channel(s, ch);
    const StationSettings st = c ? settings_.get(s) : StationSettings{};
    if (c == nullptr || st.used == 0 || st.channelEnable[ch] == 0) {
      res.status = 404;
      res.set_content("No stream on this station and channel.\n", "text/plain");
      return;
    }
    // Joining first starts the encoder thread that the wait below depends on.
    if (!join(*c, s, ch)) {
      res.status = 503;
      res.set_header("Retry-After", "5");
      res.set_content("Too many live viewers.\n", "text/plain");
      return;
    }
    auto viewer = std::make_shared<Viewer>();
    std::string codecs;
    {
      std::unique_lock lock(c->mutex);
      // Waits up to 10 s for an opened encoder, its thread's end, or quit; codecs is copied only
      // while open.
      c->changed.wait_for(lock, kFirstPictureWait,
                          [&] { return quit_.load() || c->open || !c->running; });
      if (c->open) {
        codecs = c->codecs;
        viewer->generation = c->generation;
      }
    }
    if (codecs.empty()) {
      // leave() undoes the join when no init segment came.
      leave(*c);
      res.status = 503;
      res.set_header("Retry-After", "1");
      res.set_content("No picture yet.\n", "text/plain");
      return;
    }
    // The type string the page's player needs for its media source.
    res.set_header("X-Codecs", codecs);
    viewer->buffer.reserve(kViewerChunk);
    // Null when the server is not an HttpServer; otherwise its stopping() ends the stream.
    auto* http = dynamic_cast<http::HttpServer*>(&server);
    res.set_chunked_content_provider(
        "video/mp4",
        [this, c, viewer, http](size_t, httplib::DataSink& sink) {
          Viewer& v = *viewer;
          v.buffer.clear();
          {
            std::unique_lock lock(c->mutex);
            if (!v.initSent) {
              if (v.generation != c->generation || !c->open) return false;
              v.buffer.assign(c->init.begin(), c->init.end());
              v.initSent = true;
              // Starts at the next fragment published after the init segment; waitKey makes the
              // first one sent a key frame.
              v.next = c->fragmentCount;
            } else {
              c->changed.wait_for(lock, std::chrono::milliseconds(250), [&] {
                return quit_.load() || c->fragmentCount > v.next || c->generation != v.generation;
              });
              if (quit_.load() || c->generation != v.generation) return false;
              if (http != nullptr && http->stopping()) return false;
              if (v.next < c->fragmentCount && !c->kept(v.next)) {
                // Fell behind the ring: on from the next key frame.
                v.waitKey = true;
                while (v.next < c->fragmentCount && !c->kept(v.next)) ++v.next;
              }
              // At most kViewerChunk bytes per call; the rest goes in the next call.
              for (; v.next < c->fragmentCount && v.buffer.size() < kViewerChunk; ++v.next) {
                const bool key = c->fragments[v.next % kRingFragments].key;
                if (v.waitKey && !key) continue;
                v.waitKey = false;
                c->copyOut(v.next, v.buffer);
              }
            }
          }
          // An empty buffer returns true, so the provider is called again and the response stays
          // open.
          if (v.buffer.empty()) return true;
          return sink.write(reinterpret_cast<const char*>(v.buffer.data()), v.buffer.size());
        },
        [this, c](bool) { leave(*c); });
  });
}

}  // namespace stationhub::relay::live
