/*
 * Turns each station channel's ordered stream records into motion clips. handle() sends headers,
 * frames, motion marks and server losses to per-channel state. onFrame() feeds every frame into
 * the channel's pre-roll buffer and opens, splits or ends clips around flagged video frames. Each
 * clip gets an index row when it opens; updateRow() refreshes it from the file size once a second
 * through tick() and again at closing. Closed clips join the closed_ deque, loaded oldest start
 * first and then added in closing order, and keepBudget() deletes from its front.
 */
#include "relay/events/EventRecorder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "link/StreamHeaders.h"
#include "media/MediaOwner.h"
#include "media/VideoPipeline.h"
#include "relay/events/ClipName.h"

namespace stationhub::relay::events {

namespace {

// Each clip's chunk head and its index entries, as the size estimate counts them.
constexpr int64_t kChunkOverhead = 8 + 16 + 16;
// 86,400,000 ms. It is multiplied by the int64_t keepDays in keepBudget, so large day counts stay
// in 64-bit range.
constexpr int64_t kDayMs = 24 * 3600 * 1000;

// Returns 0 when stat() fails, so a vanished clip counts as empty in its row and in the budget.
int64_t fileBytes(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

}  // namespace

// Room for the pre-roll and a key-frame interval after it at 4 Mbit/s, the
// most the video server's largest picture comes to; a busier stream loses
// the oldest frames first and says so once.
size_t EventRecorder::prerollBytes(int64_t prerollMs) {
  // Example: a 5000 ms pre-roll gives (5000 + 15000) × 512 = 10,240,000 bytes, which lies between
  // the 4 MiB floor and the 64 MiB ceiling. The ceiling is reached from about 116,072 ms of
  // pre-roll.
  const int64_t bytes = (prerollMs + 15000) * 512;  // 512 KiB a second
  return static_cast<size_t>(std::clamp<int64_t>(bytes, 4 << 20, 64 << 20));
}

EventRecorder::EventRecorder(EventOptions options, EventIndex& index, Log log)
    : options_(std::move(options)), index_(index), log_(std::move(log)) {}

// Ends every running event, so each open clip is closed and its row gets a final state instead of
// staying kWriting.
EventRecorder::~EventRecorder() {
  closeAll();
}

// Rebuilds the retention list from the index, so every row becomes a closed clip. Open clips are
// counted separately through bytesEstimate, so this belongs before any clip is opened.
void EventRecorder::loadClosedClips() {
  closed_.clear();
  closedBytes_ = 0;
  for (const EventRow& row : index_.all()) {
    closed_.push_back({row.id, row.startMs, row.bytes, row.file});
    closedBytes_ += row.bytes;
  }
}

// Only the upper bounds are checked; MotionEvents::begin() already rejects negative numbers before
// a record is queued.
EventRecorder::Channel* EventRecorder::channel(const TapRecord& r) {
  if (r.station >= kLinkedStations || r.channel >= link::kChannels) return nullptr;
  return &channels_[r.station][r.channel];
}

void EventRecorder::handle(const TapRecord& r) {
  switch (r.kind) {
    case TapRecord::kHeader:
      if (Channel* c = channel(r)) onHeader(*c, r);
      break;
    case TapRecord::kFrame:
      if (Channel* c = channel(r)) onFrame(*c, r);
      break;
    case TapRecord::kMotion:
      // Motion in a frame withheld after a loss: no picture, but the event
      // goes on (it starts none, having nothing to show).
      if (Channel* c = channel(r); c != nullptr && c->inEvent) noteFlag(*c, r.timeMs);
      break;
    // A lost server ends each event of the station and empties each pre-roll, so a later event
    // never begins with frames from before the loss.
    case TapRecord::kServerDown:
      if (r.station < kLinkedStations) {
        for (Channel& c : channels_[r.station]) {
          if (c.inEvent) endEvent(c);
          c.preroll.clear();
        }
      }
      break;
    default:
      break;
  }
}

void EventRecorder::onHeader(Channel& c, const TapRecord& r) {
  if (r.video) {
    link::VideoHeader h;
    if (!link::parseVideoHeader(r.payload(), r.size, h)) return;
    // The divisor is raised to at least 1 both here and where it is stored, so a header with
    // divisor 0 matches the stored 1 and is not a change.
    const bool changed = !c.videoKnown || h.width != c.width || h.height != c.height ||
                         std::max<int>(h.frameRateDivisor, 1) != c.divisor;
    if (!changed) return;
    // A clip keeps one picture size: a new one ends the clip.
    if (c.inEvent) endEvent(c);
    c.width = h.width;
    c.height = h.height;
    c.divisor = std::max<int>(h.frameRateDivisor, 1);
    media::recording::buildVideoFormat(c.videoFormat, h.width, h.height);
    c.videoKnown = true;
    // Buffered frames have the old picture size and could not go into a clip made with the new
    // format.
    c.preroll.clear();
    return;
  }
  link::AudioHeader h;
  if (!link::parseAudioHeader(r.payload(), r.size, h)) return;
  // As the viewer takes it: a bit rate above 1.3 bits a sample is stereo.
  const int channels = static_cast<double>(h.bitRate) / 8 * 1.3 > h.sampleRate ? 2 : 1;
  // Example: stereo at 8000 Hz gives 2 × 8000 / 40 = 400, which is accepted. Mono at 4000 Hz gives
  // 100, which is below 200, so that header is not taken.
  const int64_t range = static_cast<int64_t>(channels) * h.sampleRate / 40;
  if (range > 10000 || range < 200) return;
  uint8_t format[media::recording::kAudioFormatSize];
  media::recording::buildAudioFormat(format, channels, h.sampleRate);
  // An unchanged format is ignored. A changed one is stored for later clips, but an audio stream
  // the open clip already has is left as it is.
  if (c.audioKnown && std::memcmp(format, c.audioFormat, sizeof format) == 0) return;
  std::memcpy(c.audioFormat, format, sizeof format);
  c.audioKnown = true;
  // A clip opened before any audio header was known gains its audio stream here.
  if (c.open && !c.clip.hasAudioStream())
    c.clip.createAudioStream(c.audioFormat, media::recording::kAudioFormatSize);
}

void EventRecorder::onFrame(Channel& c, const TapRecord& r) {
  // The buffer is sized lazily, at the channel's first frame.
  if (!c.preroll.allocated()) c.preroll.allocate(prerollBytes(options_.prerollMs), kPrerollFrames);
  const PrerollBuffer::Frame frame{r.payload(), r.size, r.timeMs, r.number,
                                   r.video,     r.key,  r.flagged};
  // The frame enters the pre-roll before any decision. When openClip() runs below, it writes this
  // frame as the newest buffered one, so the frame is never written twice.
  c.preroll.push(frame);
  const int64_t t = r.timeMs;
  // Only an unflagged video frame can end an event on quiet. Example: with quietMs 10000 and the
  // last flag at 50,000, an unflagged frame at 60,000 ends it. Audio frames never end an event.
  if (r.video && c.inEvent && !r.flagged && t - c.lastFlagMs >= options_.quietMs) endEvent(c);

  if (c.open) {
    // Past the longest clip: the event goes on in a new clip from the newest
    // key frame, unless that is where this clip began.
    const long key = c.preroll.newestKeyAtOrBefore(t);
    // Example: with maxMs 300000 and a clip whose first frame is at 1,000, a video frame at
    // 301,500 with the newest key at 300,000 closes this part and opens the next one from that
    // key. If the newest key is still at or before 1,000, the clip keeps growing.
    if (r.video && t - c.clipFirstMs > options_.maxMs && key >= 0 &&
        c.preroll.at(static_cast<size_t>(key)).timeMs > c.clipFirstMs) {
      const int part = c.row.part + 1;
      closeClip(c, ClipState::kComplete);
      openClip(c, r.station, r.channel, key, t, part);
    } else {
      writeFrame(c, frame);
    }
  }
  // An event can start only once the video format is known, because the clip's video stream is
  // built from it.
  if (r.video && r.flagged && c.videoKnown) {
    if (!c.inEvent) {
      c.inEvent = true;
      c.lastFlagMs = t;
      long from = c.preroll.newestKeyAtOrBefore(t - options_.prerollMs);
      if (from < 0) from = c.preroll.oldestKey();
      // When no key frame is that old, the oldest kept key is used. With no key frame at all,
      // index 0 is used, so the clip starts at the oldest buffered frame.
      if (from < 0) from = 0;
      if (c.preroll.overflowed() && !c.prerollShortSaid) {
        c.prerollShortSaid = true;
        log_("+Events: Station:" + std::to_string(r.station) + " CH:" + std::to_string(r.channel) +
             " streams more than its pre-roll buffer holds; its clips start later than asked");
      }
      openClip(c, r.station, r.channel, from, t, 1);
    }
    // This runs after openClip(), so the flagged frame is already the newest in the pre-roll when
    // noteFlag() builds the thumbnail from it.
    noteFlag(c, t);
  }
  // Trimming comes after any clip opening, so the frames a new clip needs were still buffered.
  // Audio frames never trim the buffer.
  if (r.video) c.preroll.trim(t, options_.prerollMs);
  // The budget is checked here on each frame only while a clip is open. Otherwise tick() checks it
  // once a second.
  if (c.open && options_.keepBytes > 0 && bytesKept() > options_.keepBytes) keepBudget(t);
}

// lastFlagMs advances even with no open clip, so an event whose clip could not be created still
// ends after the quiet time. A clip's first flag resets startMs to that flag's time and makes the
// thumbnail.
void EventRecorder::noteFlag(Channel& c, int64_t timeMs) {
  c.lastFlagMs = std::max(c.lastFlagMs, timeMs);
  if (!c.open) return;
  ++c.row.flaggedFrames;
  c.row.endMs = std::max(c.row.endMs, timeMs);
  if (!c.thumbnailDone) {
    c.thumbnailDone = true;
    c.row.startMs = timeMs;
    makeThumbnail(c);
  }
}

bool EventRecorder::openClip(Channel& c, int station, int channel, long from, int64_t startMs,
                             int part) {
  c.row = EventRow{};
  c.row.station = station;
  c.row.channel = channel;
  c.row.startMs = startMs;
  c.row.endMs = startMs;
  c.row.part = part;
  c.row.file = clipFileName({station, channel, startMs});
  c.thumbnailDone = false;
  const std::string path = options_.dir + "/" + c.row.file;
  // On failure the channel stays inEvent with no clip. No new clip is tried until the event ends
  // on quiet and a later flag starts another event.
  if (!c.clip.create(path)) {
    diskTrouble("cannot create the clip " + c.row.file, c.clip.writeError());
    return false;
  }
  c.clip.createVideoStream(c.videoFormat, media::recording::kVideoFormatSize, c.divisor);
  if (c.audioKnown) c.clip.createAudioStream(c.audioFormat, media::recording::kAudioFormatSize);
  c.open = true;
  c.bytesEstimate = 0;
  // The row goes in with 0 bytes and kWriting. An id of 0 leaves the clip unindexed: updateRow(),
  // makeThumbnail() and closeClip() then skip the index for it.
  c.row.id = index_.insert(c.row);
  if (c.row.id == 0) log_("+Events: the index cannot take a row: " + index_.lastError());
  // clipFirstMs is the first written frame's time; the split check in onFrame compares key frames
  // against it.
  c.clipFirstMs = c.preroll.count() > 0 ? c.preroll.at(static_cast<size_t>(from)).timeMs : startMs;
  c.lastUpdateMs = startMs;
  // The loop stops once a write error has closed the clip, and the return value then reports
  // false.
  for (size_t i = static_cast<size_t>(from); i < c.preroll.count() && c.open; ++i)
    writeFrame(c, c.preroll.at(i));
  return c.open;
}

bool EventRecorder::writeFrame(Channel& c, const PrerollBuffer::Frame& f) {
  // Frame times are cut to 32 bits for the clip's stamps.
  const auto ms = static_cast<uint32_t>(f.timeMs);
  const bool ok = f.video ? c.clip.writeVideo(f.data, f.size, f.key, f.number, ms)
                          : c.clip.writeAudio(f.data, f.size, f.number, ms);
  // Only a failure with a write error closes the clip, as kDiskFull.
  if (!ok && c.clip.writeError() != 0) {
    diskTrouble("the clip " + c.row.file + " stopped", c.clip.writeError());
    closeClip(c, ClipState::kDiskFull);
    return false;
  }
  // The estimate adds the payload plus kChunkOverhead for each frame; updateRow() replaces it with
  // the real file size.
  c.bytesEstimate += f.size + kChunkOverhead;
  return true;
}

// Reports only the first trouble; closeClip() clears the flag when a clip closes complete. An
// errno of 0 is reported as EIO.
void EventRecorder::diskTrouble(const std::string& what, int error) {
  if (diskTroubleSaid_) return;
  diskTroubleSaid_ = true;
  log_("+Events: " + what + ": " + std::strerror(error != 0 ? error : EIO) +
       "; the clip keeps what was written, the relay goes on");
}

void EventRecorder::makeThumbnail(Channel& c) {
  // The newest video frame is the flagged one; its picture needs the frames
  // from the key frame before it.
  const long newest = static_cast<long>(c.preroll.count()) - 1;
  if (newest < 0 || !c.preroll.at(static_cast<size_t>(newest)).video) return;
  const long key = c.preroll.newestKeyAtOrBefore(c.preroll.at(static_cast<size_t>(newest)).timeMs);
  if (key < 0) return;
  // The frames are decoded without a window. A failed build, a missing key frame or an unindexed
  // row leaves the clip without a thumbnail.
  media::NoWindowOwner owner;
  media::VideoPipeline pipeline;
  if (pipeline.Build(c.width, c.height, owner) != 0) return;
  for (long i = key; i <= newest; ++i) {
    const PrerollBuffer::Frame f = c.preroll.at(static_cast<size_t>(i));
    if (f.video) pipeline.Push(f.data, f.size);
  }
  std::vector<uint8_t> jpeg;
  if (pipeline.EncodeLastPicture(jpeg) && c.row.id != 0) index_.setThumbnail(c.row.id, jpeg);
}

void EventRecorder::updateRow(Channel& c) {
  c.row.bytes = fileBytes(options_.dir + "/" + c.row.file);
  c.bytesEstimate = c.row.bytes;
  if (c.row.id != 0) index_.update(c.row);
}

void EventRecorder::closeClip(Channel& c, ClipState state) {
  if (!c.open) return;
  c.open = false;
  c.clip.release();
  // A close meant as complete is recorded as kDiskFull when the clip saw a write error.
  if (state == ClipState::kComplete && c.clip.writeError() != 0) state = ClipState::kDiskFull;
  if (state == ClipState::kComplete) diskTroubleSaid_ = false;
  c.row.state = state;
  c.row.endMs = std::max(c.row.endMs, c.row.startMs);
  updateRow(c);
  // A clip without an id never enters closed_, so keepBudget() never deletes its file.
  if (c.row.id != 0) {
    closed_.push_back({c.row.id, c.row.startMs, c.row.bytes, c.row.file});
    closedBytes_ += c.row.bytes;
  }
}

void EventRecorder::endEvent(Channel& c) {
  closeClip(c, ClipState::kComplete);
  c.inEvent = false;
}

void EventRecorder::closeAll() {
  for (auto& station : channels_)
    for (Channel& c : station)
      if (c.inEvent) endEvent(c);
}

// Closed clips count their index sizes; open ones count their running estimates.
int64_t EventRecorder::bytesKept() const {
  int64_t total = closedBytes_;
  for (const auto& station : channels_)
    for (const Channel& c : station)
      if (c.open) total += c.bytesEstimate;
  return total;
}

// There is no range check here, so station and channel must be in range.
bool EventRecorder::writing(int station, int channel) const {
  return channels_[static_cast<size_t>(station)][static_cast<size_t>(channel)].open;
}

void EventRecorder::tick(int64_t nowMs) {
  // lastTickMs_ starts at 0, so the first tick, the one start() makes, counts as a second.
  const bool second = nowMs - lastTickMs_ >= 1000;
  for (auto& station : channels_) {
    for (Channel& c : station) {
      // A stream that stopped sends no frame to end its event by; the slack
      // lets frames still on their way to this thread come first.
      if (c.inEvent && nowMs - c.lastFlagMs >= options_.quietMs + 2000) {
        endEvent(c);
        continue;
      }
      if (c.open && second) {
        c.clip.flush();
        updateRow(c);
      }
    }
  }
  if (second) {
    lastTickMs_ = nowMs;
    keepBudget(nowMs);
  }
}

// Oldest closed clips first; the clips being written are never touched.
void EventRecorder::keepBudget(int64_t nowMs) {
  int deleted = 0;
  int64_t freed = 0;
  while (!closed_.empty()) {
    const Closed& oldest = closed_.front();
    // bytesKept() is recomputed on each pass because closedBytes_ falls after each deletion.
    const bool tooMany = options_.keepBytes > 0 && bytesKept() > options_.keepBytes;
    const bool tooOld =
        options_.keepDays > 0 && oldest.startMs < nowMs - options_.keepDays * kDayMs;
    if (!tooMany && !tooOld) break;
    ::unlink((options_.dir + "/" + oldest.file).c_str());
    // The row and the byte count are removed whatever unlink() returned.
    index_.remove(oldest.id);
    closedBytes_ -= oldest.bytes;
    freed += oldest.bytes;
    ++deleted;
    closed_.pop_front();
  }
  if (deleted > 0)
    log_("+Events: deleted the " + std::to_string(deleted) + " oldest clip" +
         (deleted > 1 ? "s" : "") + " (" + std::to_string(freed) + " bytes) to keep the budget");
}

}  // namespace stationhub::relay::events
