#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/control/interface/Interface.h"

// ViewerCtrl's interface as its hosts see it, without Qt: the identities a
// host creates the control by (kProgramId or kClassId through the module
// loader; the Vidara module, libvidara.so), the dispatch and event ids with
// their names and argument types, the result codes, and the dispatch surface
// as an abstract class.
//
// A host reaches the control through its dispatch table by these ids or
// names (control::Control::invoke/getProperty/setProperty); the control class
// implements ViewerCtrlDispatch, whose members are exactly those dispatch
// members, so the two cannot drift apart.
//
// Argument types through the dispatch table: bVideo and Key Bool; VSerNumber
// and Size Long (32-bit); Data an Address (pointer-sized, so the address of
// the bytes travels whole: pass VSLinkCtrl's HeadStreamReady/DataStreamReady
// Data argument straight on); Source and SavedFileName String;
// EnableAudioPlay Bool. Every method returns a Long.
namespace stationhub::devicemodule::viewerctrl {

inline constexpr const char* kClassId = "{7A42F924-9761-402F-9A85-B6D594078BFE}";
inline constexpr const char* kProgramId = "Vidara.ViewerCtrlCtrl.1";
inline constexpr const char* kTypeName = "ViewerCtrl Control";
// _DViewerCtrl and _DViewerCtrlEvents.
inline constexpr const char* kDispatchInterfaceId = "{066B1940-24D9-4591-8960-BB25DD45763E}";
inline constexpr const char* kEventInterfaceId = "{1C60CD4E-3A03-45C8-907B-832C37B775D2}";
// Activate when visible, set client site first, inside-out, cannot link
// inside, recompose on resize.
inline constexpr uint32_t kMiscStatus = 0x20191;

inline constexpr const char* kPropPageClassId = "{EE9329F3-7B93-4C36-8ECE-79054AD6589E}";
inline constexpr const char* kPropPageProgramId = "Vidara.ViewerCtrlPropPage.1";
inline constexpr const char* kPropPageName = "ViewerCtrl Property Page";
inline constexpr const char* kPropPageCaption = "General";
inline constexpr const char* kPropPageText =
    "TODO: Place controls to manipulate properties of ViewerCtrl Control on this dialog.";

// Dispatch ids of _DViewerCtrl.
inline constexpr int32_t kDispSavedFileName = 1;    // String, read/write, default ""
inline constexpr int32_t kDispEnableAudioPlay = 2;  // Bool, read/write, default false
inline constexpr int32_t kDispOpen = 3;             // (Source: String) -> Long
inline constexpr int32_t kDispClose = 4;            // () -> Long
inline constexpr int32_t kDispPutHeader = 5;        // (bVideo, Data, Size) -> Long
inline constexpr int32_t kDispPutData = 6;          // (bVideo, VSerNumber, Key, Data, Size) -> Long
inline constexpr const char* kSavedFileName = "SavedFileName";
inline constexpr const char* kEnableAudioPlay = "EnableAudioPlay";
inline constexpr const char* kOpen = "Open";
inline constexpr const char* kClose = "Close";
inline constexpr const char* kPutHeader = "PutHeader";
inline constexpr const char* kPutData = "PutData";

// _DViewerCtrlEvents: the stock Click and DblClick, no arguments, fired on
// the window thread when the user clicks or double-clicks the control's own
// window (not a picture or playback window covering it).
inline constexpr int32_t kEventClick = -600;
inline constexpr int32_t kEventDblClick = -601;
inline constexpr const char* kClick = "Click";
inline constexpr const char* kDblClick = "DblClick";

// The dispatch members and events typed: names, types and parameters in
// order. The control's tables are made from these.
namespace members {
using enum control::ValueType;
inline constexpr control::TypedProperty<String> SavedFileName{kDispSavedFileName, kSavedFileName};
inline constexpr control::TypedProperty<Bool> EnableAudioPlay{kDispEnableAudioPlay,
                                                              kEnableAudioPlay};
inline constexpr control::TypedMethod<Long, String> Open{kDispOpen, kOpen, {"Source"}};
inline constexpr control::TypedMethod<Long> Close{kDispClose, kClose};
inline constexpr control::TypedMethod<Long, Bool, Address, Long> PutHeader{
    kDispPutHeader, kPutHeader, {"bVideo", "Data", "Size"}};
inline constexpr control::TypedMethod<Long, Bool, Long, Bool, Address, Long> PutData{
    kDispPutData, kPutData, {"bVideo", "VSerNumber", "Key", "Data", "Size"}};
}  // namespace members

namespace events {
inline constexpr control::TypedEvent<> Click{kEventClick, kClick};
inline constexpr control::TypedEvent<> DblClick{kEventDblClick, kDblClick};
}  // namespace events

// The persisted record's property-set version (1.0).
inline constexpr uint32_t kPropertySetVersion = 0x00010000;

// Result codes, 0 success.
//   Open: 1 already open, 2 the file cannot be opened or played (file
//     playback), 3 the recording file cannot be created (live).
//   Close: 1 not open.
//   PutHeader: 1 not open, 2 file playback mode, 3 too short (video 5,
//     audio 9 bytes), 4 display not built (no decoder), 5 recording stream
//     not created, 6 audio format out of range or no sound output.
//   PutData: 1 that side not started (also in file playback mode), 2 write
//     to the recording failed, 3 refused by the decoder or the sound output,
//     4 audio frame longer than 65,536 bytes, 5 no free sound buffer.
inline constexpr int32_t kOk = 0;
inline constexpr int32_t kNotOpen = 1;
inline constexpr int32_t kAlreadyOpen = 1;
inline constexpr int32_t kPlaybackFailed = 2;
inline constexpr int32_t kFilePlaybackMode = 2;

// The dispatch surface. Data is the address of Size bytes in the calling
// process, valid during the call only.
class ViewerCtrlDispatch {
 public:
  virtual std::string GetSavedFileName() = 0;
  virtual void SetSavedFileName(const std::string& name) = 0;
  virtual bool GetEnableAudioPlay() = 0;
  virtual void SetEnableAudioPlay(bool enable) = 0;
  virtual int32_t Open(const std::string& source) = 0;
  virtual int32_t Close() = 0;
  virtual int32_t PutHeader(bool bVideo, uintptr_t data, int32_t size) = 0;
  virtual int32_t PutData(bool bVideo, int32_t vSerNumber, bool key, uintptr_t data,
                          int32_t size) = 0;

 protected:
  ~ViewerCtrlDispatch() = default;
};

// The playback of a file (Open with a file's name) driven as a player is:
// held, moved and its position read, an extension of the control
// (control.extension<PlaybackAccess>()). Every member is called on the
// control's window thread; times are milliseconds from the file's start.
class PlaybackAccess {
 public:
  static constexpr std::string_view kInterfaceId = "stationhub.vidara.PlaybackAccess.1";

  // A file is open for playback.
  virtual bool playbackOpen() const = 0;
  // Everything has been shown and heard; the last picture stays.
  virtual bool playbackEnded() const = 0;
  virtual bool playbackPaused() const = 0;
  // Holds the playback or goes on with it; false when there is nothing to
  // hold (no file, or the end) or nothing held.
  virtual bool setPlaybackPaused(bool paused) = 0;
  // Goes to the key frame at or before `ms` (clamped to the file), paused or
  // playing as before; after the end it plays again from there.
  virtual bool seekPlayback(int64_t ms) = 0;
  virtual int64_t playbackPositionMs() const = 0;
  // 0 when the file does not tell its length.
  virtual int64_t playbackLengthMs() const = 0;

 protected:
  ~PlaybackAccess() = default;
};

}  // namespace stationhub::devicemodule::viewerctrl
