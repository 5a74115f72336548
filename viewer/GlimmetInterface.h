#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/control/interface/Interface.h"

// Glimmet's interface as its hosts see it: the identities under which the
// module lists the control and its property page, the dispatch ids and member
// names, the typed members, the control's miscellaneous status, and the
// viewer access a host program reaches beside the dispatch interface. Free of
// Qt, so that hosts and test fakes can include it without the control.
namespace stationhub::viewer::glimmet {

// Type library GLIMMETLib, version 1.0.
inline constexpr const char* kModuleName = "glimmet";
inline constexpr const char* kTypeLibraryId = "{6CACF953-AD47-4062-AAA4-BB72F664ECEB}";
inline constexpr uint16_t kTypeLibraryMajor = 1;
inline constexpr uint16_t kTypeLibraryMinor = 0;

// The control class.
inline constexpr const char* kClassId = "{9D6C804A-9441-4318-88EB-C354383F485E}";
inline constexpr const char* kProgramId = "GLIMMET.GlimmetCtrl.1";
inline constexpr const char* kTypeName = "Glimmet Control";
inline constexpr const char* kDispatchInterfaceId = "{652CCE0E-E73F-421A-8BA7-D5D1E518BE5D}";
// The event interface has no events.
inline constexpr const char* kEventInterfaceId = "{F3ADAB4E-C7C8-4ABA-AA6F-66D037D7E4F2}";
// Activate when visible, set client site first, inside-out, can't link
// inside, recompose on resize.
inline constexpr uint32_t kMiscStatus = 0x20191;

// Dispatch ids and member names.
inline constexpr int32_t kDispStationhubIP = 1;
inline constexpr int32_t kDispStationID = 2;
inline constexpr int32_t kDispChannelID = 3;
inline constexpr int32_t kDispStart = 4;
inline constexpr int32_t kDispStop = 5;
inline constexpr int32_t kDispCatchImage = 6;
inline constexpr const char* kStationhubIP = "StationhubIP";
inline constexpr const char* kStationID = "StationID";
inline constexpr const char* kChannelID = "ChannelID";
inline constexpr const char* kStart = "Start";
inline constexpr const char* kStop = "Stop";
inline constexpr const char* kCatchImage = "CatchImage";

// The dispatch members typed: names, types and parameters in order. The
// control's dispatch table is made from these. No events.
namespace members {
using enum control::ValueType;
inline constexpr control::TypedProperty<String> StationhubIP{kDispStationhubIP, kStationhubIP};
inline constexpr control::TypedProperty<Short> StationID{kDispStationID, kStationID};
inline constexpr control::TypedProperty<Short> ChannelID{kDispChannelID, kChannelID};
inline constexpr control::TypedMethod<Empty> Start{kDispStart, kStart};
inline constexpr control::TypedMethod<Empty> Stop{kDispStop, kStop};
inline constexpr control::TypedMethod<Long, String> CatchImage{
    kDispCatchImage, kCatchImage, {"szFile"}};
}  // namespace members

// The property page class.
inline constexpr const char* kPropPageClassId = "{96DE0F20-E8D3-4077-A66C-E9BB557FE7F3}";
inline constexpr const char* kPropPageProgramId = "GLIMMET.GlimmetPropPage.1";
inline constexpr const char* kPropPageName = "Glimmet Property Page";
inline constexpr const char* kPropPageCaption = "General";

// ---------------------------------------------------------------------------
// Viewer access: what a viewer program needs beyond the dispatch interface
// (the relay's port, the sound device, why a snapshot was not taken, the
// stream's state for its status line), an extension of the control:
// control.extension<ViewerAccess>(). Every member is called on the control's
// window thread.

// The stream as a status line shows it.
struct StreamState {
  enum class Signal : uint8_t { kStopped, kConnecting, kLive, kNoSignal };
  bool running = false;
  Signal signal = Signal::kStopped;
  bool relayAddressResolved = true;  // false: the relay's address does not resolve
  int relogins = 0;                  // logins sent again without an answer
  double frameRate = 0;              // frames a second, while live
  std::string noSignalText;          // "No signal since HH:MM:SS", with kNoSignal
};

class ViewerAccess {
 public:
  static constexpr std::string_view kInterfaceId = "stationhub.glimmet.ViewerAccess.1";

  // False when the control's socket could not be created ("Failed to Create
  // Socket!!" has been shown); such a control does nothing at Start.
  virtual bool socketCreated() const = 0;
  // The relay's request port (25500 unless moved).
  virtual void setRelayPort(uint16_t port) = 0;
  virtual uint16_t relayPort() const = 0;
  // The sound device, an ALSA PCM name ("" for the environment's or the
  // default). Taken while stopped.
  virtual void setAudioOut(const std::string& pcmName) = 0;
  // Told the wave result whenever the sound output cannot be opened.
  virtual void setWaveOutFailureHandler(std::function<void(int waveResult)> handler) = 0;
  // Why the last CatchImage returned 0.
  virtual const std::string& CatchImageError() = 0;
  virtual StreamState streamState() const = 0;

 protected:
  ~ViewerAccess() = default;
};

}  // namespace stationhub::viewer::glimmet
