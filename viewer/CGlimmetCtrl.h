#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "link/StreamClient.h"
#include "media/MediaSink.h"
#include "media/qt/VideoWidget.h"
#include "platform/PeriodicTimer.h"
#include "platform/control/Control.h"
#include "platform/control/PropertyPage.h"

namespace stationhub::viewer {

// Glimmet, the viewer control: logs in to Stationhub for one station and
// channel, shows the channel's live MPEG-4 video inside its window and saves
// the picture on display as a JPEG file. The stream client receives, the media
// sink decodes and draws; this class ties the two to the window.
class CGlimmetCtrl : public control::Control, private link::StreamClientOwner {
 public:
  // Registration identities.
  static constexpr const char* kClassId = "{9D6C804A-9441-4318-88EB-C354383F485E}";
  static constexpr const char* kProgramId = "GLIMMET.GlimmetCtrl.1";
  static constexpr const char* kTypeName = "Glimmet Control";
  static constexpr const char* kDispatchInterfaceId = "{652CCE0E-E73F-421A-8BA7-D5D1E518BE5D}";
  static constexpr const char* kEventInterfaceId = "{F3ADAB4E-C7C8-4ABA-AA6F-66D037D7E4F2}";
  static constexpr const char* kTypeLibraryId = "{6CACF953-AD47-4062-AAA4-BB72F664ECEB}";
  // Activate when visible, set client site first, inside-out, can't link
  // inside, recompose on resize.
  static constexpr uint32_t kMiscStatus = 0x20191;

  static constexpr control::DispId kDispStationhubIP = 1;
  static constexpr control::DispId kDispStationID = 2;
  static constexpr control::DispId kDispChannelID = 3;
  static constexpr control::DispId kDispStart = 4;
  static constexpr control::DispId kDispStop = 5;
  static constexpr control::DispId kDispCatchImage = 6;

  // Wave-output notices posted to the window.
  static constexpr uint32_t kWaveOutOpen = 0x3BB;
  static constexpr uint32_t kWaveOutClose = 0x3BC;
  static constexpr uint32_t kWaveOutDone = 0x3BD;

  // `timer` replaces the playout timer (tests tick it by hand).
  explicit CGlimmetCtrl(QWidget* parent = nullptr, platform::EventLoop* loop = nullptr,
                        std::unique_ptr<platform::RepeatingTimer> timer = nullptr);
  ~CGlimmetCtrl() override;

  // Properties.
  std::string GetStationhubIP() const { return client_.relayAddress(); }
  void SetStationhubIP(std::string address);
  int16_t GetStationID() const { return client_.station(); }
  void SetStationID(int16_t station);
  int16_t GetChannelID() const { return client_.channel(); }
  void SetChannelID(int16_t channel);

  // Methods.
  void Start();
  void Stop();
  int32_t CatchImage(std::string szFile);

  // The relay's request port; 25500 unless a program or test moves it.
  void setRelayPort(uint16_t port) { client_.setRelayPort(port); }
  link::StreamClient& streamClient() { return client_; }
  media::MediaSink& mediaSink() { return sink_; }
  media::VideoWidget* videoWidget() const { return mediaOwner_.videoWidget(); }

 protected:
  void doPropExchange(control::PropertyExchange& px) override;
  void onDraw(QPainter& painter, const QRect& bounds) override;
  void onCreate() override;
  void onDestroy() override;
  void onMessage(uint32_t message, uintptr_t wParam, intptr_t lParam) override;
  void onTimer(int timerId) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  // The viewer opens its sink live, with sound and without a file, at every Start.
  void prepareConsumer() override;
  void closeConsumer() override;

  static const control::DispatchEntry kDispatch[];

  media::WidgetMediaOwner mediaOwner_;
  media::MediaSink sink_;
  link::StreamClient client_;
};

// The property page: a general page with one static text and no fields.
class CGlimmetPropPage : public control::PropertyPage {
 public:
  static constexpr const char* kClassId = "{96DE0F20-E8D3-4077-A66C-E9BB557FE7F3}";
  static constexpr const char* kProgramId = "GLIMMET.GlimmetPropPage.1";
  static constexpr const char* kName = "Glimmet Property Page";
  static constexpr const char* kCaption = "General";

  CGlimmetPropPage(control::Control& control, QWidget* parent = nullptr);
};

}  // namespace stationhub::viewer
