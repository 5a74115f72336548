#include "devicemodule/CViewerCtrlCtrl.h"

#include <QLabel>
#include <QLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QResizeEvent>
#include <chrono>

#include "audio/AlsaWaveOut.h"
#include "audio/AudioDevices.h"
#include "platform/control/PropertyExchange.h"

namespace stationhub::devicemodule {

using control::dispEvent;
using control::dispMethod;
using control::dispProperty;
using namespace viewerctrl;

const control::DispatchEntry CViewerCtrlCtrl::kDispatch[] = {
    dispProperty<&CViewerCtrlCtrl::GetSavedFileName, &CViewerCtrlCtrl::SetSavedFileName>(
        members::SavedFileName),
    dispProperty<&CViewerCtrlCtrl::GetEnableAudioPlay, &CViewerCtrlCtrl::SetEnableAudioPlay>(
        members::EnableAudioPlay),
    dispMethod<&CViewerCtrlCtrl::Open>(members::Open),
    dispMethod<&CViewerCtrlCtrl::Close>(members::Close),
    // Data is the address of the bytes, whole at pointer width.
    dispMethod<&CViewerCtrlCtrl::PutHeader>(members::PutHeader),
    dispMethod<&CViewerCtrlCtrl::PutData>(members::PutData),
};

const control::EventEntry CViewerCtrlCtrl::kEvents[] = {
    dispEvent(events::Click),
    dispEvent(events::DblClick),
};

CViewerCtrlCtrl::CViewerCtrlCtrl(QWidget* parent, platform::EventLoop* loop)
    : Control(kDispatch, kEvents, parent, loop),
      video_(new media::VideoWidget(this)),
      playback_(new media::PlaybackWidget(this, eventLoop())),
      sink_(
          std::make_unique<media::MediaSink>(static_cast<media::MediaOwner&>(*this), eventLoop())) {
  // The live picture keeps the mouse: this control's pipeline does not pass
  // the picture's input on to its window.
  video_->setTakesInput(true);
  setAudioOut({});
}

CViewerCtrlCtrl::~CViewerCtrlCtrl() {
  // The base's destructor cannot reach our onDestroy: the sink goes here.
  destroyWindow();
  sink_.reset();
}

void CViewerCtrlCtrl::setAudioOut(const std::string& pcmName) {
  const std::string pcm = audio::outputPcmName(pcmName);
  setWaveOuts(std::make_unique<audio::AlsaWaveOut>(pcm), std::make_unique<audio::AlsaWaveOut>(pcm));
}

bool CViewerCtrlCtrl::setWaveOuts(std::unique_ptr<audio::WaveOut> live,
                                  std::unique_ptr<audio::WaveOut> playback) {
  if (!sink_ || sink_->isOpen()) return false;
  sink_->setWaveOut(std::move(live));
  return playback_->setWaveOut(std::move(playback));
}

// --- Properties, backed by the sink ---------------------------------------------------------

std::string CViewerCtrlCtrl::GetSavedFileName() {
  return sink_ ? sink_->savedFileName() : std::string();
}

void CViewerCtrlCtrl::SetSavedFileName(const std::string& name) {
  if (!sink_) return;
  sink_->SetSavedFileName(name);
  propertyWritten();
}

bool CViewerCtrlCtrl::GetEnableAudioPlay() {
  return sink_ && sink_->audioPlaybackEnabled();
}

// Takes effect at the next audio header: an output already playing goes on.
void CViewerCtrlCtrl::SetEnableAudioPlay(bool enable) {
  if (!sink_) return;
  sink_->setAudioPlaybackEnabled(enable);
  propertyWritten();
}

// --- Methods --------------------------------------------------------------------------------

int32_t CViewerCtrlCtrl::Open(const std::string& source) {
  if (!sink_) return 1;
  return sink_->Open(source.c_str());
}

int32_t CViewerCtrlCtrl::Close() {
  if (!sink_) return 1;
  return sink_->Close();
}

// The bytes at `data` are read during the call only. A negative size, or
// bytes at address 0, are no header the sink could read: they go in as an
// empty one, which the sink refuses by its length (3) once it is open.
int32_t CViewerCtrlCtrl::PutHeader(bool bVideo, uintptr_t data, int32_t size) {
  if (!sink_) return 1;
  const auto* bytes = reinterpret_cast<const uint8_t*>(data);
  const uint32_t length = bytes != nullptr && size > 0 ? static_cast<uint32_t>(size) : 0;
  return sink_->PutHeader(bVideo, bytes, length);
}

int32_t CViewerCtrlCtrl::PutData(bool bVideo, int32_t vSerNumber, bool key, uintptr_t data,
                                 int32_t size) {
  if (!sink_) return 1;
  const auto* bytes = reinterpret_cast<const uint8_t*>(data);
  const uint32_t length = bytes != nullptr && size > 0 ? static_cast<uint32_t>(size) : 0;
  return sink_->PutData(bVideo, static_cast<uint32_t>(vSerNumber), key ? 1 : 0, bytes, length);
}

// --- File playback as a player -------------------------------------------------------------

void* CViewerCtrlCtrl::queryExtension(std::string_view interfaceId) {
  if (interfaceId == PlaybackAccess::kInterfaceId) return static_cast<PlaybackAccess*>(this);
  return Control::queryExtension(interfaceId);
}

bool CViewerCtrlCtrl::playbackOpen() const {
  return sink_ && playback_->player().isOpen();
}

bool CViewerCtrlCtrl::playbackEnded() const {
  return playbackOpen() && playback_->player().finished();
}

bool CViewerCtrlCtrl::playbackPaused() const {
  return playbackOpen() && playback_->player().paused();
}

bool CViewerCtrlCtrl::setPlaybackPaused(bool paused) {
  if (!playbackOpen()) return false;
  return paused ? playback_->player().pause() : playback_->player().resume();
}

bool CViewerCtrlCtrl::seekPlayback(int64_t ms) {
  return playbackOpen() && playback_->player().seek(ms);
}

int64_t CViewerCtrlCtrl::playbackPositionMs() const {
  return playbackOpen() ? playback_->player().positionMs() : 0;
}

int64_t CViewerCtrlCtrl::playbackLengthMs() const {
  return playbackOpen() ? playback_->player().durationMs() : 0;
}

// --- Persistence ----------------------------------------------------------------------------

// Loading puts the name and the switch straight into the sink; nothing opens,
// and the name takes effect at the next Open.
void CViewerCtrlCtrl::doPropExchange(control::PropertyExchange& px) {
  std::string name = GetSavedFileName();
  bool audio = GetEnableAudioPlay();
  px.exchangeString(kSavedFileName, name, "");
  px.exchangeBool(kEnableAudioPlay, audio, false);
  if (px.isLoading() && sink_) {
    sink_->SetSavedFileName(name);
    sink_->setAudioPlaybackEnabled(audio);
  }
}

// --- Window ---------------------------------------------------------------------------------

// Black, in design mode and at run time; a picture or a playback window covers
// it while one shows.
void CViewerCtrlCtrl::onDraw(QPainter& painter, const QRect& bounds) {
  painter.fillRect(bounds, Qt::black);
}

// The sink goes with the window (its Close ends display, sound, recording and
// playback).
void CViewerCtrlCtrl::onDestroy() {
  if (!sink_) return;
  sink_->Close();
  sink_.reset();
}

void CViewerCtrlCtrl::windowClientSize(int& width, int& height) const {
  width = this->width();
  height = this->height();
}

// A live picture follows the control's size; a playback window keeps its own.
void CViewerCtrlCtrl::resizeEvent(QResizeEvent* event) {
  Control::resizeEvent(event);
  if (sink_) sink_->Resize(event->size().width(), event->size().height());
}

// Only what reaches the control's own window: the picture and the playback
// window keep their clicks. Click on the release of a left press made here,
// DblClick on a left double-click (followed by its own Click on release).
void CViewerCtrlCtrl::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) pressed_ = true;
  event->accept();
}

void CViewerCtrlCtrl::mouseReleaseEvent(QMouseEvent* event) {
  event->accept();
  if (event->button() != Qt::LeftButton || !pressed_) return;
  pressed_ = false;
  if (rect().contains(event->position().toPoint())) fireEvent(events::Click);
}

void CViewerCtrlCtrl::mouseDoubleClickEvent(QMouseEvent* event) {
  event->accept();
  if (event->button() != Qt::LeftButton) return;
  pressed_ = true;
  fireEvent(events::DblClick);
}

CViewerCtrlPropPage::CViewerCtrlPropPage(control::Control& control, QWidget* parent)
    : control::PropertyPage(control, QString::fromUtf8(kPropPageCaption), parent, false) {
  setObjectName(QString::fromUtf8(kPropPageProgramId));
  // Into the page's own layout (the base made one).
  layout()->addWidget(new QLabel(QString::fromUtf8(kPropPageText), this));
}

}  // namespace stationhub::devicemodule
