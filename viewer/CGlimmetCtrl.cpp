#include "viewer/CGlimmetCtrl.h"

#include <QLabel>
#include <QLayout>
#include <QPainter>
#include <QResizeEvent>
#include <QVBoxLayout>
#include <cstdio>
#include <ctime>

#include "audio/AlsaWaveOut.h"
#include "audio/AudioDevices.h"
#include "platform/control/PropertyExchange.h"

namespace stationhub::viewer {

using control::DispatchEntry;
using control::dispMethod;
using control::dispProperty;
namespace members = glimmet::members;

const DispatchEntry CGlimmetCtrl::kDispatch[] = {
    dispProperty<&CGlimmetCtrl::GetStationhubIP, &CGlimmetCtrl::SetStationhubIP>(
        members::StationhubIP),
    dispProperty<&CGlimmetCtrl::GetStationID, &CGlimmetCtrl::SetStationID>(members::StationID),
    dispProperty<&CGlimmetCtrl::GetChannelID, &CGlimmetCtrl::SetChannelID>(members::ChannelID),
    dispMethod<&CGlimmetCtrl::Start>(members::Start),
    dispMethod<&CGlimmetCtrl::Stop>(members::Stop),
    dispMethod<&CGlimmetCtrl::CatchImage>(members::CatchImage),
};

CGlimmetCtrl::CGlimmetCtrl(QWidget* parent, platform::EventLoop* loop,
                           std::unique_ptr<platform::RepeatingTimer> timer)
    : Control(kDispatch, {}, parent, loop),
      // Allocates the 256 receive slots and creates the socket; a socket that
      // cannot be created is shown ("Failed to Create Socket!!") and reported
      // by socketCreated(), and the host decides what follows.
      stream_(*this, eventLoop(), std::move(timer)) {
  // Sound plays on the device the environment names, else ALSA's default;
  // a machine without one gets no sound and the picture goes on.
  setAudioOut({});
  // The stream's watch ticks twice a second: the picture says when it is stale.
  stream_.stream().setWatchHandler([this] { showSignal(); });
}

CGlimmetCtrl::~CGlimmetCtrl() {
  // The base's destructor cannot reach our onDestroy: Stop runs here.
  destroyWindow();
}

// Each value is read when it is used, so a change while running reaches the
// next keep-alive and the logout; nothing restarts.
void CGlimmetCtrl::SetStationhubIP(std::string address) {
  client().setRelayAddress(std::move(address));
  propertyWritten();
}

void CGlimmetCtrl::SetStationID(int16_t station) {
  client().setStation(station);
  propertyWritten();
}

void CGlimmetCtrl::SetChannelID(int16_t channel) {
  client().setChannel(channel);
  propertyWritten();
}

void CGlimmetCtrl::setAudioOut(const std::string& pcmName) {
  mediaSink().setWaveOut(std::make_unique<audio::AlsaWaveOut>(audio::outputPcmName(pcmName)));
}

// Every run plays the channel's sound and records nothing.
void CGlimmetCtrl::Start() {
  stream_.stream().setPlaybackEnabled(true);
  stream_.stream().setSavedFileName({});
  stream_.stream().Start();
}

void CGlimmetCtrl::Stop() {
  stream_.stream().Stop();
  showSignal();
}

// The original reported 1 whenever a picture was on display, also when its
// file could not be written; a snapshot that is not on disk is reported as
// not taken.
int32_t CGlimmetCtrl::CatchImage(std::string szFile) {
  return mediaSink().CatchImage(szFile.c_str()) ? 1 : 0;
}

const std::string& CGlimmetCtrl::CatchImageError() {
  return mediaSink().pipeline().snapshotError();
}

glimmet::StreamState CGlimmetCtrl::streamState() const {
  const link::StreamClient& c = client();
  glimmet::StreamState state;
  state.running = c.running();
  using Signal = glimmet::StreamState::Signal;
  switch (c.signal()) {
    case link::StreamClient::Signal::kStopped:
      state.signal = Signal::kStopped;
      break;
    case link::StreamClient::Signal::kConnecting:
      state.signal = Signal::kConnecting;
      break;
    case link::StreamClient::Signal::kLive:
      state.signal = Signal::kLive;
      break;
    case link::StreamClient::Signal::kNoSignal:
      state.signal = Signal::kNoSignal;
      break;
  }
  state.relayAddressResolved = c.relayAddressResolved();
  state.relogins = c.relogins();
  state.frameRate = c.frameRate();
  if (state.signal == Signal::kNoSignal) state.noSignalText = noSignalText(c.lastFrameTime());
  return state;
}

// The viewer access, for host programs (see GlimmetInterface.h).
void* CGlimmetCtrl::queryExtension(std::string_view interfaceId) {
  if (interfaceId == glimmet::ViewerAccess::kInterfaceId)
    return static_cast<glimmet::ViewerAccess*>(this);
  return Control::queryExtension(interfaceId);
}

std::string noSignalText(std::chrono::system_clock::time_point lastFrame) {
  const std::time_t t = std::chrono::system_clock::to_time_t(lastFrame);
  std::tm local{};
  ::localtime_r(&t, &local);
  char text[64];
  std::snprintf(text, sizeof(text), "No signal since %02d:%02d:%02d", local.tm_hour, local.tm_min,
                local.tm_sec);
  return text;
}

void CGlimmetCtrl::showSignal() {
  media::VideoWidget* video = videoWidget();
  if (video == nullptr) return;
  if (client().signal() == link::StreamClient::Signal::kNoSignal) {
    if (!video->stale())
      video->setStale(true, QString::fromStdString(noSignalText(client().lastFrameTime())));
  } else if (video->stale()) {
    video->setStale(false);
  }
}

void CGlimmetCtrl::doPropExchange(control::PropertyExchange& px) {
  int16_t station = client().station();
  int16_t channel = client().channel();
  std::string address = client().relayAddress();
  px.exchangeShort(glimmet::kStationID, station, 0);
  px.exchangeShort(glimmet::kChannelID, channel, 0);
  px.exchangeString(glimmet::kStationhubIP, address, "");
  if (px.isLoading()) {
    client().setStation(station);
    client().setChannel(channel);
    client().setRelayAddress(address);
  }
}

// Black in design mode and at run time; the picture's child window covers it
// while video is shown.
void CGlimmetCtrl::onDraw(QPainter& painter, const QRect& bounds) {
  painter.fillRect(bounds, Qt::black);
}

void CGlimmetCtrl::onCreate() {
  stream_.stream().attach();
}

// Stop runs when the window goes, so the logout leaves before the control.
// Once detach() returns the receive thread has been joined and the
// timers and queued slot messages are gone; nothing is left to wait for.
void CGlimmetCtrl::onDestroy() {
  stream_.stream().detach();
}

void CGlimmetCtrl::resizeEvent(QResizeEvent* event) {
  Control::resizeEvent(event);
  // The picture follows the control's size; the result does not matter here.
  stream_.stream().onWindowResized(event->size().width(), event->size().height());
}

CGlimmetPropPage::CGlimmetPropPage(control::Control& control, QWidget* parent)
    : PropertyPage(control, QString::fromUtf8(glimmet::kPropPageCaption), parent, false) {
  // The page's one static text: Glimmet's settings belong to its host.
  // Into the page's own layout (the base made one; a second would not be installed).
  layout()->addWidget(
      new QLabel(QStringLiteral("Glimmet has no settings on this page: set "
                                "StationhubIP, StationID and ChannelID in the host."),
                 this));
}

}  // namespace stationhub::viewer
