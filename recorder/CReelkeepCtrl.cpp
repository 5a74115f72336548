#include "recorder/CReelkeepCtrl.h"

#include <QLabel>
#include <QLayout>
#include <QPainter>
#include <QPalette>
#include <cmath>

#include "platform/control/PropertyExchange.h"

namespace stationhub::recorder {

using control::DispatchEntry;
using control::dispMethod;
using control::dispProperty;
namespace members = reelkeep::members;

const DispatchEntry CReelkeepCtrl::kDispatch[] = {
    dispProperty<&CReelkeepCtrl::GetStationID, &CReelkeepCtrl::SetStationID>(members::StationID),
    dispProperty<&CReelkeepCtrl::GetChannelID, &CReelkeepCtrl::SetChannelID>(members::ChannelID),
    dispProperty<&CReelkeepCtrl::GetStationhubIP, &CReelkeepCtrl::SetStationhubIP>(
        members::StationhubIP),
    dispProperty<&CReelkeepCtrl::GetFileName, &CReelkeepCtrl::SetFileName>(members::FileName),
    dispMethod<&CReelkeepCtrl::Start>(members::Start),
    dispMethod<&CReelkeepCtrl::Stop>(members::Stop),
};

CReelkeepCtrl::CReelkeepCtrl(QWidget* parent, platform::EventLoop* loop,
                             std::unique_ptr<platform::RepeatingTimer> timer)
    : Control(kDispatch, {}, parent, loop),
      // Allocates the 256 receive slots and creates the socket; a socket that
      // cannot be created is shown ("Failed to Create Socket!!") and reported
      // by socketCreated(), and the host decides what follows.
      stream_(*this, eventLoop(), std::move(timer)) {
  // The recorder never plays: its sink gets no wave output, and playback is
  // disabled at every Start.
  stream_.stream().setPlaybackEnabled(false);
  stream_.stream().setFrameObserver(this);
}

CReelkeepCtrl::~CReelkeepCtrl() {
  // The base's destructor cannot reach our onDestroy: Stop runs here.
  destroyWindow();
  stream_.stream().setFrameObserver(nullptr);
}

// The recorder access, for host programs (see ReelkeepInterface.h).
void* CReelkeepCtrl::queryExtension(std::string_view interfaceId) {
  if (interfaceId == reelkeep::RecorderAccess::kInterfaceId)
    return static_cast<reelkeep::RecorderAccess*>(this);
  if (interfaceId == reelkeep::RecordingWrites::kInterfaceId)
    return static_cast<reelkeep::RecordingWrites*>(this);
  return Control::queryExtension(interfaceId);
}

void CReelkeepCtrl::SetStationID(int16_t station) {
  client().setStation(station);
  propertyWritten();
}

void CReelkeepCtrl::SetChannelID(int16_t channel) {
  client().setChannel(channel);
  propertyWritten();
}

void CReelkeepCtrl::SetStationhubIP(std::string address) {
  client().setRelayAddress(std::move(address));
  propertyWritten();
}

void CReelkeepCtrl::SetFileName(std::string name) {
  fileName_ = std::move(name);
  propertyWritten();
}

// The stream client's Start, with the sink prepared before the receive thread: playback
// disabled, the saved file name set to FileName (the sink is closed, so it is
// only stored), then Open, which deletes any file of that name and creates
// the recording; its result is not looked at (a sink that did not open takes
// no headers or frames, and the control reports nothing). The receive thread,
// the login and the keep-alive timer follow. Nothing while running.
void CReelkeepCtrl::Start() {
  if (stream_.stream().running()) return;
  counters_ = {};
  lastVideoNumber_ = -1;
  writes_ = {};
  sinkCountsSeen_ = mediaSink().recordingCounts();
  writeFailureTold_ = false;
  stream_.stream().setPlaybackEnabled(false);
  stream_.stream().setSavedFileName(fileName_);
  stream_.stream().Start();
}

// Logout, the receive thread ended, queued slot messages removed, then the
// saved file name cleared (which completes and closes the file) and the sink
// closed. Nothing unless running.
void CReelkeepCtrl::Stop() {
  stream_.stream().Stop();
}

bool CReelkeepCtrl::recording() const {
  return stream_.stream().running() && stream_.stream().sink().recording();
}

bool CReelkeepCtrl::switchFile(const char* name) {
  if (!stream_.stream().running()) return false;
  media::MediaSink& sink = stream_.stream().sink();
  sink.SetSavedFileName(name != nullptr ? name : "");
  // A new file: its first failed write is told again. One that could not be
  // created is the host's to tell (it asked for it).
  writeFailureTold_ = !sink.recording();
  return sink.recording();
}

// Counts the run's frames and lets the host's observer act before the frame
// is written (a program that moves to the next file at a key frame).
void CReelkeepCtrl::beforeFrame(bool video, uint32_t frameNumber, uint8_t keyFlag, const uint8_t*,
                                uint32_t size) {
  if (observer_) observer_->beforeFrame(video, keyFlag != 0);
  if (video) {
    // Frame numbers count 0 to 255 per channel; a jump is frames lost on the way.
    const int number = static_cast<int>(frameNumber & 0xFF);
    if (lastVideoNumber_ >= 0)
      counters_.framesLost += static_cast<uint64_t>((number - lastVideoNumber_ - 1) & 0xFF);
    lastVideoNumber_ = number;
    ++counters_.videoFrames;
  } else {
    blocksInFrame_ = size / media::MediaSink::kAudioBlockAlign;
    counters_.audioBlocks += blocksInFrame_;
  }
}

// After the sink took a frame: what reached the file and what did not, from
// the sink's counts (they move only while a frame is written), and a frame
// that came while a file was wanted but none could be created. The current
// file's first failed write is told at once.
void CReelkeepCtrl::consumed(bool header, bool video, int) {
  if (header) return;
  const media::MediaSink& sink = mediaSink();
  const media::SinkRecording::Counts& now = sink.recordingCounts();
  writes_.videoFramesWritten += now.videoWritten - sinkCountsSeen_.videoWritten;
  writes_.videoFramesNotWritten += now.videoFailed - sinkCountsSeen_.videoFailed;
  writes_.audioBlocksWritten += now.audioWritten - sinkCountsSeen_.audioWritten;
  writes_.audioBlocksNotWritten += now.audioFailed - sinkCountsSeen_.audioFailed;
  sinkCountsSeen_ = now;
  if (!sink.recording()) {
    if (!sink.savedFileName().empty()) {
      if (video)
        ++writes_.videoFramesNotWritten;
      else
        writes_.audioBlocksNotWritten += blocksInFrame_;
    }
    return;
  }
  if (!writeFailureTold_ && sink.recordingWriteError() != 0) {
    writeFailureTold_ = true;
    if (writeFailureObserver_)
      writeFailureObserver_->writeFailed(sink.savedFileName().c_str(), sink.recordingWriteError());
  }
}

void CReelkeepCtrl::doPropExchange(control::PropertyExchange& px) {
  int16_t station = client().station();
  int16_t channel = client().channel();
  std::string address = client().relayAddress();
  std::string file = fileName_;
  px.exchangeShort(reelkeep::kStationID, station, 0);
  px.exchangeShort(reelkeep::kChannelID, channel, 0);
  px.exchangeString(reelkeep::kStationhubIP, address, "");
  px.exchangeString(reelkeep::kFileName, file, "");
  if (px.isLoading()) {
    client().setStation(station);
    client().setChannel(channel);
    client().setRelayAddress(address);
    fileName_ = file;
  }
}

QPixmap CReelkeepCtrl::icon() {
  // A film reel: a grey disc with five holes and a hub, and a strip of film.
  QPixmap pixmap(32, 32);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(QColor(0x20, 0x20, 0x20), 1));
  p.setBrush(QColor(0x2A, 0x2A, 0x30));
  p.drawRect(QRectF(14.5, 22.5, 16, 6));
  p.setBrush(QColor(0x90, 0x98, 0xA8));
  p.drawEllipse(QPointF(14, 14), 12, 12);
  p.setBrush(QColor(0x30, 0x30, 0x38));
  for (int i = 0; i < 5; ++i) {
    const double a = i * 2 * 3.14159265358979 / 5;
    p.drawEllipse(QPointF(14 + 7 * std::sin(a), 14 - 7 * std::cos(a)), 2.6, 2.6);
  }
  p.setBrush(QColor(0xD0, 0x30, 0x30));
  p.drawEllipse(QPointF(14, 14), 2, 2);
  return pixmap;
}

// In run mode (the container's ambient user mode, run when it reports none)
// the control hides its window and draws nothing; the stream goes on (its
// client and sink have windows of their own), and since frames are decoded only while it
// is visible, the recorder decodes and shows nothing. In design mode: the
// ambient back colour (the window colour when the container reports none),
// the icon at (3, 3), and a one-pixel frame, dark right and bottom, white
// left and top.
void CReelkeepCtrl::onDraw(QPainter& painter, const QRect& bounds) {
  if (ambientUserMode()) {
    hide();
    return;
  }
  const QColor back =
      ambientBackColor().isValid() ? ambientBackColor() : palette().color(QPalette::Window);
  drawDesignFace(painter, bounds, back, icon());
}

void CReelkeepCtrl::onCreate() {
  stream_.stream().attach();
}

// Stop runs when the window goes, so the logout leaves and the file is
// complete before the control goes. Once detach() returns the receive
// thread has been joined and the timers and queued slot messages are gone;
// nothing is left to wait for.
void CReelkeepCtrl::onDestroy() {
  stream_.stream().detach();
}

CReelkeepPropPage::CReelkeepPropPage(control::Control& control, QWidget* parent)
    : PropertyPage(control, QString::fromUtf8(reelkeep::kPropPageCaption), parent, false) {
  // The page's one static text: Reelkeep's settings belong to its host.
  // Into the page's own layout (the base made one; a second would not be installed).
  layout()->addWidget(new QLabel(QStringLiteral("Reelkeep has no settings on this page: set "
                                                "StationhubIP, StationID, ChannelID and FileName "
                                                "in the host."),
                                 this));
}

}  // namespace stationhub::recorder
