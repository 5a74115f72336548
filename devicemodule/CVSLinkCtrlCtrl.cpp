/*
 * Exposes one video server link to a host as properties, methods and events, with every call
 * forwarded to a VideoServerLink engine that the control owns. The base Control routes host calls
 * by member name through kDispatch and fires events listed in kEvents. The engine calls back
 * through the VideoServerLinkOwner overrides at the end, and each callback becomes a host event.
 * Persistence, value lists and display text all go through the same property accessors. In design
 * mode the control draws its icon; at run time it hides itself.
 */
#include "devicemodule/CVSLinkCtrlCtrl.h"

#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QVBoxLayout>

#include "platform/control/PropertyExchange.h"

namespace stationhub::devicemodule {

using control::dispEvent;
using control::dispMethod;
using control::dispProperty;
using control::Value;
namespace members = vslinkctrl::members;
namespace events = vslinkctrl::events;

// Each entry pairs a member name with its getter and setter, or with a method. Each channel's
// enable is a separate template instance (0 to 3), so the channel is fixed at compile time and
// each channel is its own member.
const control::DispatchEntry CVSLinkCtrlCtrl::kDispatch[] = {
    dispProperty<&CVSLinkCtrlCtrl::GetServerReady, &CVSLinkCtrlCtrl::SetServerReady>(
        members::ServerReady),
    dispProperty<&CVSLinkCtrlCtrl::GetVideoEnable<0>, &CVSLinkCtrlCtrl::SetVideoEnable<0>>(
        members::Video_0_Enable),
    dispProperty<&CVSLinkCtrlCtrl::GetVideoEnable<1>, &CVSLinkCtrlCtrl::SetVideoEnable<1>>(
        members::Video_1_Enable),
    dispProperty<&CVSLinkCtrlCtrl::GetVideoEnable<2>, &CVSLinkCtrlCtrl::SetVideoEnable<2>>(
        members::Video_2_Enable),
    dispProperty<&CVSLinkCtrlCtrl::GetVideoEnable<3>, &CVSLinkCtrlCtrl::SetVideoEnable<3>>(
        members::Video_3_Enable),
    dispProperty<&CVSLinkCtrlCtrl::GetAudioEnable<0>, &CVSLinkCtrlCtrl::SetAudioEnable<0>>(
        members::Audio_0_Enable),
    dispProperty<&CVSLinkCtrlCtrl::GetAudioEnable<1>, &CVSLinkCtrlCtrl::SetAudioEnable<1>>(
        members::Audio_1_Enable),
    dispProperty<&CVSLinkCtrlCtrl::GetAudioEnable<2>, &CVSLinkCtrlCtrl::SetAudioEnable<2>>(
        members::Audio_2_Enable),
    dispProperty<&CVSLinkCtrlCtrl::GetAudioEnable<3>, &CVSLinkCtrlCtrl::SetAudioEnable<3>>(
        members::Audio_3_Enable),
    dispProperty<&CVSLinkCtrlCtrl::GetVideoFrameRate, &CVSLinkCtrlCtrl::SetVideoFrameRate>(
        members::VideoFrameRate),
    dispProperty<&CVSLinkCtrlCtrl::GetVideoQuantization, &CVSLinkCtrlCtrl::SetVideoQuantization>(
        members::VideoQuantization),
    dispProperty<&CVSLinkCtrlCtrl::GetBitRate, &CVSLinkCtrlCtrl::SetBitRate>(members::BitRate),
    dispProperty<&CVSLinkCtrlCtrl::GetIP_Address, &CVSLinkCtrlCtrl::SetIP_Address>(
        members::IP_Address),
    dispProperty<&CVSLinkCtrlCtrl::GetLocalPort, &CVSLinkCtrlCtrl::SetLocalPort>(
        members::LocalPort),
    dispProperty<&CVSLinkCtrlCtrl::GetAV_LocalPort, &CVSLinkCtrlCtrl::SetAV_LocalPort>(
        members::AV_LocalPort),
    dispProperty<&CVSLinkCtrlCtrl::GetVideoIPInterval, &CVSLinkCtrlCtrl::SetVideoIPInterval>(
        members::VideoIPInterval),
    dispProperty<&CVSLinkCtrlCtrl::GetVideo_Mode, &CVSLinkCtrlCtrl::SetVideo_Mode>(
        members::Video_Mode),
    dispProperty<&CVSLinkCtrlCtrl::GetRS232DataType, &CVSLinkCtrlCtrl::SetRS232DataType>(
        members::RS232DataType),
    dispProperty<&CVSLinkCtrlCtrl::GetMDSense, &CVSLinkCtrlCtrl::SetMDSense>(members::MDSense),
    dispMethod<&CVSLinkCtrlCtrl::VS_Link>(members::VS_Link),
    dispMethod<&CVSLinkCtrlCtrl::VS_unLink>(members::VS_unLink),
    dispMethod<&CVSLinkCtrlCtrl::SendMP3Stream>(members::SendMP3Stream),
    dispMethod<&CVSLinkCtrlCtrl::ResetServer>(members::ResetServer),
    dispMethod<&CVSLinkCtrlCtrl::ConfigurationChange>(members::ConfigurationChange),
    dispMethod<&CVSLinkCtrlCtrl::ReadRS232Data>(members::ReadRS232Data),
    dispMethod<&CVSLinkCtrlCtrl::SetRS232SendBuffer>(members::SetRS232SendBuffer),
    dispMethod<&CVSLinkCtrlCtrl::SendRS232>(members::SendRS232),
};

// Seven events, each fired by one engine callback below through fireEvent under the same name.
const control::EventEntry CVSLinkCtrlCtrl::kEvents[] = {
    dispEvent(events::ServerDown),         dispEvent(events::FrameDrop),
    dispEvent(events::HeadStreamReady),    dispEvent(events::DataStreamReady),
    dispEvent(events::ReceiveRS232String), dispEvent(events::ReceiveRS232Binary),
    dispEvent(events::MotionDetected),
};

// In each name array, position i is the text for value i; valueList and displayText both rely on
// this index-to-value mapping.
CVSLinkCtrlCtrl::CVSLinkCtrlCtrl(QWidget* parent, platform::EventLoop* loop)
    : Control(kDispatch, kEvents, parent, loop),
      videoModeNames_{"0: NTSC CIF,  320*240", "1: NTSC Full, 640*480", "2: PAL CIF,   352*288",
                      "3: PAL Full,  704*576"},
      frameRateNames_{"0: 30 (NTSC) , 25 (PAL) frame/sec, default",
                      "1: 15 (NTSC) , 12.5 (PAL) frame/sec",
                      "2: 7.5 (NTSC) , 6.25 (PAL) frame/sec",
                      "3: 3.75 (NTSC) , 3.125 (PAL) frame/sec",
                      "4: 1.875 (NTSC) , 1.5625 (PAL) frame/sec",
                      "5: 0.9375 (NTSC) , 0.78125 (PAL) frame/sec"},
      ipIntervalNames_{"0: IP interval = 2",   "1: IP interval = 4",  "2: IP interval = 8",
                       "3: IP interval = 16",  "4: IP interval = 32", "5: IP interval = 64",
                       "6: IP interval = 128", "7: IP interval = 256"} {
  // Together with onSetExtent, which returns the same size, this keeps the control 1000 by 1000
  // HIMETRIC whatever the host asks for.
  setInitialExtent(QSize(kExtentHimetric, kExtentHimetric));
  // The engine makes its own window on the control's event loop and starts the
  // 100 ms keep-alive timer there; the stream and serial messages go to it too.
  engine_ = std::make_unique<devicelink::VideoServerLink>(
      eventLoop(), static_cast<devicelink::VideoServerLinkOwner&>(*this));
}

CVSLinkCtrlCtrl::~CVSLinkCtrlCtrl() {
  // The engine holds a reference to this control as its owner, so it is destroyed first, while the
  // control and its window still exist.
  engine_.reset();
  destroyWindow();
}

// --- Properties --------------------------------------------------------------------
//
// A write that passes its range check marks the control modified (and, in
// design mode, tells the host that all properties may have changed); one
// outside its range does neither. IP_Address, LocalPort and AV_LocalPort do both
// even when the engine ignores the write; the enables and RS232DataType have no
// range check. ServerReady and BitRate ignore writes and leave the flag alone.

bool CVSLinkCtrlCtrl::GetServerReady() {
  // The host's user mode is passed on every read; the engine decides what readiness means in each
  // mode.
  return engine_->ServerReady(ambientUserMode());
}
// Writes are accepted and dropped, so the control is not marked modified.
void CVSLinkCtrlCtrl::SetServerReady(bool) {}

template <int Channel>
bool CVSLinkCtrlCtrl::GetVideoEnable() {
  // Channel is the compile-time index from the dispatch entry.
  return engine_->GetVideoEnable(Channel);
}
template <int Channel>
void CVSLinkCtrlCtrl::SetVideoEnable(bool value) {
  // Forwards to the non-template writer so that doPropExchange can use the same path with a
  // runtime channel number.
  writeVideoEnable(Channel, value);
}
void CVSLinkCtrlCtrl::writeVideoEnable(int channel, bool value) {
  // No range check on the value; the channel is always 0 to 3 from the table or from the
  // persistence loop.
  engine_->SetVideoEnable(channel, value);
  propertyWritten();
}
template <int Channel>
bool CVSLinkCtrlCtrl::GetAudioEnable() {
  return engine_->GetAudioEnable(Channel);
}
template <int Channel>
void CVSLinkCtrlCtrl::SetAudioEnable(bool value) {
  writeAudioEnable(Channel, value);
}
void CVSLinkCtrlCtrl::writeAudioEnable(int channel, bool value) {
  engine_->SetAudioEnable(channel, value);
  propertyWritten();
}

int32_t CVSLinkCtrlCtrl::GetVideoFrameRate() {
  return engine_->GetVideoFrameRate();
}
void CVSLinkCtrlCtrl::SetVideoFrameRate(int32_t value) {
  // The engine returns true only for a value it accepts; a rejected value leaves the modified flag
  // and the design-mode notice untouched.
  if (engine_->SetVideoFrameRate(value)) propertyWritten();
}

int32_t CVSLinkCtrlCtrl::GetVideoQuantization() {
  return engine_->GetVideoQuantization();
}
void CVSLinkCtrlCtrl::SetVideoQuantization(int32_t value) {
  if (engine_->SetVideoQuantization(value)) propertyWritten();
}

int32_t CVSLinkCtrlCtrl::GetBitRate() {
  return engine_->BitRate();
}
// Ignored like ServerReady.
void CVSLinkCtrlCtrl::SetBitRate(int32_t) {}

std::string CVSLinkCtrlCtrl::GetIP_Address() {
  return engine_->GetIP_Address();
}
void CVSLinkCtrlCtrl::SetIP_Address(const std::string& value) {
  // c_str() gives a NUL-terminated pointer that stays valid only for the duration of this call.
  engine_->SetIP_Address(value.c_str());
  propertyWritten();
}

uint16_t CVSLinkCtrlCtrl::GetLocalPort() {
  return engine_->GetLocalPort();
}
void CVSLinkCtrlCtrl::SetLocalPort(uint16_t value) {
  // A uint16_t already covers every port number, so no range check exists here.
  engine_->SetLocalPort(value);
  propertyWritten();
}

uint16_t CVSLinkCtrlCtrl::GetAV_LocalPort() {
  return engine_->GetAV_LocalPort();
}
void CVSLinkCtrlCtrl::SetAV_LocalPort(uint16_t value) {
  engine_->SetAV_LocalPort(value);
  propertyWritten();
}

int32_t CVSLinkCtrlCtrl::GetVideoIPInterval() {
  return engine_->GetVideoIPInterval();
}
void CVSLinkCtrlCtrl::SetVideoIPInterval(int32_t value) {
  if (engine_->SetVideoIPInterval(value)) propertyWritten();
}

int32_t CVSLinkCtrlCtrl::GetVideo_Mode() {
  return engine_->GetVideoMode();
}
void CVSLinkCtrlCtrl::SetVideo_Mode(int32_t value) {
  if (engine_->SetVideoMode(value)) propertyWritten();
}

int32_t CVSLinkCtrlCtrl::GetRS232DataType() {
  return engine_->GetRS232DataType();
}
void CVSLinkCtrlCtrl::SetRS232DataType(int32_t value) {
  // Any int32_t is passed on unchecked, and the control is marked modified.
  engine_->SetRS232DataType(value);
  propertyWritten();
}

int32_t CVSLinkCtrlCtrl::GetMDSense() {
  return engine_->GetMDSense();
}
void CVSLinkCtrlCtrl::SetMDSense(int32_t value) {
  // Same accept-then-mark rule as the other range-checked setters.
  if (engine_->SetMDSense(value)) propertyWritten();
}

// --- Methods ---------------------------------------------------------------------------

int32_t CVSLinkCtrlCtrl::VS_Link() {
  // The engine's result code goes back to the host unchanged, as it does for the other three
  // methods below.
  return engine_->VS_Link();
}
int32_t CVSLinkCtrlCtrl::VS_unLink() {
  return engine_->VS_unLink();
}
int32_t CVSLinkCtrlCtrl::ResetServer() {
  return engine_->ResetServer();
}
int32_t CVSLinkCtrlCtrl::ConfigurationChange() {
  return engine_->ConfigurationChange();
}

int32_t CVSLinkCtrlCtrl::SendMP3Stream(const Value& data, int32_t size) {
  // When the caller said how large its block is, a Size beyond it would make
  // the engine read past the block. The engine gets no address then and
  // refuses it as a wrong size, after its own not-linked check, so the
  // results keep their order (1 before 2) and the check and the send happen
  // under one hold of the engine's lock.
  const bool pastBlock =
      data.blockSize() != 0 && size > 0 && static_cast<uint32_t>(size) > data.blockSize();
  // Example: blockSize 100 and size 200 gives pastBlock true, so the engine gets nullptr.
  // blockSize 0 means no size was given, so no check is made. A size of zero or less is never past
  // the block and is left to the engine; checking size > 0 first also stops a negative size from
  // wrapping to a huge unsigned value.
  return engine_->SendMP3Stream(pastBlock ? nullptr : static_cast<const uint8_t*>(data.data()),
                                size);
}

int16_t CVSLinkCtrlCtrl::ReadRS232Data() {
  // The int16_t result is passed on as the engine returns it.
  return engine_->ReadRS232Data();
}
void CVSLinkCtrlCtrl::SetRS232SendBuffer(int16_t index, int16_t data) {
  // Index and data go to the engine without any bounds check here.
  engine_->SetRS232SendBuffer(index, data);
}
int32_t CVSLinkCtrlCtrl::SendRS232(int32_t length) {
  // Any check on length is the engine's.
  return engine_->SendRS232(length);
}

// --- Value lists ------------------------------------------------------------------------------

std::vector<control::ValueChoice> CVSLinkCtrlCtrl::valueList(DispId id) {
  std::vector<control::ValueChoice> choices;
  // Each name is paired with its index as a long value, so choosing entry i writes value i; the
  // frame rates give six choices, 0 to 5.
  auto offer = [&choices](const auto& names) {
    for (size_t i = 0; i < names.size(); ++i)
      choices.push_back({names[i], Value::ofLong(static_cast<int32_t>(i))});
  };
  // Only these three properties have lists; any other id gets an empty vector.
  switch (id) {
    case dispidVideoFrameRate:
      offer(frameRateNames_);
      break;
    case dispidVideoIPInterval:
      offer(ipIntervalNames_);
      break;
    case dispidVideo_Mode:
      offer(videoModeNames_);
      break;
    default:
      break;
  }
  return choices;
}

std::optional<std::string> CVSLinkCtrlCtrl::displayText(DispId id) {
  // The value is read through its property (a linked control queries first).
  // A value outside the list (a video server may report anything) gets the
  // default handling instead of an index past the list.
  auto pick = [](const auto& names, int32_t v) -> std::optional<std::string> {
    // Example: for the frame rates (6 names), v = 6 or v = -1 gives nullopt. Checking v < 0 before
    // the size_t cast stops a negative value from wrapping into a large index.
    if (v < 0 || static_cast<size_t>(v) >= names.size()) return std::nullopt;
    return std::string(names[static_cast<size_t>(v)]);
  };
  switch (id) {
    case dispidVideoFrameRate:
      return pick(frameRateNames_, GetVideoFrameRate());
    case dispidVideoIPInterval:
      return pick(ipIntervalNames_, GetVideoIPInterval());
    case dispidVideo_Mode:
      return pick(videoModeNames_, GetVideo_Mode());
    default:
      // Properties without a name list get no text of their own.
      return std::nullopt;
  }
}

// --- Persistence --------------------------------------------------------------------------------

void CVSLinkCtrlCtrl::doPropExchange(control::PropertyExchange& px) {
  // Saving reads each value through its property read; loading writes each
  // through its property write, so the edit rules apply in this order (the
  // mode comes after the enables and keeps the lowest enabled channel).
  const bool saving = px.isSaving();
  // Key names in the stored data; they match the member names but are spelled out here.
  static constexpr const char* kVideoNames[] = {"Video_0_Enable", "Video_1_Enable",
                                                "Video_2_Enable", "Video_3_Enable"};
  static constexpr const char* kAudioNames[] = {"Audio_0_Enable", "Audio_1_Enable",
                                                "Audio_2_Enable", "Audio_3_Enable"};
  // Only the enables, mode, IP interval, frame rate, quantization, both ports and the address are
  // exchanged; ServerReady, BitRate, RS232DataType and MDSense are neither saved nor loaded.
  for (int n = 0; n < 4; ++n) {
    // When loading, v starts as false and exchangeBool fills it in; when saving, the engine is
    // read directly by runtime channel.
    bool v = saving && engine_->GetVideoEnable(n);
    px.exchangeBool(kVideoNames[n], v, false);
    // Going through writeVideoEnable marks the control modified for each loaded enable, just as a
    // host write would.
    if (px.isLoading()) writeVideoEnable(n, v);
  }
  for (int n = 0; n < 4; ++n) {
    bool v = saving && engine_->GetAudioEnable(n);
    px.exchangeBool(kAudioNames[n], v, false);
    if (px.isLoading()) writeAudioEnable(n, v);
  }

  // If a loaded mode fails the engine's range check, the write is dropped and the engine keeps its
  // current mode; the fallback value given to the exchange is 2.
  int32_t mode = saving ? GetVideo_Mode() : 0;
  px.exchangeLong("VideoMode", mode, 2);  // stored under another name than Video_Mode
  if (px.isLoading()) SetVideo_Mode(mode);

  int32_t ipInterval = saving ? GetVideoIPInterval() : 0;
  // The fallback 4 is an index into ipIntervalNames_, not the interval itself.
  px.exchangeLong("VideoIPInterval", ipInterval, 4);
  if (px.isLoading()) SetVideoIPInterval(ipInterval);

  int32_t frameRate = saving ? GetVideoFrameRate() : 0;
  // Fallback 0 is the first frame-rate entry.
  px.exchangeLong("VideoFrameRate", frameRate, 0);
  if (px.isLoading()) SetVideoFrameRate(frameRate);

  int32_t quantization = saving ? GetVideoQuantization() : 0;
  // Quantization has no name list; the fallback 5 is passed through the same range-checked setter.
  px.exchangeLong("VideoQuantization", quantization, 5);
  if (px.isLoading()) SetVideoQuantization(quantization);

  uint16_t localPort = saving ? GetLocalPort() : 0;
  // The ports have no range check, so a loaded 0 reaches the engine as it is.
  px.exchangeUShort("LocalPort", localPort, 0);
  if (px.isLoading()) SetLocalPort(localPort);

  uint16_t avLocalPort = saving ? GetAV_LocalPort() : 0;
  px.exchangeUShort("AV_LocalPort", avLocalPort, 0);
  if (px.isLoading()) SetAV_LocalPort(avLocalPort);

  std::string address = saving ? GetIP_Address() : std::string();
  // The loaded text goes to the engine unvalidated by this control.
  px.exchangeString("IP_Address", address, "0.0.0.0");
  if (px.isLoading()) SetIP_Address(address);
}

// --- Drawing and size --------------------------------------------------------------------------

QSize CVSLinkCtrlCtrl::onSetExtent(QSize) {
  // The requested size is ignored, so the extent never changes.
  return QSize(kExtentHimetric, kExtentHimetric);
}

// Static and built anew on each call: a 32 by 32 pixmap used both for the design face and as the
// control's icon.
QPixmap CVSLinkCtrlCtrl::icon() {
  // A video server: a dark box with a lens and a green link lamp.
  QPixmap pixmap(32, 32);
  // Pixels outside the drawn shapes stay transparent, so the host's background shows through.
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(QColor(0x20, 0x20, 0x20), 1));
  p.setBrush(QColor(0x50, 0x58, 0x68));
  // The .5 offsets put the 1-pixel pen on pixel centers, so the antialiased outline stays one
  // pixel wide.
  p.drawRoundedRect(QRectF(2.5, 8.5, 27, 16), 3, 3);
  p.setBrush(QColor(0x10, 0x10, 0x18));
  p.drawEllipse(QPointF(12, 16.5), 5, 5);
  p.setBrush(QColor(0x60, 0x90, 0xE0));
  p.drawEllipse(QPointF(12, 16.5), 2, 2);
  p.setBrush(QColor(0x30, 0xD0, 0x40));
  p.drawEllipse(QPointF(24, 12.5), 1.8, 1.8);
  return pixmap;
}

void CVSLinkCtrlCtrl::onDraw(QPainter& painter, const QRect& bounds) {
  // At run time the control is invisible: every drawing request hides it.
  if (ambientUserMode()) {
    // Hiding on the first run-time paint means nothing is drawn in user mode.
    hide();
    return;
  }
  // The design face uses the host's ambient background behind the icon.
  drawDesignFace(painter, bounds, ambientBackColor(), icon());
}

// --- Engine events ----------------------------------------------------------------------------

void CVSLinkCtrlCtrl::ServerDown() {
  fireEvent(events::ServerDown);
}

void CVSLinkCtrlCtrl::FrameDrop(int32_t channel) {
  // The channel number comes from the engine and is passed on unchanged.
  fireEvent(events::FrameDrop, channel);
}

namespace {
control::DataBlock block(const uint8_t* data, int32_t size) {
  // The pointer travels to the host as an integer address. A negative size is clamped to 0 in the
  // block, so -1 becomes length 0.
  return {reinterpret_cast<uintptr_t>(data), static_cast<uint32_t>(size < 0 ? 0 : size)};
}
}  // namespace

void CVSLinkCtrlCtrl::HeadStreamReady(int32_t channel, bool video, const uint8_t* data,
                                      int32_t size) {
  // The size goes out twice: clamped inside the block, and raw as the last argument.
  fireEvent(events::HeadStreamReady, channel, video, block(data, size), size);
}

void CVSLinkCtrlCtrl::DataStreamReady(int32_t channel, bool video, int32_t frameNumber, bool key,
                                      const uint8_t* data, int32_t size) {
  // Same block and raw-size pairing as HeadStreamReady, with the frame number and key flag in
  // between.
  fireEvent(events::DataStreamReady, channel, video, frameNumber, key, block(data, size), size);
}

void CVSLinkCtrlCtrl::MotionDetected(int32_t channel) {
  fireEvent(events::MotionDetected, channel);
}

void CVSLinkCtrlCtrl::ReceiveRS232String(const char* data, int32_t size) {
  // The string pointer and size reach the host as the engine gave them.
  fireEvent(events::ReceiveRS232String, data, size);
}

void CVSLinkCtrlCtrl::ReceiveRS232Binary(int32_t length) {
  // Only the length is passed.
  fireEvent(events::ReceiveRS232Binary, length);
}

// --- Property page ------------------------------------------------------------------------------

CVSLinkCtrlPropPage::CVSLinkCtrlPropPage(control::Control& control, QWidget* parent)
    : control::PropertyPage(control, QString::fromUtf8(kCaption), parent, false) {
  // The object name carries the page's program id.
  setObjectName(QString::fromUtf8(kProgramId));
}

}  // namespace stationhub::devicemodule
