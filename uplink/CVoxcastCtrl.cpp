#include "uplink/CVoxcastCtrl.h"

#include <arpa/inet.h>
#include <sys/random.h>

#include <QLabel>
#include <QLayout>
#include <QPainter>
#include <QPixmap>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "audio/AlsaWaveIn.h"
#include "mp3/Mp3Frame.h"
#include "platform/MessageBox.h"
#include "platform/control/PropertyExchange.h"

namespace stationhub::voxcast {

using control::dispMethod;
using control::dispProperty;

namespace {

// The module's engine and the control that made it. Touched only on the
// window thread, like everything of the control. Plain pointers: the engine
// is released by a control (never by the module's own teardown at exit, when
// the event loop its window belongs to may be gone).
mp3::Mp3Encoder* moduleEngine_ = nullptr;
const CVoxcastCtrl* engineOwner_ = nullptr;

void releaseModuleEngine() {
  delete std::exchange(moduleEngine_, nullptr);
  engineOwner_ = nullptr;
}

void putLe32(uint8_t* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

uint32_t drawToken(uint32_t previous) {
  // The token is all that keeps another host from speaking through the
  // station's loudspeaker, so it comes from the kernel's secure generator
  // rather than an unseeded rand(); a repeat of the last one is drawn again.
  for (;;) {
    uint32_t token = 0;
    const ssize_t n = ::getrandom(&token, sizeof(token), 0);
    if (n != static_cast<ssize_t>(sizeof(token))) {
      if (n < 0 && errno == EINTR) continue;
      // A kernel without getrandom: the library's non-deterministic source
      // (the same kernel pool through /dev/urandom).
      std::random_device device;
      token = static_cast<uint32_t>(device());
    }
    if (token != previous) return token;
  }
}

const control::DispatchEntry CVoxcastCtrl::kDispatch[] = {
    dispProperty<&CVoxcastCtrl::GetStationID, &CVoxcastCtrl::SetStationID>(members::StationID),
    dispProperty<&CVoxcastCtrl::GetStationhubIP, &CVoxcastCtrl::SetStationhubIP>(
        members::StationhubIP),
    dispMethod<&CVoxcastCtrl::Start>(members::Start),
    dispMethod<&CVoxcastCtrl::Stop>(members::Stop),
};

mp3::Mp3EncoderOptions CVoxcastCtrl::engineOptions() {
  mp3::Mp3EncoderOptions options;
  // At a data notice while stopping, the buffer only closes the device.
  options.encodeWhileStopping = false;
  return options;
}

CVoxcastCtrl::CVoxcastCtrl(QWidget* parent, platform::EventLoop* loop,
                           std::unique_ptr<audio::WaveIn> waveIn, mp3::Mp3EncoderOptions options)
    : Control(kDispatch, {}, parent, loop) {
  // A new engine bound to this control takes the module's place; the one
  // there before is released (its capture stopped) now, once.
  if (!waveIn) waveIn = std::make_unique<audio::AlsaWaveIn>();
  releaseModuleEngine();
  moduleEngine_ = new mp3::Mp3Encoder(*this, eventLoop(), std::move(waveIn), std::move(options));
  engineOwner_ = this;
}

CVoxcastCtrl::~CVoxcastCtrl() {
  if (engineOwner_ == this) releaseModuleEngine();
  destroyWindow();
}

mp3::Mp3Encoder* CVoxcastCtrl::moduleEngine() {
  return moduleEngine_;
}

// --- Properties: plain members; a change only marks the control modified and
// is used from the next packet on (no request is sent again). ----------------

void CVoxcastCtrl::SetStationID(int16_t station) {
  stationId_ = station;
  propertyWritten();
}

void CVoxcastCtrl::SetStationhubIP(std::string address) {
  stationhubIp_ = std::move(address);
  propertyWritten();
}

// --- Methods ----------------------------------------------------------------------

void CVoxcastCtrl::Start() {
  // A new token for this run, kept and put in front of the send area.
  token_ = drawToken(token_);
  putLe32(tokenWire_.data(), token_);
  resolver_.rearm();
  // The audio-out request, which tells the relay the token and where the
  // station's uplink comes from.
  link::RelayRequest request;
  request.command = static_cast<uint16_t>(link::RelayCommand::kAudioOut);
  request.station = static_cast<uint8_t>(stationId_ & 0xFF);
  request.channel = 0;
  putLe32(request.parameter, token_);
  uint8_t wire[link::kRelayRequestSize];
  link::buildRelayRequest(request, wire);
  sockaddr_in to{};
  if (resolveRelay(to, requestPort_))
    endpoint_.SendToAddress(wire, sizeof(wire), reinterpret_cast<const sockaddr*>(&to), sizeof(to));
  // The engine; its result is not reported to the caller.
  if (moduleEngine_ != nullptr) lastStartResult_ = moduleEngine_->start();
}

void CVoxcastCtrl::Stop() {
  if (moduleEngine_ != nullptr) moduleEngine_->stop();
}

void CVoxcastCtrl::sendChunk(const uint8_t* data, uint32_t size) {
  if (size <= static_cast<uint32_t>(link::kMaxUplinkPayload)) {
    sendPayload(data, size);
    return;
  }
  // More than the send area holds behind the token (LAME gives one frame a
  // chunk here, so this does not happen in practice). Cutting it would make
  // packets the station cannot play, so it goes out one whole MP3 frame a
  // datagram: the relay passes each datagram on as one frame, the only unit
  // the station takes. Bytes that are not whole frames are dropped.
  uint32_t at = 0;
  while (at + 4 <= size) {
    const auto frame = static_cast<uint32_t>(mp3::layer3FrameLength(data + at));
    if (frame == 0 || frame > static_cast<uint32_t>(link::kMaxUplinkPayload) || frame > size - at)
      break;
    sendPayload(data + at, frame);
    at += frame;
  }
}

void CVoxcastCtrl::sendPayload(const uint8_t* data, uint32_t size) {
  // The token and the bytes behind it, to the station's uplink port as the
  // properties say now.
  const size_t length =
      link::buildUplinkDatagram(sendArea_.data(), sendArea_.size(), tokenWire_.data(), data, size);
  if (length == 0) return;
  const uint16_t port = static_cast<uint16_t>(uplinkBasePort_ + stationId_);
  sockaddr_in to{};
  if (!resolveRelay(to, port)) return;
  const int sent = endpoint_.SendToAddress(sendArea_.data(), static_cast<int>(length),
                                           reinterpret_cast<const sockaddr*>(&to), sizeof(to));
  if (sent >= 0) ++packetsSent_;
}

bool CVoxcastCtrl::resolveRelay(sockaddr_in& to, uint16_t port) {
  // Resolved at every send, so an address change reaches the next packet.
  // A name that cannot be resolved is told once per Start, not at each of the
  // 38 sends a second; its packets are not sent.
  char forWhom[48];
  std::snprintf(forWhom, sizeof(forWhom), "the uplink of station %d", stationId_);
  const uint32_t address = resolver_.resolve(stationhubIp_, "relay address", forWhom);
  if (address == link::UdpEndpoint::kResolveFailed) return false;
  to = link::ipv4Address(address, port);
  return true;
}

void CVoxcastCtrl::setRelayPorts(uint16_t requestPort, uint16_t uplinkBasePort) {
  requestPort_ = requestPort;
  uplinkBasePort_ = uplinkBasePort;
}

// --- Status -------------------------------------------------------------------------

void* CVoxcastCtrl::queryExtension(std::string_view interfaceId) {
  if (interfaceId == VoxcastStatus::kInterfaceId) return static_cast<VoxcastStatus*>(this);
  if (interfaceId == VoxcastRelayPorts::kInterfaceId) return static_cast<VoxcastRelayPorts*>(this);
  return Control::queryExtension(interfaceId);
}

bool CVoxcastCtrl::encoderReady() const {
  return moduleEngine_ != nullptr && moduleEngine_->ready();
}

std::string CVoxcastCtrl::encoderFailure() const {
  const char* text = moduleEngine_ != nullptr ? moduleEngine_->failureText() : nullptr;
  return text != nullptr ? std::string(text) : std::string();
}

int CVoxcastCtrl::deviceResult() const {
  return moduleEngine_ != nullptr ? moduleEngine_->lastOpenResult() : audio::kWaveOk;
}

bool CVoxcastCtrl::capturing() const {
  return moduleEngine_ != nullptr && moduleEngine_->capturing();
}

int CVoxcastCtrl::takeInputPeak() {
  return moduleEngine_ != nullptr ? moduleEngine_->takePeak() : 0;
}

// --- Window -----------------------------------------------------------------------------

void CVoxcastCtrl::onCreate() {
  // An unbound datagram socket: the system picks the source port at the
  // first send, and the request and all datagrams leave from it.
  if (!endpoint_.Create(0, link::UdpEndpoint::kDatagram)) {
    platform::showMessageBox("Failed to Create Socket!!");
    std::exit(0);
  }
}

void CVoxcastCtrl::onDestroy() {
  // Stop is not called here.
  endpoint_.Close();
}

// --- Persistence -------------------------------------------------------------------------

void CVoxcastCtrl::doPropExchange(control::PropertyExchange& px) {
  int16_t station = stationId_;
  std::string address = stationhubIp_;
  px.exchangeShort(kStationID, station, 0);
  px.exchangeString(kStationhubIP, address, "");
  if (px.isLoading()) {
    stationId_ = station;
    stationhubIp_ = std::move(address);
  }
}

// --- Drawing -------------------------------------------------------------------------------

QPixmap CVoxcastCtrl::icon() {
  // A microphone on its stand, with two sound waves.
  QPixmap pixmap(32, 32);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(QColor(0x20, 0x20, 0x20), 1));
  p.setBrush(QColor(0x70, 0x78, 0x88));
  p.drawRoundedRect(QRectF(11.5, 3.5, 9, 15), 4.5, 4.5);
  p.setBrush(Qt::NoBrush);
  p.drawArc(QRectF(8.5, 10.5, 15, 12), 180 * 16, 180 * 16);
  p.drawLine(QPointF(16, 22.5), QPointF(16, 27.5));
  p.drawLine(QPointF(11, 27.5), QPointF(21, 27.5));
  p.setPen(QPen(QColor(0x30, 0x80, 0xD0), 1.5));
  p.drawArc(QRectF(22, 6, 6, 10), -60 * 16, 120 * 16);
  p.drawArc(QRectF(4, 6, 6, 10), 120 * 16, 120 * 16);
  return pixmap;
}

void CVoxcastCtrl::onDraw(QPainter& painter, const QRect& bounds) {
  // Run mode: the window is hidden and nothing is drawn; it keeps existing,
  // so the engine's notices still arrive.
  if (ambientUserMode()) {
    hide();
    return;
  }
  drawDesignFace(painter, bounds, ambientBackColor(), icon());
}

// --- Property page ---------------------------------------------------------------------------

CVoxcastPropPage::CVoxcastPropPage(control::Control& control, QWidget* parent)
    : PropertyPage(control, QString::fromUtf8(kPropPageCaption), parent, false) {
  setObjectName(QString::fromUtf8(kPropPageProgramId));
  // The page's one static text, word for word as the control has always
  // shown it; it is the page's content, not a note to developers. Into the
  // page's own layout (the base made one; a second would not be installed).
  layout()->addWidget(new QLabel(
      QStringLiteral("TODO: Place controls to manipulate properties of Voxcast Control on this "
                     "dialog."),
      this));
}

}  // namespace stationhub::voxcast
