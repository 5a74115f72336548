#include "relay/rtsp/RtspServer.h"

#include <arpa/inet.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "audio/ImaAdpcmDecoder.h"
#include "link/StreamHeaders.h"
#include "media/RecordingStreams.h"
#include "platform/CommandLine.h"
#include "platform/WorkerThread.h"
#include "relay/rtsp/FrameQueue.h"
#include "relay/rtsp/Mulaw.h"

namespace stationhub::relay::rtsp {

namespace {

constexpr int kChannels = link::kChannels;
constexpr int kAllChannels = kLinkedStations * kChannels;
// References kept to the frames since the last key frame, and their bytes at
// most; a longer interval is cut, and sessions opened meanwhile wait for the
// next key frame.
constexpr int kGopFrames = 512;
constexpr size_t kGopBytes = 8u << 20;
// What a session may have queued before it is skipped to the next key frame.
constexpr guint64 kSessionQueueBytes = 4u << 20;
// The sound counts as present when a block came this recently.
constexpr int64_t kAudioFreshNs = 2'000'000'000;
// How far a stream's timestamps may stray from the clock before they are
// anchored to it again.
constexpr int64_t kDriftNs = 250'000'000;
// The most samples one sound block gives (two channels of a large block).
constexpr size_t kMaxBlockFrames = 4096;
// A connection that has opened no session this long after it was made is
// closed: it holds a thread's attention and memory and plays nothing.
constexpr int64_t kIdleConnectionNs = 60'000'000'000;
// A session ended by its station is closed after this long, so that the end
// of its stream (RTCP BYE) reaches the player first.
constexpr guint kEndGraceMs = 300;

int64_t monotonicNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The bytes of a key frame before its first picture (VOS, VO, VOL): the
// stream's config. Empty when the frame starts with its picture.
size_t configLength(const uint8_t* data, size_t size) {
  for (size_t i = 0; i + 3 < size; ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 && data[i + 3] == 0xB6) return i;
  }
  return 0;
}

// Buffers for the feed thread in four sizes, each a GStreamer pool that keeps
// what it made: after the first seconds a frame reuses a buffer a session has
// let go of instead of allocating one.
class BufferPools {
 public:
  BufferPools() {
    for (size_t i = 0; i < kSizes.size(); ++i) {
      pools_[i] = gst_buffer_pool_new();
      GstStructure* config = gst_buffer_pool_get_config(pools_[i]);
      gst_buffer_pool_config_set_params(config, nullptr, static_cast<guint>(kSizes[i]), 0, 0);
      gst_buffer_pool_set_config(pools_[i], config);
      gst_buffer_pool_set_active(pools_[i], TRUE);
    }
  }
  ~BufferPools() {
    for (GstBufferPool* pool : pools_) {
      gst_buffer_pool_set_active(pool, FALSE);
      gst_object_unref(pool);
    }
  }
  BufferPools(const BufferPools&) = delete;
  BufferPools& operator=(const BufferPools&) = delete;

  // A buffer of exactly `size` bytes filled from `data` (when given).
  GstBuffer* make(const uint8_t* data, size_t size) {
    GstBuffer* buffer = nullptr;
    for (size_t i = 0; i < kSizes.size() && buffer == nullptr; ++i) {
      if (size <= kSizes[i] &&
          gst_buffer_pool_acquire_buffer(pools_[i], &buffer, nullptr) != GST_FLOW_OK)
        buffer = nullptr;
    }
    if (buffer == nullptr) buffer = gst_buffer_new_allocate(nullptr, size, nullptr);
    if (buffer == nullptr) return nullptr;
    gst_buffer_set_size(buffer, static_cast<gssize>(size));
    if (data != nullptr) gst_buffer_fill(buffer, 0, data, size);
    return buffer;
  }

 private:
  static constexpr std::array<size_t, 4> kSizes = {4096, 16384, 65536, 262144};
  std::array<GstBufferPool*, kSizes.size()> pools_{};
};

}  // namespace

bool parseRtspAddress(std::string_view text, std::string& host, int& port) {
  // Port 0 lets the system pick one (tests).
  return platform::parseHostAndPort(text, kDefaultRtspHost, 0, host, port);
}

bool beyondLoopback(const std::string& host) {
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) != 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return !IN6_IS_ADDR_LOOPBACK(&v6);
  return host != "localhost";
}

// One session's end of the channel: its pipeline's two sources. A fixed
// table of these per channel; the channel's lock guards them.
struct SessionSlot {
  bool used = false;
  GstRTSPMedia* media = nullptr;  // not owned
  GstElement* video = nullptr;    // owned references
  GstElement* audio = nullptr;
  bool videoLive = false;  // its pipeline asked for data: the feed thread pushes to it
  bool audioLive = false;
  bool waitKey = false;
  bool ended = false;  // its station went down: closed after kEndGraceMs
};

struct Channel {
  // The feed thread and the RTSP server's threads; never the window thread.
  std::mutex mutex;
  // Guarded by mutex.
  std::array<SessionSlot, RtspServer::kMaxSessionsPerChannel> slots{};
  std::array<GstBuffer*, kGopFrames> gop{};
  int gopCount = 0;
  size_t gopBytes = 0;
  bool gopValid = false;
  GstCaps* videoCaps = nullptr;
  GstCaps* audioCaps = nullptr;
  GstBuffer* lastAudio = nullptr;
  // Read without the lock by the request threads.
  std::atomic<bool> ready{false};
  std::atomic<int64_t> lastAudioAt{0};

  // Feed thread only.
  FrameQueue queue;
  int width = 0;
  int height = 0;
  int rateNumerator = 0;  // frames per second as a fraction
  int rateDenominator = 1;
  int64_t frameNs = 40'000'000;
  int64_t nextVideoPts = -1;
  std::vector<uint8_t> config;
  int audioRate = 0;
  int audioChannels = 1;
  int64_t nextAudioPts = -1;
  audio::ImaAdpcmDecoder decoder;
};

struct ChannelFactory;

struct RtspServer::Impl {
  Impl(const SettingsTable& s, RelayStats& st) : settings(s), stats(st) {}

  const SettingsTable& settings;
  RelayStats& stats;
  RtspOptions options;
  std::array<Channel, kAllChannels> channels;

  // The feed thread.
  platform::WorkerThread feed;
  std::atomic<uint32_t> wake{0};
  std::atomic<bool> quit{false};
  std::unique_ptr<BufferPools> pools;
  std::array<int16_t, kMaxBlockFrames * 2> pcm{};
  std::array<uint8_t, kMaxBlockFrames> mulaw{};
  int64_t epochNs = 0;

  // The RTSP server on its own main loop.
  platform::WorkerThread loopThread;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GstRTSPServer* server = nullptr;
  GstRTSPAuth* auth = nullptr;  // with --rtsp-user
  GSource* serverSource = nullptr;
  GSource* cleanupSource = nullptr;
  int port = 0;
  std::atomic<bool> closePending{false};

  Channel& channel(int station, int ch) { return channels[station * kChannels + ch]; }
  bool valid(int station, int ch) const {
    return station >= 0 && station < kLinkedStations && ch >= 0 && ch < kChannels;
  }
  bool hasStream(int station, int ch) const {
    if (!valid(station, ch)) return false;
    const StationSettings s = settings.get(station);
    return s.used != 0 && s.channelEnable[ch] != 0;
  }
  // Whether the channel has a key frame and, for a new session, a free place.
  bool acceptsSession(int station, int ch, bool newSession) {
    Channel& c = channel(station, ch);
    if (!c.ready.load(std::memory_order_acquire)) return false;
    if (!newSession) return true;
    std::lock_guard lock(c.mutex);
    for (const SessionSlot& slot : c.slots)
      if (!slot.used) return true;
    return false;
  }
  void wakeFeed() {
    wake.fetch_add(1, std::memory_order_release);
    wake.notify_one();
  }

  void feedLoop();
  void drain(int station, int ch);
  void takeVideoHeader(Channel& c, const FeedEntry& e);
  void takeAudioHeader(Channel& c, const FeedEntry& e);
  void takeVideo(int station, int ch, Channel& c, const FeedEntry& e);
  void takeAudio(int station, int ch, Channel& c, const FeedEntry& e);
  void takeDown(Channel& c);
  void clearGop(Channel& c);
  int64_t stamp(int64_t& next, int64_t step);

  GstElement* createElement(int station, int ch);
  void configure(int station, int ch, GstRTSPMedia* media, GstElement* element);
  void releaseSlot(int station, int ch, GstRTSPMedia* media);
  void needData(int station, int ch, GstElement* source);
  void scheduleClose();
  void closeEnded();
};

// --- The media factory of one channel ------------------------------------------------

struct ChannelFactory {
  GstRTSPMediaFactory parent;
  RtspServer::Impl* impl;
  int station;
  int channel;
};
struct ChannelFactoryClass {
  GstRTSPMediaFactoryClass parent_class;
};

G_DEFINE_TYPE(ChannelFactory, channel_factory, GST_TYPE_RTSP_MEDIA_FACTORY)

namespace {

GstElement* factoryCreateElement(GstRTSPMediaFactory* factory, const GstRTSPUrl*) {
  auto* self = reinterpret_cast<ChannelFactory*>(factory);
  return self->impl->createElement(self->station, self->channel);
}

void factoryConfigure(GstRTSPMediaFactory* factory, GstRTSPMedia* media) {
  GST_RTSP_MEDIA_FACTORY_CLASS(channel_factory_parent_class)->configure(factory, media);
  auto* self = reinterpret_cast<ChannelFactory*>(factory);
  GstElement* element = gst_rtsp_media_get_element(media);
  self->impl->configure(self->station, self->channel, media, element);
  gst_object_unref(element);
}

}  // namespace

static void channel_factory_class_init(ChannelFactoryClass* klass) {
  GstRTSPMediaFactoryClass* base = GST_RTSP_MEDIA_FACTORY_CLASS(klass);
  base->create_element = factoryCreateElement;
  base->configure = factoryConfigure;
}

static void channel_factory_init(ChannelFactory* self) {
  self->impl = nullptr;
  self->station = 0;
  self->channel = 0;
}

// --- The feed thread -----------------------------------------------------------------

int64_t RtspServer::Impl::stamp(int64_t& next, int64_t step) {
  const int64_t now = monotonicNs() - epochNs;
  if (next < 0 || next - now > kDriftNs || now - next > kDriftNs) next = now;
  const int64_t pts = next;
  next += step;
  return pts;
}

void RtspServer::Impl::feedLoop() {
  while (!quit.load(std::memory_order_acquire)) {
    const uint32_t seen = wake.load(std::memory_order_acquire);
    for (int s = 0; s < kLinkedStations; ++s)
      for (int ch = 0; ch < kChannels; ++ch) drain(s, ch);
    if (closePending.exchange(false)) scheduleClose();
    wake.wait(seen, std::memory_order_acquire);
  }
}

void RtspServer::Impl::drain(int station, int ch) {
  Channel& c = channel(station, ch);
  FeedEntry e;
  while (c.queue.peek(e)) {
    switch (e.kind) {
      case FeedKind::kVideoHeader:
        takeVideoHeader(c, e);
        break;
      case FeedKind::kAudioHeader:
        takeAudioHeader(c, e);
        break;
      case FeedKind::kVideo:
        takeVideo(station, ch, c, e);
        break;
      case FeedKind::kAudio:
        takeAudio(station, ch, c, e);
        break;
      case FeedKind::kDown:
        takeDown(c);
        break;
    }
    c.queue.pop();
  }
}

void RtspServer::Impl::clearGop(Channel& c) {
  for (int i = 0; i < c.gopCount; ++i) gst_buffer_unref(c.gop[static_cast<size_t>(i)]);
  c.gopCount = 0;
  c.gopBytes = 0;
  c.gopValid = false;
}

void RtspServer::Impl::takeVideoHeader(Channel& c, const FeedEntry& e) {
  link::VideoHeader header;
  if (e.size != static_cast<size_t>(link::kVideoHeaderSize) ||
      !link::parseVideoHeader(e.data, e.size, header) || header.width == 0 || header.height == 0)
    return;
  const int divisor = header.frameRateDivisor > 0 ? header.frameRateDivisor : 1;
  // PAL sizes run at 25 frames a second, the others at 29.97, over the divisor.
  const bool pal = media::recording::videoSizeCode(header.width, header.height) >= 2;
  const int numerator = pal ? 25 : 30000;
  const int denominator = pal ? divisor : 1001 * divisor;
  if (header.width == c.width && header.height == c.height && numerator == c.rateNumerator &&
      denominator == c.rateDenominator)
    return;
  c.width = header.width;
  c.height = header.height;
  c.rateNumerator = numerator;
  c.rateDenominator = denominator;
  c.frameNs = static_cast<int64_t>(1'000'000'000LL * denominator / numerator);
  // The picture changed: the next key frame makes the caps new sessions get.
  std::lock_guard lock(c.mutex);
  clearGop(c);
}

void RtspServer::Impl::takeAudioHeader(Channel& c, const FeedEntry& e) {
  link::AudioHeader header;
  if (e.size != static_cast<size_t>(link::kAudioHeaderSize) ||
      !link::parseAudioHeader(e.data, e.size, header))
    return;
  const int rate = static_cast<int>(header.sampleRate);
  // As the playback decides: a byte rate near the sample rate is two channels.
  const int channels = static_cast<double>(header.bitRate / 8) * 1.3 > rate ? 2 : 1;
  if (rate < 4000 || rate > 48000) return;
  if (rate == c.audioRate && channels == c.audioChannels && c.decoder.isOpen()) return;
  if (!c.decoder.open(channels, rate, media::recording::kImaAdpcmBlockAlign)) return;
  c.audioRate = rate;
  c.audioChannels = channels;
  GstCaps* caps = gst_caps_new_simple("audio/x-mulaw", "rate", G_TYPE_INT, rate, "channels",
                                      G_TYPE_INT, 1, nullptr);
  std::lock_guard lock(c.mutex);
  if (c.audioCaps != nullptr) gst_caps_unref(c.audioCaps);
  c.audioCaps = caps;
  if (c.lastAudio != nullptr) gst_buffer_unref(c.lastAudio);
  c.lastAudio = nullptr;
}

void RtspServer::Impl::takeVideo(int station, int ch, Channel& c, const FeedEntry& e) {
  if (c.width == 0 || e.size == 0) return;
  GstBuffer* buffer = pools->make(e.data, e.size);
  if (buffer == nullptr) return;
  const int64_t pts = stamp(c.nextVideoPts, c.frameNs);
  GST_BUFFER_PTS(buffer) = static_cast<GstClockTime>(pts);
  GST_BUFFER_DTS(buffer) = static_cast<GstClockTime>(pts);
  GST_BUFFER_DURATION(buffer) = static_cast<GstClockTime>(c.frameNs);
  if (!e.key) GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);

  GstCaps* newCaps = nullptr;
  if (e.key) {
    const size_t length = configLength(e.data, e.size);
    const bool changed = c.videoCaps == nullptr || length != c.config.size() ||
                         std::memcmp(c.config.data(), e.data, length) != 0;
    if (changed) {
      c.config.assign(e.data, e.data + length);
      newCaps = gst_caps_new_simple(
          "video/mpeg", "mpegversion", G_TYPE_INT, 4, "systemstream", G_TYPE_BOOLEAN, FALSE,
          "parsed", G_TYPE_BOOLEAN, TRUE, "width", G_TYPE_INT, c.width, "height", G_TYPE_INT,
          c.height, "framerate", GST_TYPE_FRACTION, c.rateNumerator, c.rateDenominator, nullptr);
      if (length > 0) {
        GstBuffer* codecData = gst_buffer_new_memdup(e.data, length);
        gst_caps_set_simple(newCaps, "codec_data", GST_TYPE_BUFFER, codecData, nullptr);
        gst_buffer_unref(codecData);
      }
    }
  }

  uint64_t sent = 0;
  {
    std::lock_guard lock(c.mutex);
    if (newCaps != nullptr) {
      if (c.videoCaps != nullptr) gst_caps_unref(c.videoCaps);
      c.videoCaps = newCaps;
    }
    if (e.lostBefore) clearGop(c);
    if (e.key) {
      clearGop(c);
      c.gopValid = true;
    }
    if (c.gopValid) {
      if (c.gopCount < kGopFrames && c.gopBytes + e.size <= kGopBytes) {
        c.gop[static_cast<size_t>(c.gopCount++)] = gst_buffer_ref(buffer);
        c.gopBytes += e.size;
      } else {
        clearGop(c);
      }
    }
    for (SessionSlot& slot : c.slots) {
      if (!slot.used || !slot.videoLive || slot.ended) continue;
      if (e.lostBefore) slot.waitKey = true;
      if (slot.waitKey && !e.key) continue;
      // A player that does not keep up loses frames up to the next key frame.
      if (gst_app_src_get_current_level_bytes(GST_APP_SRC(slot.video)) > kSessionQueueBytes) {
        slot.waitKey = true;
        continue;
      }
      slot.waitKey = false;
      gst_app_src_push_buffer(GST_APP_SRC(slot.video), gst_buffer_ref(buffer));
      sent += e.size;
    }
  }
  if (e.key) c.ready.store(c.videoCaps != nullptr, std::memory_order_release);
  if (sent > 0) stats.rtspBytes(station, ch, sent);
  gst_buffer_unref(buffer);
}

void RtspServer::Impl::takeAudio(int station, int ch, Channel& c, const FeedEntry& e) {
  if (!c.decoder.isOpen()) return;
  const size_t frames =
      c.decoder.decodeBlock(e.data, e.size, pcm.data(), pcm.size() / 2 / sizeof(int16_t) * 2);
  if (frames == 0) return;
  const size_t count = std::min(frames, mulaw.size());
  if (c.audioChannels == 2) {
    for (size_t i = 0; i < count; ++i)
      pcm[i] = static_cast<int16_t>((pcm[2 * i] + pcm[2 * i + 1]) / 2);
  }
  mulawEncode(pcm.data(), count, mulaw.data());
  GstBuffer* buffer = pools->make(mulaw.data(), count);
  if (buffer == nullptr) return;
  const int64_t duration = static_cast<int64_t>(count) * 1'000'000'000LL / c.audioRate;
  const int64_t pts = stamp(c.nextAudioPts, duration);
  GST_BUFFER_PTS(buffer) = static_cast<GstClockTime>(pts);
  GST_BUFFER_DTS(buffer) = static_cast<GstClockTime>(pts);
  GST_BUFFER_DURATION(buffer) = static_cast<GstClockTime>(duration);
  c.lastAudioAt.store(monotonicNs(), std::memory_order_release);
  uint64_t sent = 0;
  {
    std::lock_guard lock(c.mutex);
    if (c.lastAudio != nullptr) gst_buffer_unref(c.lastAudio);
    c.lastAudio = gst_buffer_ref(buffer);
    for (SessionSlot& slot : c.slots) {
      if (!slot.used || !slot.audioLive || slot.ended || slot.audio == nullptr) continue;
      if (gst_app_src_get_current_level_bytes(GST_APP_SRC(slot.audio)) > kSessionQueueBytes)
        continue;
      gst_app_src_push_buffer(GST_APP_SRC(slot.audio), gst_buffer_ref(buffer));
      sent += count;
    }
  }
  if (sent > 0) stats.rtspBytes(station, ch, sent);
  gst_buffer_unref(buffer);
}

void RtspServer::Impl::takeDown(Channel& c) {
  c.nextVideoPts = -1;
  c.nextAudioPts = -1;
  c.ready.store(false, std::memory_order_release);
  bool any = false;
  {
    std::lock_guard lock(c.mutex);
    clearGop(c);
    if (c.lastAudio != nullptr) gst_buffer_unref(c.lastAudio);
    c.lastAudio = nullptr;
    // The players see the end of the stream (RTCP BYE), then the session is closed.
    for (SessionSlot& slot : c.slots) {
      if (!slot.used || slot.ended) continue;
      slot.ended = true;
      any = true;
      gst_app_src_end_of_stream(GST_APP_SRC(slot.video));
      if (slot.audio != nullptr) gst_app_src_end_of_stream(GST_APP_SRC(slot.audio));
      if (slot.media != nullptr)
        g_object_set_data(G_OBJECT(slot.media), "stationhub-ended", GINT_TO_POINTER(1));
    }
  }
  if (any) closePending.store(true);
}

// --- The RTSP server's side (its own threads) ----------------------------------------

namespace {

struct SourceTag {
  RtspServer::Impl* impl;
  int station;
  int channel;
};

void onNeedData(GstAppSrc* source, guint, gpointer data) {
  auto* tag = static_cast<SourceTag*>(data);
  tag->impl->needData(tag->station, tag->channel, GST_ELEMENT(source));
}

void onUnprepared(GstRTSPMedia* media, gpointer data) {
  auto* tag = static_cast<SourceTag*>(data);
  tag->impl->releaseSlot(tag->station, tag->channel, media);
}

// The RTP sinks send what they get at once: the timestamps are the channel's
// own (frame rate, sample count, from the feed's start), not the session
// pipeline's clock, which a sink that waits for its clock would hold them
// to. The server sets its RTP sinks to wait after adding them, so the
// setting is held at "no" whenever it changes.
void keepUnsynced(GObject* element, GParamSpec*, gpointer) {
  gboolean sync = FALSE;
  g_object_get(element, "sync", &sync, nullptr);
  if (sync) g_object_set(element, "sync", FALSE, nullptr);
}

void onElementAdded(GstBin*, GstBin*, GstElement* element, gpointer) {
  if (!GST_OBJECT_FLAG_IS_SET(element, GST_ELEMENT_FLAG_SINK) ||
      g_object_class_find_property(G_OBJECT_GET_CLASS(element), "sync") == nullptr)
    return;
  g_signal_connect(element, "notify::sync", G_CALLBACK(keepUnsynced), nullptr);
  g_object_set(element, "sync", FALSE, nullptr);
}

GstElement* makeElement(const char* factory, const char* name) {
  return gst_element_factory_make(factory, name);
}

}  // namespace

GstElement* RtspServer::Impl::createElement(int station, int ch) {
  if (!valid(station, ch)) return nullptr;
  Channel& c = channel(station, ch);
  // No key frame yet: the request is answered 503.
  if (!c.ready.load(std::memory_order_acquire)) return nullptr;
  std::lock_guard lock(c.mutex);
  if (c.videoCaps == nullptr) return nullptr;
  SessionSlot* slot = nullptr;
  int index = 0;
  for (; index < static_cast<int>(c.slots.size()); ++index) {
    if (!c.slots[static_cast<size_t>(index)].used) {
      slot = &c.slots[static_cast<size_t>(index)];
      break;
    }
  }
  if (slot == nullptr) return nullptr;

  GstElement* bin = gst_bin_new(nullptr);
  GstElement* video = makeElement("appsrc", "video");
  GstElement* videoPay = makeElement("rtpmp4vpay", "pay0");
  if (video == nullptr || videoPay == nullptr) {
    if (video != nullptr) gst_object_unref(video);
    if (videoPay != nullptr) gst_object_unref(videoPay);
    gst_object_unref(bin);
    return nullptr;
  }
  g_object_set(video, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", FALSE, "caps",
               c.videoCaps, "max-bytes", static_cast<guint64>(0), "block", FALSE, nullptr);
  // The frames go as they came, their config included; a key frame without
  // one gets it ahead.
  g_object_set(videoPay, "pt", 96, "config-interval", -1, nullptr);
  gst_bin_add_many(GST_BIN(bin), video, videoPay, nullptr);
  gst_element_link(video, videoPay);

  GstElement* audio = nullptr;
  const bool audioFresh =
      c.audioCaps != nullptr && c.lastAudio != nullptr &&
      monotonicNs() - c.lastAudioAt.load(std::memory_order_acquire) < kAudioFreshNs;
  if (audioFresh) {
    audio = makeElement("appsrc", "audio");
    GstElement* audioPay = makeElement("rtppcmupay", "pay1");
    if (audio != nullptr && audioPay != nullptr) {
      g_object_set(audio, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", FALSE, "caps",
                   c.audioCaps, "max-bytes", static_cast<guint64>(0), "block", FALSE, nullptr);
      gst_bin_add_many(GST_BIN(bin), audio, audioPay, nullptr);
      gst_element_link(audio, audioPay);
    } else {
      if (audio != nullptr) gst_object_unref(audio);
      if (audioPay != nullptr) gst_object_unref(audioPay);
      audio = nullptr;
    }
  }
  *slot = SessionSlot{};
  slot->used = true;
  slot->video = GST_ELEMENT(gst_object_ref(video));
  slot->audio = audio != nullptr ? GST_ELEMENT(gst_object_ref(audio)) : nullptr;
  stats.rtspSession(station, ch, +1);
  g_object_set_data(G_OBJECT(bin), "stationhub-slot", GINT_TO_POINTER(index + 1));
  return bin;
}

void RtspServer::Impl::configure(int station, int ch, GstRTSPMedia* media, GstElement* element) {
  const int index = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(element), "stationhub-slot")) - 1;
  if (index < 0) return;
  Channel& c = channel(station, ch);
  GstElement* video = nullptr;
  GstElement* audio = nullptr;
  {
    std::lock_guard lock(c.mutex);
    SessionSlot& slot = c.slots[static_cast<size_t>(index)];
    slot.media = media;
    video = slot.video;
    audio = slot.audio;
  }
  g_object_set_data(G_OBJECT(media), "stationhub-slot", GINT_TO_POINTER(index + 1));
  auto* tag = new SourceTag{this, station, ch};
  auto freeTag = [](gpointer data, GClosure*) { delete static_cast<SourceTag*>(data); };
  g_signal_connect_data(media, "unprepared", G_CALLBACK(onUnprepared), tag, freeTag,
                        static_cast<GConnectFlags>(0));
  g_signal_connect_data(video, "need-data", G_CALLBACK(onNeedData),
                        new SourceTag{this, station, ch}, freeTag, static_cast<GConnectFlags>(0));
  if (audio != nullptr)
    g_signal_connect_data(audio, "need-data", G_CALLBACK(onNeedData),
                          new SourceTag{this, station, ch}, freeTag, static_cast<GConnectFlags>(0));
  if (GstObject* pipeline = gst_object_get_parent(GST_OBJECT(element))) {
    g_signal_connect(pipeline, "deep-element-added", G_CALLBACK(onElementAdded), nullptr);
    gst_object_unref(pipeline);
  }
}

// A source's pipeline runs and asks for data for the first time: it gets
// the frames since the last key frame (or the last sound block) at once, and
// from then on the feed thread pushes every new one. Both under the channel's
// lock, so that no frame comes twice and none is missed.
void RtspServer::Impl::needData(int station, int ch, GstElement* source) {
  Channel& c = channel(station, ch);
  std::lock_guard lock(c.mutex);
  for (SessionSlot& slot : c.slots) {
    if (!slot.used || slot.ended) continue;
    if (slot.video == source && !slot.videoLive) {
      slot.videoLive = true;
      uint64_t sent = 0;
      if (c.gopValid && c.gopCount > 0) {
        for (int i = 0; i < c.gopCount; ++i) {
          GstBuffer* frame = c.gop[static_cast<size_t>(i)];
          sent += gst_buffer_get_size(frame);
          gst_app_src_push_buffer(GST_APP_SRC(source), gst_buffer_ref(frame));
        }
      } else {
        slot.waitKey = true;
      }
      if (sent > 0) stats.rtspBytes(station, ch, sent);
      return;
    }
    if (slot.audio == source && !slot.audioLive) {
      slot.audioLive = true;
      if (c.lastAudio != nullptr)
        gst_app_src_push_buffer(GST_APP_SRC(source), gst_buffer_ref(c.lastAudio));
      return;
    }
  }
}

void RtspServer::Impl::releaseSlot(int station, int ch, GstRTSPMedia* media) {
  Channel& c = channel(station, ch);
  GstElement* video = nullptr;
  GstElement* audio = nullptr;
  {
    std::lock_guard lock(c.mutex);
    for (SessionSlot& slot : c.slots) {
      if (!slot.used || slot.media != media) continue;
      video = slot.video;
      audio = slot.audio;
      slot = SessionSlot{};
      stats.rtspSession(station, ch, -1);
      break;
    }
  }
  if (video != nullptr) gst_object_unref(video);
  if (audio != nullptr) gst_object_unref(audio);
}

namespace {

// A media's streams send on their own threads, straight into their client's
// connection. Unpreparing the media joins those threads, so that none of them
// writes to a client that is being removed (the library aborts on a channel
// its client no longer knows).
void stopSending(GstRTSPMedia* media) {
  if (gst_rtsp_media_get_status(media) != GST_RTSP_MEDIA_STATUS_UNPREPARED)
    gst_rtsp_media_unprepare(media);
}

GstRTSPFilterResult endedMedia(GstRTSPSession*, GstRTSPSessionMedia* sessionMedia, gpointer) {
  GstRTSPMedia* media = gst_rtsp_session_media_get_media(sessionMedia);
  if (g_object_get_data(G_OBJECT(media), "stationhub-ended") == nullptr)
    return GST_RTSP_FILTER_KEEP;
  stopSending(media);
  return GST_RTSP_FILTER_REMOVE;
}

GstRTSPFilterResult endedSession(GstRTSPClient*, GstRTSPSession* session, gpointer closeClient) {
  gst_rtsp_session_filter(session, endedMedia, nullptr);
  GList* left = gst_rtsp_session_filter(session, nullptr, nullptr);
  const bool empty = left == nullptr;
  g_list_free_full(left, g_object_unref);
  if (!empty) return GST_RTSP_FILTER_KEEP;
  *static_cast<bool*>(closeClient) = true;
  return GST_RTSP_FILTER_REMOVE;
}

GstRTSPFilterResult endedClient(GstRTSPServer*, GstRTSPClient* client, gpointer data) {
  auto* impl = static_cast<RtspServer::Impl*>(data);
  bool close = false;
  gst_rtsp_client_session_filter(client, endedSession, &close);
  if (!close) return GST_RTSP_FILTER_KEEP;
  // Its sessions are gone from the pool as well, so that the count is right at once.
  GstRTSPSessionPool* pool = gst_rtsp_server_get_session_pool(impl->server);
  gst_rtsp_session_pool_cleanup(pool);
  g_object_unref(pool);
  return GST_RTSP_FILTER_REMOVE;
}

gboolean closeEndedLater(gpointer data) {
  static_cast<RtspServer::Impl*>(data)->closeEnded();
  return G_SOURCE_REMOVE;
}

gboolean scheduleOnLoop(gpointer data) {
  auto* impl = static_cast<RtspServer::Impl*>(data);
  GSource* timer = g_timeout_source_new(kEndGraceMs);
  g_source_set_callback(timer, closeEndedLater, impl, nullptr);
  g_source_attach(timer, impl->context);
  g_source_unref(timer);
  return G_SOURCE_REMOVE;
}

GstRTSPFilterResult idleClient(GstRTSPServer*, GstRTSPClient* client, gpointer) {
  const auto* connected =
      static_cast<const int64_t*>(g_object_get_data(G_OBJECT(client), "stationhub-connected"));
  if (connected == nullptr || monotonicNs() - *connected < kIdleConnectionNs)
    return GST_RTSP_FILTER_KEEP;
  GList* sessions = gst_rtsp_client_session_filter(client, nullptr, nullptr);
  const bool none = sessions == nullptr;
  g_list_free_full(sessions, g_object_unref);
  return none ? GST_RTSP_FILTER_REMOVE : GST_RTSP_FILTER_KEEP;
}

// Once a second: sessions whose players went silent, and connections that
// never opened one.
gboolean cleanupSessions(gpointer data) {
  auto* impl = static_cast<RtspServer::Impl*>(data);
  GstRTSPSessionPool* pool = gst_rtsp_server_get_session_pool(impl->server);
  gst_rtsp_session_pool_cleanup(pool);
  g_object_unref(pool);
  gst_rtsp_server_client_filter(impl->server, idleClient, nullptr);
  return G_SOURCE_CONTINUE;
}

bool pathChannel(const char* path, int& station, int& channel) {
  // "/S/C", optionally followed by "/" and more (a stream's control path).
  if (path == nullptr || path[0] != '/' || path[1] < '0' || path[1] > '9' || path[2] != '/' ||
      path[3] < '0' || path[3] > '9')
    return false;
  if (path[4] != '\0' && path[4] != '/') return false;
  station = path[1] - '0';
  channel = path[3] - '0';
  return true;
}

// Before DESCRIBE and SETUP: 404 for a path that is no used station's enabled
// channel, 503 while the channel has no key frame yet or, for a new
// session, no free place.
GstRTSPStatusCode checkRequest(GstRTSPContext* ctx, RtspServer::Impl& impl, bool newSession) {
  // With access control nothing is said of a path before the player has
  // shown its password: a request without one goes on to the server's own
  // check, which asks for it.
  if (impl.auth != nullptr && ctx->token == nullptr) {
    GstRTSPAuthClass* klass = GST_RTSP_AUTH_GET_CLASS(impl.auth);
    if (klass->authenticate == nullptr || !klass->authenticate(impl.auth, ctx) ||
        ctx->token == nullptr)
      return GST_RTSP_STS_OK;
  }
  int station = 0;
  int channel = 0;
  if (ctx->uri == nullptr || !pathChannel(ctx->uri->abspath, station, channel) ||
      !impl.hasStream(station, channel))
    return GST_RTSP_STS_NOT_FOUND;
  if (!impl.acceptsSession(station, channel, newSession)) return GST_RTSP_STS_SERVICE_UNAVAILABLE;
  return GST_RTSP_STS_OK;
}

GstRTSPStatusCode checkDescribe(GstRTSPClient*, GstRTSPContext* ctx, gpointer data) {
  return checkRequest(ctx, *static_cast<RtspServer::Impl*>(data), true);
}

GstRTSPStatusCode checkSetup(GstRTSPClient*, GstRTSPContext* ctx, gpointer data) {
  return checkRequest(ctx, *static_cast<RtspServer::Impl*>(data), false);
}

void onNewSession(GstRTSPClient*, GstRTSPSession* session, gpointer data) {
  auto* impl = static_cast<RtspServer::Impl*>(data);
  gst_rtsp_session_set_timeout(session, static_cast<guint>(impl->options.sessionTimeoutSeconds));
}

void onClientConnected(GstRTSPServer*, GstRTSPClient* client, gpointer data) {
  g_object_set_data_full(G_OBJECT(client), "stationhub-connected", new int64_t(monotonicNs()),
                         [](gpointer p) { delete static_cast<int64_t*>(p); });
  g_signal_connect(client, "pre-describe-request", G_CALLBACK(checkDescribe), data);
  g_signal_connect(client, "pre-setup-request", G_CALLBACK(checkSetup), data);
  g_signal_connect(client, "new-session", G_CALLBACK(onNewSession), data);
}

GstRTSPFilterResult stopMedia(GstRTSPSession*, GstRTSPSessionMedia* sessionMedia, gpointer) {
  stopSending(gst_rtsp_session_media_get_media(sessionMedia));
  return GST_RTSP_FILTER_KEEP;
}

GstRTSPFilterResult removeSession(GstRTSPClient*, GstRTSPSession* session, gpointer) {
  gst_rtsp_session_filter(session, stopMedia, nullptr);
  return GST_RTSP_FILTER_REMOVE;
}

GstRTSPFilterResult removeClientAndSessions(GstRTSPServer*, GstRTSPClient* client, gpointer) {
  gst_rtsp_client_session_filter(client, removeSession, nullptr);
  return GST_RTSP_FILTER_REMOVE;
}

gboolean quitLoop(gpointer data) {
  auto* impl = static_cast<RtspServer::Impl*>(data);
  // Every session ends, its pipeline with it, before the loop does.
  gst_rtsp_server_client_filter(impl->server, removeClientAndSessions, nullptr);
  GstRTSPSessionPool* pool = gst_rtsp_server_get_session_pool(impl->server);
  gst_rtsp_session_pool_filter(
      pool, [](GstRTSPSessionPool*, GstRTSPSession*, gpointer) { return GST_RTSP_FILTER_REMOVE; },
      nullptr);
  g_object_unref(pool);
  g_main_loop_quit(impl->loop);
  return G_SOURCE_REMOVE;
}

}  // namespace

void RtspServer::Impl::scheduleClose() {
  if (context == nullptr) return;
  g_main_context_invoke(context, scheduleOnLoop, this);
}

void RtspServer::Impl::closeEnded() {
  gst_rtsp_server_client_filter(server, endedClient, this);
}

// --- RtspServer ----------------------------------------------------------------------

RtspServer::RtspServer(const SettingsTable& settings, RelayStats& stats)
    : impl_(std::make_unique<Impl>(settings, stats)) {}

RtspServer::~RtspServer() {
  stop();
}

bool RtspServer::start(const RtspOptions& options, std::string& error) {
  Impl& m = *impl_;
  GError* gerror = nullptr;
  if (!gst_init_check(nullptr, nullptr, &gerror)) {
    error = std::string("cannot start GStreamer: ") + (gerror ? gerror->message : "unknown");
    if (gerror) g_error_free(gerror);
    return false;
  }
  for (const char* needed : {"appsrc", "rtpmp4vpay", "rtppcmupay", "rtpbin", "udpsink"}) {
    GstElementFactory* f = gst_element_factory_find(needed);
    if (f == nullptr) {
      error = std::string("GStreamer has no ") + needed +
              " element (install gstreamer1.0-plugins-base and -good)";
      return false;
    }
    gst_object_unref(f);
  }
  m.options = options;
  for (Channel& c : m.channels) c.queue.setUp();
  m.pools = std::make_unique<BufferPools>();
  m.epochNs = monotonicNs();

  m.context = g_main_context_new();
  m.loop = g_main_loop_new(m.context, FALSE);
  m.server = gst_rtsp_server_new();
  gst_rtsp_server_set_address(m.server, options.host.c_str());
  gst_rtsp_server_set_service(m.server, std::to_string(options.port).c_str());
  g_signal_connect(m.server, "client-connected", G_CALLBACK(onClientConnected), &m);

  GstRTSPMountPoints* mounts = gst_rtsp_server_get_mount_points(m.server);
  for (int s = 0; s < kLinkedStations; ++s) {
    for (int ch = 0; ch < kChannels; ++ch) {
      auto* factory =
          static_cast<ChannelFactory*>(g_object_new(channel_factory_get_type(), nullptr));
      factory->impl = &m;
      factory->station = s;
      factory->channel = ch;
      GstRTSPMediaFactory* base = GST_RTSP_MEDIA_FACTORY(factory);
      gst_rtsp_media_factory_set_shared(base, FALSE);
      gst_rtsp_media_factory_set_protocols(
          base,
          static_cast<GstRTSPLowerTrans>(GST_RTSP_LOWER_TRANS_UDP | GST_RTSP_LOWER_TRANS_TCP));
      if (!options.user.empty()) {
        gst_rtsp_media_factory_add_role(base, "viewer", GST_RTSP_PERM_MEDIA_FACTORY_ACCESS,
                                        G_TYPE_BOOLEAN, TRUE, GST_RTSP_PERM_MEDIA_FACTORY_CONSTRUCT,
                                        G_TYPE_BOOLEAN, TRUE, nullptr);
      }
      const std::string path = "/" + std::to_string(s) + "/" + std::to_string(ch);
      gst_rtsp_mount_points_add_factory(mounts, path.c_str(), base);
    }
  }
  g_object_unref(mounts);

  if (!options.user.empty()) {
    GstRTSPAuth* auth = gst_rtsp_auth_new();
    gst_rtsp_auth_set_supported_methods(auth, GST_RTSP_AUTH_DIGEST);
    GstRTSPToken* token =
        gst_rtsp_token_new(GST_RTSP_TOKEN_MEDIA_FACTORY_ROLE, G_TYPE_STRING, "viewer", nullptr);
    gst_rtsp_auth_add_digest(auth, options.user.c_str(), options.password.c_str(), token);
    gst_rtsp_token_unref(token);
    gst_rtsp_server_set_auth(m.server, auth);
    m.auth = auth;
  }

  m.serverSource = gst_rtsp_server_create_source(m.server, nullptr, &gerror);
  if (m.serverSource == nullptr) {
    error = "cannot serve RTSP on " + options.host + ":" + std::to_string(options.port) + ": " +
            (gerror ? gerror->message : "unknown");
    if (gerror) g_error_free(gerror);
    g_object_unref(m.server);
    m.server = nullptr;
    g_main_loop_unref(m.loop);
    m.loop = nullptr;
    g_main_context_unref(m.context);
    m.context = nullptr;
    return false;
  }
  g_source_attach(m.serverSource, m.context);
  m.port = gst_rtsp_server_get_bound_port(m.server);
  m.cleanupSource = g_timeout_source_new_seconds(1);
  g_source_set_callback(m.cleanupSource, cleanupSessions, &m, nullptr);
  g_source_attach(m.cleanupSource, m.context);

  return true;
}

void RtspServer::run() {
  Impl& m = *impl_;
  if (m.loop == nullptr || m.loopThread.running()) return;
  m.quit.store(false);
  m.feed.start([&m] { m.feedLoop(); });
  m.loopThread.start([&m] {
    g_main_context_push_thread_default(m.context);
    g_main_loop_run(m.loop);
    g_main_context_pop_thread_default(m.context);
  });
}

void RtspServer::stop() {
  Impl& m = *impl_;
  if (m.loop == nullptr) return;
  if (m.loopThread.running()) {
    g_main_context_invoke(m.context, quitLoop, &m);
    m.loopThread.join();
  }
  m.quit.store(true, std::memory_order_release);
  m.wakeFeed();
  m.feed.join();
  g_source_destroy(m.cleanupSource);
  g_source_unref(m.cleanupSource);
  g_source_destroy(m.serverSource);
  g_source_unref(m.serverSource);
  g_object_unref(m.server);
  m.server = nullptr;
  if (m.auth != nullptr) g_object_unref(m.auth);
  m.auth = nullptr;
  g_main_loop_unref(m.loop);
  m.loop = nullptr;
  g_main_context_unref(m.context);
  m.context = nullptr;
  for (Channel& c : m.channels) {
    std::lock_guard lock(c.mutex);
    m.clearGop(c);
    if (c.videoCaps != nullptr) gst_caps_unref(c.videoCaps);
    if (c.audioCaps != nullptr) gst_caps_unref(c.audioCaps);
    if (c.lastAudio != nullptr) gst_buffer_unref(c.lastAudio);
    c.videoCaps = c.audioCaps = nullptr;
    c.lastAudio = nullptr;
  }
}

int RtspServer::port() const {
  return impl_->port;
}

std::string RtspServer::urlBase() const {
  const std::string& host = impl_->options.host;
  const bool v6 = host.find(':') != std::string::npos;
  return "rtsp://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(impl_->port);
}

int RtspServer::sessions(int station, int channel) const {
  if (!impl_->valid(station, channel)) return 0;
  return impl_->stats.rtsp(station, channel).sessions.load();
}

void RtspServer::onServerDown(int station) {
  if (station < 0 || station >= kLinkedStations) return;
  for (int ch = 0; ch < kChannels; ++ch)
    impl_->channel(station, ch).queue.push(FeedKind::kDown, false, nullptr, 0);
  impl_->wakeFeed();
}

void RtspServer::onFrameDrop(int station, int channel) {
  if (!impl_->valid(station, channel)) return;
  impl_->channel(station, channel).queue.markLost();
}

void RtspServer::onHeadStreamReady(int station, int channel, bool video, const uint8_t* data,
                                   int size) {
  if (!impl_->valid(station, channel) || size <= 0) return;
  impl_->channel(station, channel)
      .queue.push(video ? FeedKind::kVideoHeader : FeedKind::kAudioHeader, false, data,
                  static_cast<size_t>(size));
  impl_->wakeFeed();
}

void RtspServer::onDataStreamReady(int station, int channel, bool video, uint32_t, bool key,
                                   const uint8_t* data, int size) {
  if (!impl_->valid(station, channel) || size <= 0) return;
  impl_->channel(station, channel)
      .queue.push(video ? FeedKind::kVideo : FeedKind::kAudio, key, data,
                  static_cast<size_t>(size));
  impl_->wakeFeed();
}

}  // namespace stationhub::relay::rtsp
