#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/WaveIn.h"
#include "devicemodule/MP3EncoderCtrlInterface.h"
#include "mp3/Mp3Encoder.h"
#include "platform/control/Control.h"
#include "platform/control/PropertyPage.h"

namespace stationhub::devicemodule {

// MP3EncoderCtrl: turns a local microphone into MP3 frames for its host. The
// host picks a wave-input device (AudioInputSource), starts and stops
// encoding, and receives every encoded chunk in a StreamReady event; a host
// that also embeds a VSLinkCtrl can pass the chunks to SendMP3Stream. All
// capture and encoding is the Mp3Encoder, which receives its wave-input
// notices on its own window of the control's event loop. Invisible at run time; in design mode it
// draws its icon in a frame. Its extent is fixed at 10 mm square.
class CMP3EncoderCtrlCtrl : public control::Control, private mp3::Mp3EncoderOwner {
 public:
  // The engine captures from ALSA (device numbers of the capture devices,
  // device 0 STATIONHUB_AUDIO_IN or "default"); tests give their own wave
  // input and encoder options.
  explicit CMP3EncoderCtrlCtrl(QWidget* parent = nullptr, platform::EventLoop* loop = nullptr,
                               std::unique_ptr<audio::WaveIn> waveIn = nullptr,
                               mp3::Mp3EncoderOptions options = {});
  // Destroys the encoder, which stops a running capture first.
  ~CMP3EncoderCtrlCtrl() override;

  // --- Properties.
  int32_t GetAudioInputSource() const { return encoder_->deviceNumber(); }
  void SetAudioInputSource(int32_t source);

  // --- Methods.
  int32_t Mp3EncodeStart() { return encoder_->start(); }
  int32_t Mp3EncodeStop() { return encoder_->stop(); }

  // --- Property browsers: the device names, each with its number.
  std::vector<control::ValueChoice> valueList(control::DispId id) override;
  std::optional<std::string> displayText(control::DispId id) override;

  mp3::Mp3Encoder& encoder() { return *encoder_; }

  // The design-mode icon.
  static QPixmap icon();

  static const control::DispatchEntry kDispatch[];
  static const control::EventEntry kEvents[];

 protected:
  void doPropExchange(control::PropertyExchange& px) override;
  void onDraw(QPainter& painter, const QRect& bounds) override;
  QSize onSetExtent(QSize requested) override;

 private:
  // Fires StreamReady for every chunk the encoder hands over.
  void takeChunk(const uint8_t* data, uint32_t size) override;

  std::unique_ptr<mp3::Mp3Encoder> encoder_;
};

// The property page: caption "General", no fields of its own.
class CMP3EncoderCtrlPropPage : public control::PropertyPage {
 public:
  explicit CMP3EncoderCtrlPropPage(control::Control& control, QWidget* parent = nullptr);
};

}  // namespace stationhub::devicemodule
