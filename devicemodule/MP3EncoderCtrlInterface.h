#pragma once

#include <cstdint>

#include "platform/control/interface/Interface.h"

// MP3EncoderCtrl's interface as its hosts and tests see it, without Qt:
// identities, dispatch and event identifiers and member names. Hosts create
// the control by kProgramId or kClassId through the module loader (the Vidara
// module, libvidara.so).
namespace stationhub::devicemodule::mp3encoderctrl {

inline constexpr const char* kClassId = "{F7308C8A-16AA-4789-8E24-F73800F23661}";
inline constexpr const char* kProgramId = "Vidara.MP3EncoderCtrlCtrl.1";
inline constexpr const char* kTypeName = "MP3EncoderCtrl Control";
inline constexpr const char* kDispatchInterfaceId = "{D03050EF-4A06-4BA8-8C36-4CB50E223DE3}";
inline constexpr const char* kEventInterfaceId = "{9364C3A0-3C67-4282-8DFA-520B2E790070}";
// As VSLinkCtrl: activate when visible, set client site first, inside-out,
// cannot link inside, recompose on resize.
inline constexpr uint32_t kMiscStatus = 0x20191;
// The fixed extent, HIMETRIC units (10 mm square).
inline constexpr int kExtentHimetric = 1000;

inline constexpr const char* kPropPageClassId = "{C8511AFF-E083-4E14-9258-2388DF293984}";
inline constexpr const char* kPropPageProgramId = "Vidara.MP3EncoderCtrlPropPage.1";
inline constexpr const char* kPropPageName = "MP3EncoderCtrl Property Page";
inline constexpr const char* kPropPageCaption = "General";

// _DMP3EncoderCtrl.
inline constexpr int32_t kDispAudioInputSource = 1;  // 32-bit, read/write, default 0
inline constexpr int32_t kDispMp3EncodeStart = 2;    // 32-bit result
inline constexpr int32_t kDispMp3EncodeStop = 3;     // 32-bit result, always 0
inline constexpr const char* kAudioInputSource = "AudioInputSource";
inline constexpr const char* kMp3EncodeStart = "Mp3EncodeStart";
inline constexpr const char* kMp3EncodeStop = "Mp3EncodeStop";

// Results of Mp3EncodeStart.
inline constexpr int32_t kStartAlreadyCapturing = 0;
inline constexpr int32_t kStartStarted = 1;  // also: the encoder is not usable
inline constexpr int32_t kStartDeviceFailed = 2;

// _DMP3EncoderCtrlEvents. StreamReady(Data, Size): Data the address of the
// encoded chunk, travelling whole as a pointer-sized address value (with the
// block's size), Size its length in bytes (may be 0); both valid only until the
// handler returns.
inline constexpr int32_t kEventStreamReady = 1;
inline constexpr const char* kStreamReady = "StreamReady";

// The dispatch members and events typed: names, types and parameters in
// order. The control's tables are made from these, and a host decodes
// StreamReady with events::StreamReady.decode(args).
namespace members {
using enum control::ValueType;
inline constexpr control::TypedProperty<Long> AudioInputSource{kDispAudioInputSource,
                                                               kAudioInputSource};
inline constexpr control::TypedMethod<Long> Mp3EncodeStart{kDispMp3EncodeStart, kMp3EncodeStart};
inline constexpr control::TypedMethod<Long> Mp3EncodeStop{kDispMp3EncodeStop, kMp3EncodeStop};
}  // namespace members

namespace events {
using enum control::ValueType;
inline constexpr control::TypedEvent<Address, Long> StreamReady{
    kEventStreamReady, kStreamReady, {"Data", "Size"}};
}  // namespace events

}  // namespace stationhub::devicemodule::mp3encoderctrl
