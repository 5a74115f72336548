#pragma once

#include <cstdint>

// The interface of VSLinkCtrl as its hosts see it: the identifiers a host
// creates the control by, the dispatch identifiers of its properties and
// methods, the identifiers of its events, and their names as the control
// spells them. The control, every host and every stand-in for the control in
// tests take them from here. Plain C++: a host need not see the control's
// class to reach it through its dispatch table.
namespace stationhub::devicemodule::vslinkctrl {

inline constexpr const char* kClassId = "{A76BEFA2-F072-4318-AA16-791C83187304}";
inline constexpr const char* kProgramId = "Vidara.VSLinkCtrlCtrl.1";
inline constexpr const char* kTypeName = "VSLinkCtrl Control";
// _DVSLinkCtrl and _DVSLinkCtrlEvents.
inline constexpr const char* kDispatchInterfaceId = "{9B036657-A5AA-4B1D-96B9-9B657D71CADE}";
inline constexpr const char* kEventInterfaceId = "{0813843C-DA6A-4895-B0A4-195528D7F289}";

// Dispatch identifiers of _DVSLinkCtrl.
enum DispatchId : int32_t {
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

// The per-channel properties follow each other: channel n is the first one plus n.
inline constexpr DispatchId videoEnableId(int channel) {
  return static_cast<DispatchId>(dispidVideo_0_Enable + channel);
}
inline constexpr DispatchId audioEnableId(int channel) {
  return static_cast<DispatchId>(dispidAudio_0_Enable + channel);
}

// Event identifiers of _DVSLinkCtrlEvents.
enum EventId : int32_t {
  eventidServerDown = 1,
  eventidFrameDrop = 2,
  eventidHeadStreamReady = 3,
  eventidDataStreamReady = 4,
  eventidReceiveRS232String = 5,
  eventidReceiveRS232Binary = 6,
  eventidMotionDetected = 7,
};

// The names of the members and events, as the control spells them.
struct MemberName {
  int32_t id;
  const char* name;
};
inline constexpr MemberName kMemberNames[] = {
    {dispidServerReady, "ServerReady"},
    {dispidVideo_0_Enable, "Video_0_Enable"},
    {dispidVideo_1_Enable, "Video_1_Enable"},
    {dispidVideo_2_Enable, "Video_2_Enable"},
    {dispidVideo_3_Enable, "Video_3_Enable"},
    {dispidAudio_0_Enable, "Audio_0_Enable"},
    {dispidAudio_1_Enable, "Audio_1_Enable"},
    {dispidAudio_2_Enable, "Audio_2_Enable"},
    {dispidAudio_3_Enable, "Audio_3_Enable"},
    {dispidVideoFrameRate, "VideoFrameRate"},
    {dispidVideoQuantization, "VideoQuantization"},
    {dispidBitRate, "BitRate"},
    {dispidIP_Address, "IP_Address"},
    {dispidLocalPort, "LocalPort"},
    {dispidAV_LocalPort, "AV_LocalPort"},
    {dispidVideoIPInterval, "VideoIPInterval"},
    {dispidVideo_Mode, "Video_Mode"},
    {dispidRS232DataType, "RS232DataType"},
    {dispidMDSense, "MDSense"},
    {dispidVS_Link, "VS_Link"},
    {dispidVS_unLink, "VS_unLink"},
    {dispidSendMP3Stream, "SendMP3Stream"},
    {dispidResetServer, "ResetServer"},
    {dispidConfigurationChange, "ConfigurationChange"},
    {dispidReadRS232Data, "ReadRS232Data"},
    {dispidSetRS232SendBuffer, "SetRS232SendBuffer"},
    {dispidSendRS232, "SendRS232"},
};
inline constexpr MemberName kEventNames[] = {
    {eventidServerDown, "ServerDown"},
    {eventidFrameDrop, "FrameDrop"},
    {eventidHeadStreamReady, "HeadStreamReady"},
    {eventidDataStreamReady, "DataStreamReady"},
    {eventidReceiveRS232String, "ReceiveRS232String"},
    {eventidReceiveRS232Binary, "ReceiveRS232Binary"},
    {eventidMotionDetected, "MotionDetected"},
};

// The name of a member or event; nullptr for an identifier the control does not have.
inline constexpr const char* memberName(DispatchId id) {
  for (const MemberName& m : kMemberNames)
    if (m.id == id) return m.name;
  return nullptr;
}
inline constexpr const char* eventName(EventId id) {
  for (const MemberName& e : kEventNames)
    if (e.id == id) return e.name;
  return nullptr;
}

}  // namespace stationhub::devicemodule::vslinkctrl
