#pragma once

#include <cstdint>

#include "platform/control/interface/Interface.h"

// The interface of VSLinkCtrl as its hosts see it: the identifiers a host
// creates the control by, the dispatch identifiers of its properties and
// methods, the identifiers of its events, and the members and events typed:
// their names as the control spells them, their types and parameters. The control, every host and
// every stand-in for the control in tests take them from here. Plain C++: a host need not see the
// control's class to reach it through its dispatch table.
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

// The dispatch members with their names as the control spells them and their
// types; the control's dispatch table is made from these.
namespace members {
using enum control::ValueType;
inline constexpr control::TypedProperty<Bool> ServerReady{dispidServerReady, "ServerReady"};
inline constexpr control::TypedProperty<Bool> Video_0_Enable{dispidVideo_0_Enable,
                                                             "Video_0_Enable"};
inline constexpr control::TypedProperty<Bool> Video_1_Enable{dispidVideo_1_Enable,
                                                             "Video_1_Enable"};
inline constexpr control::TypedProperty<Bool> Video_2_Enable{dispidVideo_2_Enable,
                                                             "Video_2_Enable"};
inline constexpr control::TypedProperty<Bool> Video_3_Enable{dispidVideo_3_Enable,
                                                             "Video_3_Enable"};
inline constexpr control::TypedProperty<Bool> Audio_0_Enable{dispidAudio_0_Enable,
                                                             "Audio_0_Enable"};
inline constexpr control::TypedProperty<Bool> Audio_1_Enable{dispidAudio_1_Enable,
                                                             "Audio_1_Enable"};
inline constexpr control::TypedProperty<Bool> Audio_2_Enable{dispidAudio_2_Enable,
                                                             "Audio_2_Enable"};
inline constexpr control::TypedProperty<Bool> Audio_3_Enable{dispidAudio_3_Enable,
                                                             "Audio_3_Enable"};
inline constexpr control::TypedProperty<Long> VideoFrameRate{dispidVideoFrameRate,
                                                             "VideoFrameRate"};
inline constexpr control::TypedProperty<Long> VideoQuantization{dispidVideoQuantization,
                                                                "VideoQuantization"};
inline constexpr control::TypedProperty<Long> BitRate{dispidBitRate, "BitRate"};
inline constexpr control::TypedProperty<String> IP_Address{dispidIP_Address, "IP_Address"};
inline constexpr control::TypedProperty<Short> LocalPort{dispidLocalPort, "LocalPort"};
inline constexpr control::TypedProperty<Short> AV_LocalPort{dispidAV_LocalPort, "AV_LocalPort"};
inline constexpr control::TypedProperty<Long> VideoIPInterval{dispidVideoIPInterval,
                                                              "VideoIPInterval"};
inline constexpr control::TypedProperty<Long> Video_Mode{dispidVideo_Mode, "Video_Mode"};
inline constexpr control::TypedProperty<Long> RS232DataType{dispidRS232DataType, "RS232DataType"};
inline constexpr control::TypedProperty<Long> MDSense{dispidMDSense, "MDSense"};
inline constexpr control::TypedMethod<Long> VS_Link{dispidVS_Link, "VS_Link"};
inline constexpr control::TypedMethod<Long> VS_unLink{dispidVS_unLink, "VS_unLink"};
// Data is the address of the MP3 bytes in the caller's process; it travels whole.
inline constexpr control::TypedMethod<Long, Address, Long> SendMP3Stream{
    dispidSendMP3Stream, "SendMP3Stream", {"Data", "Size"}};
inline constexpr control::TypedMethod<Long> ResetServer{dispidResetServer, "ResetServer"};
inline constexpr control::TypedMethod<Long> ConfigurationChange{dispidConfigurationChange,
                                                                "ConfigurationChange"};
inline constexpr control::TypedMethod<Short> ReadRS232Data{dispidReadRS232Data, "ReadRS232Data"};
inline constexpr control::TypedMethod<Empty, Short, Short> SetRS232SendBuffer{
    dispidSetRS232SendBuffer, "SetRS232SendBuffer", {"Index", "Data"}};
inline constexpr control::TypedMethod<Long, Long> SendRS232{
    dispidSendRS232, "SendRS232", {"Length"}};
}  // namespace members

// The events with their names and parameters (names and types, in order); the
// control's event table is made from these, and a host decodes an event's
// arguments with them (events::HeadStreamReady.decode(args)). The data blocks
// of HeadStreamReady and DataStreamReady travel as addresses of pointer width
// with their size, valid until the handler returns.
namespace events {
using enum control::ValueType;
inline constexpr control::TypedEvent<> ServerDown{eventidServerDown, "ServerDown"};
inline constexpr control::TypedEvent<Long> FrameDrop{eventidFrameDrop, "FrameDrop", {"Channel"}};
inline constexpr control::TypedEvent<Long, Bool, Address, Long> HeadStreamReady{
    eventidHeadStreamReady, "HeadStreamReady", {"Channel", "bVideo", "Data", "Size"}};
inline constexpr control::TypedEvent<Long, Bool, Long, Bool, Address, Long> DataStreamReady{
    eventidDataStreamReady,
    "DataStreamReady",
    {"Channel", "bVideo", "VSerNumber", "Key", "Data", "Size"}};
inline constexpr control::TypedEvent<String, Long> ReceiveRS232String{
    eventidReceiveRS232String, "ReceiveRS232String", {"Data", "Size"}};
inline constexpr control::TypedEvent<Long> ReceiveRS232Binary{
    eventidReceiveRS232Binary, "ReceiveRS232Binary", {"Length"}};
inline constexpr control::TypedEvent<Long> MotionDetected{
    eventidMotionDetected, "MotionDetected", {"Channel"}};
}  // namespace events

}  // namespace stationhub::devicemodule::vslinkctrl
