#include "viewer/CGlimmetCtrl.h"

#include <QLabel>
#include <QPainter>
#include <QResizeEvent>
#include <QVBoxLayout>
#include <chrono>
#include <thread>

#include "platform/control/PropertyExchange.h"

namespace stationhub::viewer {

using control::DispatchEntry;
using control::dispMethod;
using control::dispProperty;
using control::params;
using control::ValueType;

const DispatchEntry CGlimmetCtrl::kDispatch[] = {
    dispProperty<ValueType::String, &CGlimmetCtrl::GetStationhubIP, &CGlimmetCtrl::SetStationhubIP>(
        kDispStationhubIP, "StationhubIP"),
    dispProperty<ValueType::Short, &CGlimmetCtrl::GetStationID, &CGlimmetCtrl::SetStationID>(
        kDispStationID, "StationID"),
    dispProperty<ValueType::Short, &CGlimmetCtrl::GetChannelID, &CGlimmetCtrl::SetChannelID>(
        kDispChannelID, "ChannelID"),
    dispMethod<ValueType::Empty, &CGlimmetCtrl::Start>(kDispStart, "Start"),
    dispMethod<ValueType::Empty, &CGlimmetCtrl::Stop>(kDispStop, "Stop"),
    dispMethod<ValueType::Long, &CGlimmetCtrl::CatchImage>(kDispCatchImage, "CatchImage",
                                                           params({ValueType::String})),
};

CGlimmetCtrl::CGlimmetCtrl(QWidget* parent, platform::EventLoop* loop,
                           std::unique_ptr<platform::RepeatingTimer> timer)
    : Control(kDispatch, {}, parent, loop),
      mediaOwner_(*this),
      sink_(mediaOwner_),
      // Allocates the 256 receive slots and creates the socket; a socket that
      // cannot be created ends the host process ("Failed to Create Socket!!").
      client_(sink_, this, std::move(timer)) {}

CGlimmetCtrl::~CGlimmetCtrl() {
  // The base's destructor cannot reach our onDestroy: Stop runs here.
  destroyWindow();
}

// Each value is read when it is used, so a change while running reaches the
// next keep-alive and the logout; nothing restarts.
void CGlimmetCtrl::SetStationhubIP(std::string address) {
  client_.setRelayAddress(std::move(address));
  propertyWritten();
}

void CGlimmetCtrl::SetStationID(int16_t station) {
  client_.setStation(station);
  propertyWritten();
}

void CGlimmetCtrl::SetChannelID(int16_t channel) {
  client_.setChannel(channel);
  propertyWritten();
}

void CGlimmetCtrl::Start() {
  client_.Start();
}

void CGlimmetCtrl::Stop() {
  client_.Stop();
}

int32_t CGlimmetCtrl::CatchImage(std::string szFile) {
  return sink_.CatchImage(szFile.c_str()) ? 1 : 0;
}

void CGlimmetCtrl::prepareConsumer() {
  sink_.setAudioPlaybackEnabled(true);
  sink_.SetSavedFileName("");
  sink_.Open();
}

void CGlimmetCtrl::closeConsumer() {
  sink_.Close();
}

void CGlimmetCtrl::doPropExchange(control::PropertyExchange& px) {
  int16_t station = client_.station();
  int16_t channel = client_.channel();
  std::string address = client_.relayAddress();
  px.exchangeShort("StationID", station, 0);
  px.exchangeShort("ChannelID", channel, 0);
  px.exchangeString("StationhubIP", address, "");
  if (px.isLoading()) {
    client_.setStation(station);
    client_.setChannel(channel);
    client_.setRelayAddress(address);
  }
}

// Black in design mode and at run time; the picture's child window covers it
// while video is shown.
void CGlimmetCtrl::onDraw(QPainter& painter, const QRect& bounds) {
  painter.fillRect(bounds, Qt::black);
}

void CGlimmetCtrl::onCreate() {
  client_.setWindow(window());
}

void CGlimmetCtrl::onDestroy() {
  Stop();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  client_.setWindow(nullptr);
}

void CGlimmetCtrl::onMessage(uint32_t message, uintptr_t wParam, intptr_t lParam) {
  if (client_.onWindowMessage(message, wParam, lParam)) return;
  switch (message) {
    case kWaveOutOpen:
      break;
    case kWaveOutDone:
      sink_.OnWaveDone(static_cast<uintptr_t>(lParam));
      break;
    case kWaveOutClose:
      sink_.OnWaveClose();
      break;
    default:
      break;
  }
}

void CGlimmetCtrl::onTimer(int timerId) {
  client_.onWindowTimer(timerId);
}

void CGlimmetCtrl::resizeEvent(QResizeEvent* event) {
  Control::resizeEvent(event);
  // The picture follows the control's size; the result does not matter here.
  sink_.Resize(event->size().width(), event->size().height());
}

CGlimmetPropPage::CGlimmetPropPage(control::Control& control, QWidget* parent)
    : PropertyPage(control, QString::fromUtf8(kCaption), parent, false) {
  auto* layout = new QVBoxLayout(this);
  // The page's one static text, word for word as the control has always shown
  // it; it is the page's content, not a note to developers.
  layout->addWidget(new QLabel(
      QStringLiteral("TODO: Place controls to manipulate properties of Glimmet Control on this "
                     "dialog."),
      this));
}

}  // namespace stationhub::viewer
