#pragma once

#include <cstdint>

// Glimmet's interface as its hosts see it: the identities under which the
// module lists the control and its property page, the dispatch ids and member
// names, and the control's miscellaneous status. Free of Qt, so that hosts
// and test fakes can include it without the control.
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

// The property page class.
inline constexpr const char* kPropPageClassId = "{96DE0F20-E8D3-4077-A66C-E9BB557FE7F3}";
inline constexpr const char* kPropPageProgramId = "GLIMMET.GlimmetPropPage.1";
inline constexpr const char* kPropPageName = "Glimmet Property Page";
inline constexpr const char* kPropPageCaption = "General";

}  // namespace stationhub::viewer::glimmet
