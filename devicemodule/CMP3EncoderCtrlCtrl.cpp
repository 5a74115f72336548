/*
 * Wraps an Mp3Encoder as a control whose property, two methods and one event form its whole
 * interface to the host. The dispatch table routes AudioInputSource and the start and stop methods
 * straight to the encoder, which holds the device number; the setter, the property exchange and
 * both browsers read or write it there. The encoder calls takeChunk through the Mp3EncoderOwner
 * base, and each chunk leaves as a StreamReady event. The encoder is built in the constructor and
 * destroyed before the control's window.
 */
#include "devicemodule/CMP3EncoderCtrlCtrl.h"

#include <QPainter>
#include <QPixmap>

#include "audio/AlsaWaveIn.h"
#include "platform/control/PropertyExchange.h"

namespace stationhub::devicemodule {

using control::dispEvent;
using control::dispMethod;
using control::dispProperty;
using control::Value;
using namespace mp3encoderctrl;

// The getter and setter pair makes AudioInputSource readable and writable; both methods return the
// encoder's own result codes unchanged.
const control::DispatchEntry CMP3EncoderCtrlCtrl::kDispatch[] = {
    dispProperty<&CMP3EncoderCtrlCtrl::GetAudioInputSource,
                 &CMP3EncoderCtrlCtrl::SetAudioInputSource>(members::AudioInputSource),
    dispMethod<&CMP3EncoderCtrlCtrl::Mp3EncodeStart>(members::Mp3EncodeStart),
    dispMethod<&CMP3EncoderCtrlCtrl::Mp3EncodeStop>(members::Mp3EncodeStop),
};

// Data travels whole, as an address of pointer width with the chunk's size.
const control::EventEntry CMP3EncoderCtrlCtrl::kEvents[] = {
    dispEvent(events::StreamReady),
};

CMP3EncoderCtrlCtrl::CMP3EncoderCtrlCtrl(QWidget* parent, platform::EventLoop* loop,
                                         std::unique_ptr<audio::WaveIn> waveIn,
                                         mp3::Mp3EncoderOptions options)
    : Control(kDispatch, kEvents, parent, loop) {
  setInitialExtent(QSize(kExtentHimetric, kExtentHimetric));
  // Without an injected wave input, capture comes from ALSA.
  if (!waveIn) waveIn = std::make_unique<audio::AlsaWaveIn>();
  // A full buffer that comes back after a stop is still encoded (not handed on).
  options.encodeWhileStopping = true;
  // The cast picks the owner base, so the encoder's chunks come back to takeChunk on this control.
  encoder_ = std::make_unique<mp3::Mp3Encoder>(static_cast<mp3::Mp3EncoderOwner&>(*this),
                                               eventLoop(), std::move(waveIn), std::move(options));
}

CMP3EncoderCtrlCtrl::~CMP3EncoderCtrlCtrl() {
  // The encoder, which stops a running capture, goes first, while the control's window still
  // exists.
  encoder_.reset();
  destroyWindow();
}

void CMP3EncoderCtrlCtrl::SetAudioInputSource(int32_t source) {
  // No range check: a number past the last device fails at the next start.
  encoder_->setDeviceNumber(source);
  update();
  propertyWritten();
}

std::vector<control::ValueChoice> CMP3EncoderCtrlCtrl::valueList(control::DispId id) {
  std::vector<control::ValueChoice> choices;
  // Only AudioInputSource has choices, and other ids get an empty list; names {"default", "USB"}
  // give the choices 0 and 1.
  if (id != kDispAudioInputSource) return choices;
  const std::vector<std::string>& names = encoder_->deviceNames();
  for (size_t i = 0; i < names.size(); ++i)
    choices.push_back({names[i], Value::ofLong(static_cast<int32_t>(i))});
  return choices;
}

std::optional<std::string> CMP3EncoderCtrlCtrl::displayText(control::DispId id) {
  if (id != kDispAudioInputSource) return std::nullopt;
  const std::vector<std::string>& names = encoder_->deviceNames();
  const int32_t source = encoder_->deviceNumber();
  // A stored number with no name (negative, or 5 with two names) gives no text instead of indexing
  // past the list.
  if (source < 0 || static_cast<size_t>(source) >= names.size()) return std::nullopt;
  return names[static_cast<size_t>(source)];
}

void CMP3EncoderCtrlCtrl::doPropExchange(control::PropertyExchange& px) {
  // Read from and written to the encoder's device number directly.
  int32_t source = encoder_->deviceNumber();
  px.exchangeLong(kAudioInputSource, source, 0);
  // Saving writes the current number; loading pushes the stored one back into the encoder.
  if (px.isLoading()) encoder_->setDeviceNumber(source);
}

void CMP3EncoderCtrlCtrl::takeChunk(const uint8_t* data, uint32_t size) {
  // The address travels as an integer of pointer width, and the size goes twice, in the block and
  // as its own argument.
  fireEvent(events::StreamReady, control::DataBlock{reinterpret_cast<uintptr_t>(data), size},
            static_cast<int32_t>(size));
}

QSize CMP3EncoderCtrlCtrl::onSetExtent(QSize) {
  // The requested size is ignored, so the extent never changes.
  return QSize(kExtentHimetric, kExtentHimetric);
}

QPixmap CMP3EncoderCtrlCtrl::icon() {
  // A microphone beside the letters of a compressed stream.
  QPixmap pixmap(32, 32);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(QColor(0x20, 0x20, 0x20), 1));
  p.setBrush(QColor(0x70, 0x78, 0x88));
  p.drawRoundedRect(QRectF(4.5, 4.5, 8, 13), 4, 4);
  p.setBrush(Qt::NoBrush);
  p.drawArc(QRectF(2.5, 10.5, 12, 10), 180 * 16, 180 * 16);
  p.drawLine(QPointF(8.5, 20.5), QPointF(8.5, 26.5));
  p.drawLine(QPointF(4.5, 26.5), QPointF(12.5, 26.5));
  p.setBrush(QColor(0xD0, 0x80, 0x30));
  // Each bar ends at y 26.5: bar 0 starts at 22.5 with height 4, and bar 3 starts at 10.5 with
  // height 16.
  for (int i = 0; i < 4; ++i) p.drawRect(QRectF(16.5 + 3.5 * i, 22.5 - 4 * i, 2.5, 4 + 4 * i));
  return pixmap;
}

void CMP3EncoderCtrlCtrl::onDraw(QPainter& painter, const QRect& bounds) {
  // At run time every drawing request hides the window and draws nothing.
  if (ambientUserMode()) {
    hide();
    return;
  }
  drawDesignFace(painter, bounds, ambientBackColor(), icon());
}

CMP3EncoderCtrlPropPage::CMP3EncoderCtrlPropPage(control::Control& control, QWidget* parent)
    : control::PropertyPage(control, QString::fromUtf8(kPropPageCaption), parent, false) {
  setObjectName(QString::fromUtf8(kPropPageProgramId));
}

}  // namespace stationhub::devicemodule
