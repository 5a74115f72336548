#pragma once

#include <array>
#include <memory>
#include <string>

#include "devicelink/VideoServerLink.h"
#include "devicemodule/VSLinkCtrlInterface.h"
#include "platform/control/Control.h"
#include "platform/control/PropertyPage.h"

namespace stationhub::devicemodule {

using control::DispId;

// VSLinkCtrl: the control through which a host links to one video server. It
// exists for its properties, methods and events; the engine behind it does the
// work. Invisible at run time; in design mode it draws its icon in a frame.
// Its identifiers and member names are in VSLinkCtrlInterface.h.
class CVSLinkCtrlCtrl : public control::Control, private devicelink::VideoServerLinkOwner {
 public:
  // Activate when visible, set client site first, inside-out, cannot link
  // inside, recompose on resize.
  static constexpr uint32_t kMiscStatus = 0x20191;
  // The fixed extent: 10 mm square.
  static constexpr int kExtentHimetric = 1000;

  // The identifiers of the control's interface (VSLinkCtrlInterface.h), by
  // their names in the control.
  using enum vslinkctrl::DispatchId;
  using enum vslinkctrl::EventId;

  explicit CVSLinkCtrlCtrl(QWidget* parent = nullptr, platform::EventLoop* loop = nullptr);
  // Destroys the engine: sockets and threads close without the unlink command.
  ~CVSLinkCtrlCtrl() override;

  // --- Properties.
  bool GetServerReady();
  void SetServerReady(bool value);
  template <int Channel>
  bool GetVideoEnable();
  template <int Channel>
  void SetVideoEnable(bool value);
  template <int Channel>
  bool GetAudioEnable();
  template <int Channel>
  void SetAudioEnable(bool value);
  int32_t GetVideoFrameRate();
  void SetVideoFrameRate(int32_t value);
  int32_t GetVideoQuantization();
  void SetVideoQuantization(int32_t value);
  int32_t GetBitRate();
  void SetBitRate(int32_t value);
  std::string GetIP_Address();
  void SetIP_Address(const std::string& value);
  uint16_t GetLocalPort();
  void SetLocalPort(uint16_t value);
  uint16_t GetAV_LocalPort();
  void SetAV_LocalPort(uint16_t value);
  int32_t GetVideoIPInterval();
  void SetVideoIPInterval(int32_t value);
  int32_t GetVideo_Mode();
  void SetVideo_Mode(int32_t value);
  int32_t GetRS232DataType();
  void SetRS232DataType(int32_t value);
  int32_t GetMDSense();
  void SetMDSense(int32_t value);

  // --- Methods.
  int32_t VS_Link();
  int32_t VS_unLink();
  int32_t SendMP3Stream(const control::Value& data, int32_t size);
  int32_t ResetServer();
  int32_t ConfigurationChange();
  int16_t ReadRS232Data();
  void SetRS232SendBuffer(int16_t index, int16_t data);
  int32_t SendRS232(int32_t length);

  // --- Property browsers: the name lists of VideoFrameRate, VideoIPInterval
  // and Video_Mode.
  std::vector<control::ValueChoice> valueList(DispId id) override;
  std::optional<std::string> displayText(DispId id) override;

  devicelink::VideoServerLink& engine() { return *engine_; }

  // The design-mode icon.
  static QPixmap icon();

  static const control::DispatchEntry kDispatch[];
  static const control::EventEntry kEvents[];

 protected:
  void doPropExchange(control::PropertyExchange& px) override;
  void onDraw(QPainter& painter, const QRect& bounds) override;
  QSize onSetExtent(QSize requested) override;

 private:
  // Engine events, fired on to the host.
  void ServerDown() override;
  void FrameDrop(int32_t channel) override;
  void HeadStreamReady(int32_t channel, bool video, const uint8_t* data, int32_t size) override;
  void DataStreamReady(int32_t channel, bool video, int32_t frameNumber, bool key,
                       const uint8_t* data, int32_t size) override;
  void MotionDetected(int32_t channel) override;
  void ReceiveRS232String(const char* data, int32_t size) override;
  void ReceiveRS232Binary(int32_t length) override;

  void writeVideoEnable(int channel, bool value);
  void writeAudioEnable(int channel, bool value);

  std::unique_ptr<devicelink::VideoServerLink> engine_;
  std::array<const char*, 4> videoModeNames_;
  std::array<const char*, 6> frameRateNames_;
  std::array<const char*, 8> ipIntervalNames_;
};

// The control's property page: the caption "General" and no fields of its own.
class CVSLinkCtrlPropPage : public control::PropertyPage {
 public:
  static constexpr const char* kClassId = "{7E772ABB-DA1C-456A-9B1A-BA4D59AF2BC1}";
  static constexpr const char* kProgramId = "Vidara.VSLinkCtrlPropPage.1";
  static constexpr const char* kName = "VSLinkCtrl Property Page";
  static constexpr const char* kCaption = "General";

  explicit CVSLinkCtrlPropPage(control::Control& control, QWidget* parent = nullptr);
};

}  // namespace stationhub::devicemodule
