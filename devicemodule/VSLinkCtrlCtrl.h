#pragma once

#include <array>
#include <memory>
#include <string>

#include "devicelink/VideoServerLink.h"
#include "platform/control/Control.h"
#include "platform/control/PropertyPage.h"

namespace stationhub::devicemodule {

using control::DispId;

// VSLinkCtrl: the control through which a host links to one video server. It
// exists for its properties, methods and events; the engine behind it does the
// work. Invisible at run time; in design mode it draws its icon in a frame.
class CVSLinkCtrlCtrl : public control::Control, private devicelink::VideoServerLinkOwner {
 public:
  static constexpr const char* kClassId = "{A76BEFA2-F072-4318-AA16-791C83187304}";
  static constexpr const char* kProgramId = "Vidara.VSLinkCtrlCtrl.1";
  static constexpr const char* kTypeName = "VSLinkCtrl Control";
  static constexpr const char* kDispatchInterfaceId = "{9B036657-A5AA-4B1D-96B9-9B657D71CADE}";
  static constexpr const char* kEventInterfaceId = "{0813843C-DA6A-4895-B0A4-195528D7F289}";
  // Activate when visible, set client site first, inside-out, cannot link
  // inside, recompose on resize.
  static constexpr uint32_t kMiscStatus = 0x20191;
  // The fixed extent: 10 mm square.
  static constexpr int kExtentHimetric = 1000;

  // Dispatch identifiers of _DVSLinkCtrl.
  enum : DispId {
    dispidServerReady = 1,
    dispidVideo_0_Enable = 2,
    dispidVideo_1_Enable = 3,
    dispidVideo_2_Enable = 4,
    dispidVideo_3_Enable = 5,
    dispidAudio_0_Enable = 6,
    dispidAudio_1_Enable = 7,
    dispidAudio_2_Enable = 8,
    dispidAudio_3_Enable = 9,
    dispidVideoFrameRate = 10,
    dispidVideoQuantization = 11,
    dispidBitRate = 12,
    dispidIP_Address = 13,
    dispidLocalPort = 14,
    dispidAV_LocalPort = 15,
    dispidVideoIPInterval = 16,
    dispidVideo_Mode = 17,
    dispidRS232DataType = 18,
    dispidMDSense = 19,
    dispidVS_Link = 20,
    dispidVS_unLink = 21,
    dispidSendMP3Stream = 22,
    dispidResetServer = 23,
    dispidConfigurationChange = 24,
    dispidReadRS232Data = 25,
    dispidSetRS232SendBuffer = 26,
    dispidSendRS232 = 27,
  };
  // Event identifiers of _DVSLinkCtrlEvents.
  enum : DispId {
    eventidServerDown = 1,
    eventidFrameDrop = 2,
    eventidHeadStreamReady = 3,
    eventidDataStreamReady = 4,
    eventidReceiveRS232String = 5,
    eventidReceiveRS232Binary = 6,
    eventidMotionDetected = 7,
  };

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
