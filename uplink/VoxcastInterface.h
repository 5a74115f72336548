#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/control/interface/Interface.h"

// The Voxcast control's interface as its hosts and tests see it, without Qt:
// identities, dispatch identifiers and member names, the typed members, and
// the status a program may read for its user. Hosts create the control by kProgramId or kClassId
// through the module loader (module libvoxcast.so) and call its members by
// these identifiers or names.
namespace stationhub::voxcast {

inline constexpr const char* kModuleName = "voxcast";
inline constexpr const char* kModuleFile = "libvoxcast.so";

// VOXCASTLib, version 1.0.
inline constexpr const char* kTypeLibraryId = "{B43730B7-7DE0-401D-AF5C-B649BB1058A8}";
inline constexpr uint16_t kTypeLibraryMajor = 1;
inline constexpr uint16_t kTypeLibraryMinor = 0;
inline constexpr const char* kTypeLibraryHelp = "Voxcast ActiveX Control module";

inline constexpr const char* kClassId = "{D18BBB96-9D32-4E3F-9D72-662229000EE0}";
inline constexpr const char* kProgramId = "VOXCAST.VoxcastCtrl.1";
inline constexpr const char* kTypeName = "Voxcast Control";
// _DVoxcast, "Dispatch interface for Voxcast Control".
inline constexpr const char* kDispatchInterfaceId = "{8DFD6483-0814-4E6C-B1ED-5107FB5D933A}";
// _DVoxcastEvents, "Event interface for Voxcast Control": no events.
inline constexpr const char* kEventInterfaceId = "{7495E330-39E5-47F9-820F-EA20496539BE}";
// Activate when visible, set client site first, inside-out, can't link
// inside, recompose on resize.
inline constexpr uint32_t kMiscStatus = 0x20191;

inline constexpr const char* kPropPageClassId = "{3BC5DF36-B4BC-475E-8E82-BC0F7D4EDDB9}";
inline constexpr const char* kPropPageProgramId = "VOXCAST.VoxcastPropPage.1";
inline constexpr const char* kPropPageName = "Voxcast Property Page";
inline constexpr const char* kPropPageCaption = "General";

// Dispatch identifiers and names of _DVoxcast.
inline constexpr int32_t kDispStationID = 1;     // 16-bit signed, default 0
inline constexpr int32_t kDispStationhubIP = 2;  // string, default ""
inline constexpr int32_t kDispStart = 3;
inline constexpr int32_t kDispStop = 4;
inline constexpr const char* kStationID = "StationID";
inline constexpr const char* kStationhubIP = "StationhubIP";
inline constexpr const char* kStart = "Start";
inline constexpr const char* kStop = "Stop";

// The dispatch members typed: names, types and parameters in order. The
// control's dispatch table is made from these. No events.
namespace members {
using enum control::ValueType;
inline constexpr control::TypedProperty<Short> StationID{kDispStationID, kStationID};
inline constexpr control::TypedProperty<String> StationhubIP{kDispStationhubIP, kStationhubIP};
inline constexpr control::TypedMethod<Empty> Start{kDispStart, kStart};
inline constexpr control::TypedMethod<Empty> Stop{kDispStop, kStop};
}  // namespace members

// The relay's request port and its first uplink port: the data of station s
// go to kUplinkPort + s.
inline constexpr uint16_t kRelayPort = 25500;
inline constexpr uint16_t kUplinkPort = 25501;

// Status for a program's user, outside the dispatch interface: an extension
// of the control (control.extension<VoxcastStatus>()). Every member is called
// on the control's window thread.
class VoxcastStatus {
 public:
  static constexpr std::string_view kInterfaceId = "stationhub.voxcast.VoxcastStatus.1";

  // Uplink datagrams sent.
  virtual uint64_t packetsSent() const = 0;
  virtual bool encoderReady() const = 0;
  // Why the encoder is not ready; "" when it is.
  virtual std::string encoderFailure() const = 0;
  // The engine's result of the last start (-1 before any).
  virtual int lastStartResult() const = 0;
  // The wave result of opening the sound input.
  virtual int deviceResult() const = 0;
  virtual bool capturing() const = 0;
  // The loudest input sample (0 to 32768) since the last call.
  virtual int takeInputPeak() = 0;

 protected:
  ~VoxcastStatus() = default;
};

// The relay's ports, for a relay started with --relay-port or --uplink-port:
// an extension of the control (control.extension<VoxcastRelayPorts>()), set
// on the window thread before Start.
class VoxcastRelayPorts {
 public:
  static constexpr std::string_view kInterfaceId = "stationhub.voxcast.VoxcastRelayPorts.1";

  // Requests go to requestPort, station s's MP3 data to uplinkBasePort + s.
  virtual void setRelayPorts(uint16_t requestPort, uint16_t uplinkBasePort) = 0;

 protected:
  ~VoxcastRelayPorts() = default;
};

}  // namespace stationhub::voxcast
