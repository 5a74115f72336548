#pragma once

#include <cstdint>

// The Voxcast control's interface as its hosts and tests see it, without Qt:
// identities, dispatch identifiers and member names, and the status a program
// may read for its user. Hosts create the control by kProgramId or kClassId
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

// The relay's request port and its first uplink port: the data of station s
// go to kUplinkPort + s.
inline constexpr uint16_t kRelayPort = 25500;
inline constexpr uint16_t kUplinkPort = 25501;

// Status for a program's user, outside the dispatch interface: read-only Qt
// properties of the control's widget (QObject::property by these names).
inline constexpr const char* kStatusPacketsSent = "packetsSent";          // uplink datagrams sent
inline constexpr const char* kStatusEncoderReady = "encoderReady";        // bool
inline constexpr const char* kStatusEncoderFailure = "encoderFailure";    // message text or ""
inline constexpr const char* kStatusLastStartResult = "lastStartResult";  // the engine's start
inline constexpr const char* kStatusDeviceResult = "deviceResult";        // wave result of the open
inline constexpr const char* kStatusCapturing = "capturing";              // bool
// An invokable method returning the loudest input sample (0 to 32768) since
// its last call: QMetaObject::invokeMethod(control, kTakeInputPeak, ...).
inline constexpr const char* kTakeInputPeak = "takeInputPeak";

}  // namespace stationhub::voxcast
