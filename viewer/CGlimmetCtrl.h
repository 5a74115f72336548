#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "link/StreamClient.h"
#include "media/MediaSink.h"
#include "media/qt/VideoWidget.h"
#include "platform/PeriodicTimer.h"
#include "platform/control/Control.h"
#include "platform/control/PropertyPage.h"
#include "relaystream/RelayStream.h"
#include "relaystream/qt/WidgetRelayStream.h"
#include "viewer/GlimmetInterface.h"

namespace stationhub::viewer {

// Glimmet, the viewer control: logs in to Stationhub for one station and
// channel, shows the channel's live MPEG-4 video inside its window and saves
// the picture on display as a JPEG file; it plays the channel's sound on
// ALSA (setAudioOut chooses the device). Its relay stream (stream client and
// media sink) receives, decodes and draws; this class is the control surface
// around it. The identities and dispatch ids are in GlimmetInterface.h.
//
// A picture that has had no successor for about two seconds is shown stale:
// dimmed, with "No signal since HH:MM:SS" over it, until frames come again
// (the stream client's watch decides; the control looks at each of its ticks).
//
// Its viewer access (glimmet::ViewerAccess) is the extension a host program
// reaches with extension<glimmet::ViewerAccess>().
class CGlimmetCtrl : public control::Control, public glimmet::ViewerAccess {
 public:
  // `timer` replaces the playout timer (tests tick it by hand).
  explicit CGlimmetCtrl(QWidget* parent = nullptr, platform::EventLoop* loop = nullptr,
                        std::unique_ptr<platform::RepeatingTimer> timer = nullptr);
  ~CGlimmetCtrl() override;

  // False when the control's socket could not be created at construction
  // ("Failed to Create Socket!!" has been shown). Such a control does nothing
  // at Start; a client program that made it ends with exit code 0.
  bool socketCreated() const override { return stream_.stream().socketCreated(); }

  // Properties.
  std::string GetStationhubIP() const { return client().relayAddress(); }
  void SetStationhubIP(std::string address);
  int16_t GetStationID() const { return client().station(); }
  void SetStationID(int16_t station);
  int16_t GetChannelID() const { return client().channel(); }
  void SetChannelID(int16_t channel);

  // Methods.
  void Start();
  void Stop();
  // 1 when the JPEG file was written whole, else 0 (no picture on display, or
  // the file could not be written); CatchImageError() then says why.
  int32_t CatchImage(std::string szFile);
  const std::string& CatchImageError() override;

  // The sound device: an ALSA PCM name (audio::outputPcmName: the given
  // name, else STATIONHUB_AUDIO_OUT, else "default"). Taken while stopped.
  void setAudioOut(const std::string& pcmName) override;

  // The relay's request port; 25500 unless a program or test moves it.
  void setRelayPort(uint16_t port) override { stream_.stream().client().setRelayPort(port); }
  uint16_t relayPort() const override { return client().relayPort(); }
  void setWaveOutFailureHandler(std::function<void(int waveResult)> handler) override {
    mediaSink().setWaveOutFailureHandler(std::move(handler));
  }
  glimmet::StreamState streamState() const override;
  void* queryExtension(std::string_view interfaceId) override;
  link::StreamClient& streamClient() { return stream_.stream().client(); }
  media::MediaSink& mediaSink() { return stream_.stream().sink(); }
  media::VideoWidget* videoWidget() const { return stream_.videoWidget(); }

 protected:
  void doPropExchange(control::PropertyExchange& px) override;
  void onDraw(QPainter& painter, const QRect& bounds) override;
  void onCreate() override;
  void onDestroy() override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  const link::StreamClient& client() const { return stream_.stream().client(); }
  link::StreamClient& client() { return stream_.stream().client(); }

  // Marks the picture stale or live as the stream client's watch says.
  void showSignal();

  static const control::DispatchEntry kDispatch[];

  // Opened live with sound and without a file at every Start (the defaults).
  relaystream::WidgetRelayStream stream_;
};

// "No signal since HH:MM:SS", the local time of the last frame.
std::string noSignalText(std::chrono::system_clock::time_point lastFrame);

// The property page: a general page with one static text and no fields.
class CGlimmetPropPage : public control::PropertyPage {
 public:
  CGlimmetPropPage(control::Control& control, QWidget* parent = nullptr);
};

}  // namespace stationhub::viewer
