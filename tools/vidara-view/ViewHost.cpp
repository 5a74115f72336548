/*
 * Hosts a Vidara viewer control in a Qt window, either playing a recorded file or showing one
 * channel of a live server. start() always creates the viewer; in play mode it opens the file and
 * a 250 ms timer redraws the position, and in live mode it also creates the link control (and an
 * MP3 encoder for --talk), configures them and starts linker_, whose linkLoop probes and links
 * every two seconds while unlinked and sleeps on linkWake_ while linked. Link events reach
 * onLinkEvent, which feeds headers and frames to the viewer, counts drops and motion and reads
 * serial bytes; a ServerDown clears linked_ and wakes the loop. linkLock_ keeps calls into the
 * link control one at a time between the linker thread and the window's code, which only tries the
 * lock and skips or defers when it is taken.
 */
#include "tools/vidara-view/ViewHost.h"

#include <unistd.h>

#include <QDateTime>
#include <QHBoxLayout>
#include <QImage>
#include <QKeyEvent>
#include <QPixmap>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "devicemodule/MP3EncoderCtrlInterface.h"
#include "devicemodule/VSLinkCtrlInterface.h"
#include "devicemodule/ViewerCtrlInterface.h"

namespace stationhub::tools {

namespace vs = devicemodule::vslinkctrl;
namespace vw = devicemodule::viewerctrl;
namespace mp3ctrl = devicemodule::mp3encoderctrl;
using control::CallStatus;
using control::Value;
using namespace std::chrono_literals;

namespace {

// Why a file could not be played or a recording not be created, which the
// viewer's result code does not say: looked up on the file system.
std::string whyNotOpened(const std::string& path, bool forRecording) {
  // Passing ec makes every query non-throwing: a failed query answers false instead.
  std::error_code ec;
  const std::filesystem::path file(path);
  if (forRecording) {
    // A bare name such as "rec.avi" is checked against the current folder.
    const std::filesystem::path folder =
        file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
    if (!std::filesystem::is_directory(folder, ec))
      return "the folder " + folder.string() + " does not exist";
    if (::access(folder.c_str(), W_OK) != 0)
      return "the folder " + folder.string() + " is not writable";
    // Reached only when the folder exists and is writable, so what is left is the target itself.
    if (std::filesystem::is_directory(file, ec)) return "it is a folder";
    return "the file cannot be created there";
  }
  if (!std::filesystem::exists(file, ec)) return "no such file";
  if (std::filesystem::is_directory(file, ec)) return "it is a folder";
  if (::access(path.c_str(), R_OK) != 0) return "it is not readable";
  // The file exists, is a file and is readable, so the remaining reason is its format.
  return "not a recording this player plays (AVI with MPEG-4 video and IMA ADPCM sound)";
}

// The link thread's pace while unlinked: a probe, then this long before the next.
constexpr auto kRelinkPeriod = 2000ms;
// At most this many serial bytes are kept on show.
constexpr size_t kSerialShown = 48;
// A header longer than this is not a stream header; it is passed on (the
// viewer judges it) but not kept for the comparison.
constexpr size_t kHeaderKept = 64;

// A time as players show it: m:ss, or h:mm:ss from an hour on.
QString clockText(int64_t ms) {
  // Negative times show as 0:00. For example 65000 ms gives "1:05" and 3725000 ms gives 3725 s,
  // shown as "1:02:05".
  const int64_t s = std::max<int64_t>(ms, 0) / 1000;
  if (s >= 3600)
    return QStringLiteral("%1:%2:%3")
        .arg(s / 3600)
        .arg(s / 60 % 60, 2, 10, QLatin1Char('0'))
        .arg(s % 60, 2, 10, QLatin1Char('0'));
  return QStringLiteral("%1:%2").arg(s / 60).arg(s % 60, 2, 10, QLatin1Char('0'));
}

// The status tick while a file plays: often enough for the seconds to move evenly.
constexpr auto kPlaybackRefresh = 250ms;

// Any call status other than Ok gives -1, so -1 stands both for a failed call and for a method
// that itself returned -1.
int32_t resultOf(control::Control& c, control::DispId id, std::span<const Value> args = {}) {
  Value result;
  if (c.invoke(id, args, &result) != CallStatus::Ok) return -1;
  return result.toLong();
}

// Printable ASCII passes through as it is; a backslash and every other byte become \x and two
// lowercase hex digits, so 0x0A gives "\x0a" and '\' gives "\x5c", which keeps the escapes
// unambiguous.
void appendPrintable(std::string& out, int byte) {
  static constexpr char kDigits[] = "0123456789abcdef";
  if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
    out.push_back(static_cast<char>(byte));
  } else {
    out += "\\x";
    out.push_back(kDigits[(byte >> 4) & 15]);
    out.push_back(kDigits[byte & 15]);
  }
}

}  // namespace

ViewHost::ViewHost(ViewOptions options) : options_(std::move(options)) {
  setWindowTitle(
      options_.play.empty()
          ? QStringLiteral("vidara-view - %1 channel %2")
                .arg(QString::fromStdString(options_.server))
                .arg(options_.channel)
          : QStringLiteral("vidara-view - %1").arg(QString::fromStdString(options_.play)));
  // Index 0 holds the last video header and index 1 the last audio header.
  for (auto& h : lastHeader_) h.reserve(kHeaderKept);
  // Each shown byte takes at most four characters (\xHH), which fixes the room needed for
  // kSerialShown bytes.
  serialText_.reserve(kSerialShown * 4 + 8);
  linkLabel_ = new QLabel(this);
  rateLabel_ = new QLabel(this);
  eventLabel_ = new QLabel(this);
  recLabel_ = new QLabel(this);
  recLabel_->setStyleSheet(QStringLiteral("QLabel { color: #d00000; font-weight: bold; }"));
  recLabel_->hide();
  for (QLabel* l : {linkLabel_, rateLabel_, eventLabel_, recLabel_})
    l->setTextInteractionFlags(Qt::TextSelectableByMouse);
  // The keys of the player reach the window whichever child has the focus.
  setFocusPolicy(Qt::StrongFocus);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(4, 4, 4, 4);
  auto* status = new QHBoxLayout;
  status->addWidget(linkLabel_, 1);
  status->addWidget(rateLabel_, 1);
  status->addWidget(recLabel_);
  layout->addLayout(status);
  layout->addWidget(eventLabel_);
  // start() sets the pace: 250 ms while a file plays, once a second when live.
  connect(&statusTimer_, &QTimer::timeout, this, [this] { refreshStatus(); });
}

// Joins the link thread and releases the controls before the child widgets go.
ViewHost::~ViewHost() {
  stop();
}

// Each line is flushed so it appears as the event happens, even when stderr goes to a file or
// pipe.
void ViewHost::say(const std::string& line) {
  std::fprintf(stderr, "vidara-view: %s\n", line.c_str());
  std::fflush(stderr);
}

// The viewer comes first because both modes need it; play mode returns before any link control is
// created.
int ViewHost::start() {
  viewer_ = loader_.create(vw::kProgramId);
  if (!viewer_) {
    say("the Vidara module (libvidara.so) has no ViewerCtrl: " + loader_.lastError());
    return kExitNoModule;
  }
  viewer_->setSite(this);
  viewer_->setMinimumSize(352, 288);
  // Playing a file shows one status line; the live lines are not laid out.
  if (!options_.play.empty()) eventLabel_->hide();
  // Placed above the status row with stretch 1, so the picture takes the spare height.
  static_cast<QVBoxLayout*>(layout())->insertWidget(0, viewer_.get(), 1);
  // Laid out now: the picture and a playback window take the viewer's size.
  viewer_->show();
  layout()->activate();

  if (!options_.play.empty()) {
    const Value source[] = {Value::ofString(options_.play)};
    // The viewer's result code alone does not say why opening failed, so whyNotOpened looks at the
    // file system.
    const int32_t r = resultOf(*viewer_, vw::kDispOpen, source);
    if (r != vw::kOk) {
      say("cannot play " + options_.play + ": " + whyNotOpened(options_.play, false) +
          " (ViewerCtrl Open: " + std::to_string(r) + ")");
      return kExitCannotOpen;
    }
    rateLabel_->setText(QStringLiteral("Space: pause   Left/Right: 5 s   Home/End   Q: close"));
    say("playing " + options_.play);
    refreshStatus();
    statusTimer_.start(kPlaybackRefresh);
    setFocus();
    return kExitOk;
  }

  link_ = loader_.create(vs::kProgramId);
  // The encoder exists only in live mode with --talk, so later code tests encoder_ rather than the
  // options.
  if (talkingWanted()) encoder_ = loader_.create(mp3ctrl::kProgramId);
  if (!link_ || (talkingWanted() && !encoder_)) {
    say("the Vidara module (libvidara.so) lacks a control: " + loader_.lastError());
    return kExitNoModule;
  }
  link_->setSite(this);

  // The viewer: sound on, and the recording file created at Open.
  viewer_->setProperty(vw::kDispEnableAudioPlay, Value::ofBool(true));
  viewer_->setProperty(vw::kDispSavedFileName, Value::ofString(options_.record));
  const Value live[] = {Value::ofString("")};
  if (const int32_t r = resultOf(*viewer_, vw::kDispOpen, live); r != vw::kOk) {
    say(options_.record.empty()
            ? "cannot open the viewer (ViewerCtrl Open: " + std::to_string(r) + ")"
            : "cannot create the recording " + options_.record + ": " +
                  whyNotOpened(options_.record, true) + " (ViewerCtrl Open: " + std::to_string(r) +
                  ")");
    return kExitCannotOpen;
  }
  if (!options_.record.empty()) {
    say("recording into " + options_.record);
    recordingSince_ = std::chrono::steady_clock::now();
    recLabel_->show();
  }

  // The link: only this channel's video and sound, serial bytes delivered as
  // bytes (the ring read by ReadRS232Data).
  link_->setProperty(vs::dispidIP_Address, Value::ofString(options_.server));
  link_->setProperty(vs::dispidAV_LocalPort, Value::ofShort(options_.avLocalPort));
  // The control port is the next port after the AV port.
  link_->setProperty(vs::dispidLocalPort, Value::ofShort(options_.avLocalPort + 1));
  link_->setProperty(vs::dispidVideo_Mode, Value::ofLong(options_.videoMode));
  for (int ch = 0; ch < 4; ++ch) {
    // Only the chosen channel is enabled; with channel 2, channels 0, 1 and 3 get neither video
    // nor audio.
    link_->setProperty(vs::videoEnableId(ch), Value::ofBool(ch == options_.channel));
    link_->setProperty(vs::audioEnableId(ch), Value::ofBool(ch == options_.channel));
  }
  link_->setProperty(vs::dispidRS232DataType, Value::ofLong(0));

  if (encoder_) {
    encoder_->setSite(this);
    // Device 0 is the capture PCM the program was given (see main).
    encoder_->setProperty(mp3ctrl::kDispAudioInputSource, Value::ofLong(0));
    const int32_t r = resultOf(*encoder_, mp3ctrl::kDispMp3EncodeStart);
    // Only a device failure ends start; any other start result lets the viewer go on.
    if (r == mp3ctrl::kStartDeviceFailed) {
      say("cannot open the capture device for --talk");
      return kExitCannotOpen;
    }
    say("talking: the microphone goes to the server while linked");
  }

  linkLabel_->setText(
      QStringLiteral("Linking to %1 ...").arg(QString::fromStdString(options_.server)));
  refreshStatus();
  statusTimer_.start(1000);
  // The thread starts last, once link_ is set up, because linkLoop calls link_ without a null
  // check.
  linker_ = std::jthread([this](std::stop_token st) { linkLoop(st); });
  return kExitOk;
}

bool ViewHost::talkingWanted() const {
  return options_.talk && options_.play.empty();
}

// Runs at most once (stopped_). The order matters: the thread is joined before link_ is unlinked
// under linkLock_, the encoder is stopped so no more chunks are sent, and the sites are cleared
// before the controls are released.
void ViewHost::stop() {
  if (stopped_) return;
  stopped_ = true;
  statusTimer_.stop();
  if (linker_.joinable()) {
    linker_.request_stop();
    linkWake_.notify_all();
    linker_.join();
  }
  if (encoder_) resultOf(*encoder_, mp3ctrl::kDispMp3EncodeStop);
  if (link_) {
    std::lock_guard lock(linkLock_);
    resultOf(*link_, vs::dispidVS_unLink);
    linked_.store(false);
  }
  if (viewer_) resultOf(*viewer_, vw::kDispClose);
  // The controls go before the window whose child the viewer is.
  if (encoder_) encoder_->setSite(nullptr);
  if (link_) link_->setSite(nullptr);
  if (viewer_) viewer_->setSite(nullptr);
  encoder_.reset();
  link_.reset();
  viewer_.reset();
}

// Runs on linker_ until a stop is requested.
void ViewHost::linkLoop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    if (linked_.load()) {
      // Linked: nothing to do until a ServerDown (or the end).
      std::unique_lock wake(wakeLock_);
      // Returns when a ServerDown clears linked_ and notifies, or on a stop request; the continue
      // then checks for a stop again.
      linkWake_.wait(wake, stop, [this] { return !linked_.load(); });
      continue;
    }
    int32_t result = -1;
    {
      std::lock_guard lock(linkLock_);
      Value ready;
      // A link is tried only when the server reports ready. Otherwise result stays -1, linkResult
      // says nothing for it, and the loop waits kRelinkPeriod.
      if (link_->getProperty(vs::dispidServerReady, ready) == CallStatus::Ok && ready.toBool())
        result = resultOf(*link_, vs::dispidVS_Link);
    }
    if (result == 0) {
      // Set under wakeLock_, the same lock as the ServerDown store and notify, so the two changes
      // to linked_ cannot interleave with the wait's check.
      std::lock_guard wake(wakeLock_);
      linked_.store(true);
    }
    // The queued call runs linkResult on the window's thread, so the labels are touched only
    // there.
    QMetaObject::invokeMethod(
        this, [this, result] { linkResult(result); }, Qt::QueuedConnection);
    if (result != 0) {
      // The next try after the relink period, or at once at the end.
      std::unique_lock wake(wakeLock_);
      // The predicate is never true, so this waits the full period unless a stop is requested.
      linkWake_.wait_for(wake, stop, kRelinkPeriod, [] { return false; });
    }
  }
}

// Result 0 is a link, a positive result is a refusal that is reported, and -1 (server not ready,
// or a failed call) is not reported.
void ViewHost::linkResult(int32_t result) {
  if (result == 0) {
    ++links_;
    linkedAt_ = std::chrono::steady_clock::now();
    // links_ counts successful links, so the second link is reported as "link 2".
    say(links_ == 1
            ? "linked to " + options_.server
            : "linked again to " + options_.server + " (link " + std::to_string(links_) + ")");
  } else if (result > 0) {
    say("link refused or failed, trying again: VS_Link " + std::to_string(result));
  }
  refreshStatus();
}

// Keys act only on an open file in play mode; otherwise they get QWidget's default handling.
void ViewHost::keyPressEvent(QKeyEvent* event) {
  auto* playback =
      options_.play.empty() || !viewer_ ? nullptr : viewer_->extension<vw::PlaybackAccess>();
  if (playback == nullptr || !playback->playbackOpen()) {
    QWidget::keyPressEvent(event);
    return;
  }
  const int64_t at = playback->playbackPositionMs();
  switch (event->key()) {
    case Qt::Key_Space:
      // At the end Space plays again from the start, as players do.
      if (playback->playbackEnded())
        playback->seekPlayback(0);
      else
        playback->setPlaybackPaused(!playback->playbackPaused());
      break;
    case Qt::Key_Left:
      playback->seekPlayback(at - kSeekStepMs);
      break;
    case Qt::Key_Right:
      playback->seekPlayback(at + kSeekStepMs);
      break;
    case Qt::Key_Home:
      playback->seekPlayback(0);
      break;
    case Qt::Key_End:
      playback->seekPlayback(playback->playbackLengthMs());
      break;
    case Qt::Key_Q:
    case Qt::Key_Escape:
      close();
      return;
    default:
      QWidget::keyPressEvent(event);
      return;
  }
  // Taken from the state after the key, so jumping to the end with End is not reported as played
  // to the end, and a restart lets a later end be reported again.
  endSaid_ = playback->playbackEnded();
  refreshStatus();
}

void ViewHost::refreshPlayback() {
  auto* playback = viewer_ ? viewer_->extension<vw::PlaybackAccess>() : nullptr;
  if (playback == nullptr || !playback->playbackOpen()) return;
  const bool ended = playback->playbackEnded();
  const QString state = ended                        ? QStringLiteral("Ended")
                        : playback->playbackPaused() ? QStringLiteral("Paused")
                                                     : QStringLiteral("Playing");
  const int64_t length = playback->playbackLengthMs();
  linkLabel_->setText(QStringLiteral("%1 %2   %3 / %4")
                          .arg(state, QString::fromStdString(options_.play),
                               clockText(playback->playbackPositionMs()),
                               length > 0 ? clockText(length) : QStringLiteral("-")));
  // Reported once per arrival at the end: endSaid_ stays true while playback remains ended.
  if (ended && !endSaid_) say("played to the end of " + options_.play);
  endSaid_ = ended;
}

void ViewHost::refreshRecording() {
  // recLabel_ is shown only after a recording was created at Open.
  if (options_.record.empty() || recLabel_->isHidden()) return;
  const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - recordingSince_);
  recLabel_->setText(QStringLiteral("\u25CF REC %1  %2")
                         .arg(QString::fromStdString(options_.record), clockText(since.count())));
}

// Only tries linkLock_, so the timer never blocks while the link thread holds it for a link
// attempt; the bit rate then shows "-".
void ViewHost::refreshStatus() {
  if (!options_.play.empty()) {
    refreshPlayback();
    return;
  }
  if (!link_) return;
  refreshRecording();
  int32_t bitRate = -1;
  if (std::unique_lock lock(linkLock_, std::try_to_lock); lock.owns_lock()) {
    Value v;
    if (link_->getProperty(vs::dispidBitRate, v) == CallStatus::Ok) bitRate = v.toLong();
    if (serialPending_) {
      // readSerial takes linkLock_ itself, so it is released first.
      lock.unlock();
      readSerial();
    }
  }
  const bool linked = linked_.load();
  linkLabel_->setText(linked ? QStringLiteral("Linked to %1, channel %2")
                                   .arg(QString::fromStdString(options_.server))
                                   .arg(options_.channel)
                             : QStringLiteral("Not linked: waiting for %1")
                                   .arg(QString::fromStdString(options_.server)));
  QString rate =
      QStringLiteral("Bit rate: %1 kbit/s   Frame drops: %2")
          .arg(bitRate >= 0 ? QString::number(bitRate / 1000.0, 'f', 1) : QStringLiteral("-"))
          .arg(frameDrops_);
  if (encoder_) rate += QStringLiteral("   MP3 frames sent: %1").arg(mp3Sent_);
  rateLabel_->setText(rate);
  eventLabel_->setText(
      QStringLiteral("Motion events: %1   Serial: %2")
          .arg(motionCount_)
          .arg(serialText_.empty() ? QStringLiteral("-") : QString::fromStdString(serialText_)));
}

// Drains up to 2048 bytes per call, stopping at the first -1 (ring empty or a failed call). When
// the lock is taken, the read is left to the next status tick.
void ViewHost::readSerial() {
  std::unique_lock lock(linkLock_, std::try_to_lock);
  if (!lock.owns_lock()) {
    serialPending_ = true;  // the status tick reads it
    return;
  }
  serialPending_ = false;
  std::string fresh;
  for (int i = 0; i < 2048; ++i) {
    const int32_t b = resultOf(*link_, vs::dispidReadRS232Data);
    if (b < 0) break;
    appendPrintable(fresh, b & 0xFF);
  }
  lock.unlock();
  if (fresh.empty()) return;
  say("serial bytes: " + fresh);
  serialText_ += fresh;
  // Keeps only the last kSerialShown * 4 = 192 characters; at 200, the first 8 are dropped.
  if (serialText_.size() > kSerialShown * 4)
    serialText_.erase(0, serialText_.size() - kSerialShown * 4);
}

// Events are told apart by the control that sent them; encoder events other than StreamReady are
// ignored.
void ViewHost::controlEvent(control::Control& control, const control::EventEntry& event,
                            std::span<const Value> args) {
  if (&control == link_.get()) {
    onLinkEvent(event, args);
  } else if (&control == encoder_.get() && event.id == mp3ctrl::kEventStreamReady) {
    const auto chunk = mp3ctrl::events::StreamReady.decode(args);
    if (!chunk) return;
    const auto& [data, size] = *chunk;
    // Chunks of a stopped or unlinked moment are not kept for later: the
    // server plays what comes now.
    if (size <= 0 || !linked_.load()) return;
    // A chunk that arrives while the link control is busy is counted in mp3Skipped_ and dropped
    // instead of waiting.
    std::unique_lock lock(linkLock_, std::try_to_lock);
    if (!lock.owns_lock()) {
      ++mp3Skipped_;
      return;
    }
    const auto send = vs::members::SendMP3Stream.boxArgs(data, size);
    // mp3Sent_ counts only chunks that SendMP3Stream accepted with 0.
    if (resultOf(*link_, vs::dispidSendMP3Stream, send) == 0) ++mp3Sent_;
  }
}

void ViewHost::onLinkEvent(const control::EventEntry& event, std::span<const Value> args) {
  switch (event.id) {
    case vs::eventidServerDown: {
      {
        std::lock_guard wake(wakeLock_);
        linked_.store(false);
      }
      say("server down; linking again when it answers");
      const auto lasted = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - linkedAt_);
      // links_ > 0 guards against a linkedAt_ that was never set. The link's length goes to
      // takeovers_, and when that reports a quick loss the warning gives its count of such losses
      // in a row.
      if (links_ > 0 && takeovers_.lost(lasted))
        say("the link to " + options_.server + " was lost soon after it was made " +
            std::to_string(takeovers_.quickLossesInARow()) +
            " times in a row: another host (a relay?) may be linking this video server, and a "
            "server serves one host at a time");
      // Wakes linkLoop out of its linked wait, so it probes again at once.
      linkWake_.notify_all();
      refreshStatus();
      break;
    }
    case vs::eventidFrameDrop:
      if (const auto a = vs::events::FrameDrop.decode(args)) {
        const auto [channel] = *a;
        // Only drops on the watched channel are counted.
        if (channel == options_.channel) ++frameDrops_;
      }
      break;
    case vs::eventidHeadStreamReady:
      if (const auto a = vs::events::HeadStreamReady.decode(args)) {
        const auto& [channel, video, data, size] = *a;
        if (channel == options_.channel) passHeader(video, data, size);
      }
      break;
    case vs::eventidDataStreamReady:
      if (const auto a = vs::events::DataStreamReady.decode(args)) {
        const auto& [channel, video, frameNumber, key, data, size] = *a;
        if (channel != options_.channel) break;
        const auto put = vw::members::PutData.boxArgs(video, frameNumber, key, data, size);
        const int32_t r = resultOf(*viewer_, vw::kDispPutData, put);
        if (video) ++videoFrames_;
        ++framesPassed_;
        // kNotOpen is passed over quietly; of any other refusal only the first is reported.
        if (r != vw::kOk && r != vw::kNotOpen && !dataFailureSaid_) {
          dataFailureSaid_ = true;
          say("the viewer refused a frame: PutData " + std::to_string(r));
        }
      }
      break;
    case vs::eventidReceiveRS232Binary:
      readSerial();
      break;
    case vs::eventidReceiveRS232String:  // text delivery is not asked for; shown all the same
      if (const auto a = vs::events::ReceiveRS232String.decode(args)) {
        const auto& [data, size] = *a;
        std::string text;
        for (char c : data) appendPrintable(text, static_cast<unsigned char>(c));
        say("serial text: " + text);
      }
      break;
    case vs::eventidMotionDetected:
      if (const auto a = vs::events::MotionDetected.decode(args)) {
        const auto [channel] = *a;
        // Counts motion on every channel, not only the watched one.
        ++motionCount_;
        say("motion on channel " + std::to_string(channel) + " at " +
            QTime::currentTime().toString(QStringLiteral("HH:mm:ss")).toStdString());
        refreshStatus();
      }
      break;
    default:
      break;
  }
}

// A header identical to the last kept one of its kind is not passed again. A header over
// kHeaderKept bytes clears the kept copy, so such headers, like empty ones, are passed every time.
void ViewHost::passHeader(bool video, const control::DataBlock& data, int32_t size) {
  if (size < 0 || data.data() == nullptr) return;
  std::vector<uint8_t>& last = lastHeader_[video ? 0 : 1];
  const uint8_t* bytes = data.bytes();
  const auto n = static_cast<size_t>(size);
  if (last.size() == n && n > 0 && std::memcmp(last.data(), bytes, n) == 0) return;
  if (n <= kHeaderKept) {
    last.assign(bytes, bytes + n);
  } else {
    last.clear();
  }
  const auto put = vw::members::PutHeader.boxArgs(video, data, size);
  const int32_t r = resultOf(*viewer_, vw::kDispPutHeader, put);
  say(std::string(video ? "video" : "audio") + " header passed (" + std::to_string(size) +
      " bytes): PutHeader " + std::to_string(r));
  // Each kind of header reports only its first failure.
  if (r != vw::kOk && !headerSaid_[video ? 0 : 1]) {
    headerSaid_[video ? 0 : 1] = true;
    if (!video && r == 6)
      say("no sound: the sound output cannot be opened (ALSA PCM of --audio-out)");
    else if (video && r == 4)
      say("no picture: no MPEG-4 decoder");
  }
}

// Grabs the viewer widget as drawn; QPixmap::save picks the format from the file's extension.
// Returns false without a viewer, for an empty grab or when saving fails.
bool ViewHost::saveSnapshot(const std::string& file) {
  if (!viewer_) return false;
  const QPixmap picture = viewer_->grab();
  return !picture.isNull() && picture.save(QString::fromStdString(file));
}

}  // namespace stationhub::tools
