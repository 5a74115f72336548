#pragma once

#include <cstdint>
#include <string_view>

#include "platform/control/interface/Interface.h"

// Reelkeep's interface as its hosts see it: the identities under which the
// module lists the control and its property page, the dispatch ids and member
// names, and the control's miscellaneous status; then the recorder access a
// host program reaches beside the dispatch interface. Free of Qt, so that
// hosts and test fakes can include it without the control.
namespace stationhub::recorder::reelkeep {

// Type library REELKEEPLib, version 1.0.
inline constexpr const char* kModuleName = "reelkeep";
inline constexpr const char* kTypeLibraryId = "{A15EEC05-0301-4908-A860-6B4D85B546CB}";
inline constexpr uint16_t kTypeLibraryMajor = 1;
inline constexpr uint16_t kTypeLibraryMinor = 0;

// The control class.
inline constexpr const char* kClassId = "{B289CD4A-CD43-45ED-8322-37718BCC8778}";
inline constexpr const char* kProgramId = "REELKEEP.ReelkeepCtrl.1";
inline constexpr const char* kTypeName = "Reelkeep Control";
inline constexpr const char* kDispatchInterfaceId = "{EA1C0902-AF4C-497F-957D-72A025661C4E}";
// The event interface has no events.
inline constexpr const char* kEventInterfaceId = "{77F4C5C7-7E96-4EDE-B4EB-7731F36054C2}";
// Activate when visible, set client site first, inside-out, can't link
// inside, recompose on resize.
inline constexpr uint32_t kMiscStatus = 0x20191;

// Dispatch ids and member names.
inline constexpr int32_t kDispStationID = 1;
inline constexpr int32_t kDispChannelID = 2;
inline constexpr int32_t kDispStationhubIP = 3;
inline constexpr int32_t kDispFileName = 4;
inline constexpr int32_t kDispStart = 5;
inline constexpr int32_t kDispStop = 6;
inline constexpr const char* kStationID = "StationID";
inline constexpr const char* kChannelID = "ChannelID";
inline constexpr const char* kStationhubIP = "StationhubIP";
inline constexpr const char* kFileName = "FileName";
inline constexpr const char* kStart = "Start";
inline constexpr const char* kStop = "Stop";

// The dispatch members typed: names, types and parameters in order. The
// control's dispatch table is made from these. No events.
namespace members {
using enum control::ValueType;
inline constexpr control::TypedProperty<Short> StationID{kDispStationID, kStationID};
inline constexpr control::TypedProperty<Short> ChannelID{kDispChannelID, kChannelID};
inline constexpr control::TypedProperty<String> StationhubIP{kDispStationhubIP, kStationhubIP};
inline constexpr control::TypedProperty<String> FileName{kDispFileName, kFileName};
inline constexpr control::TypedMethod<Empty> Start{kDispStart, kStart};
inline constexpr control::TypedMethod<Empty> Stop{kDispStop, kStop};
}  // namespace members

// The property page class.
inline constexpr const char* kPropPageClassId = "{66034CF0-ECC6-43B2-BDC0-C94D40BD3525}";
inline constexpr const char* kPropPageProgramId = "REELKEEP.ReelkeepPropPage.1";
inline constexpr const char* kPropPageName = "Reelkeep Property Page";
inline constexpr const char* kPropPageCaption = "General";

// ---------------------------------------------------------------------------
// Recorder access: what a program that records with the control needs beyond
// its dispatch interface (the relay's port, whether the file was created, the
// run's counts, and moving to the next file between two frames): an extension
// of the control, control.extension<RecorderAccess>(), which the host calls
// through its virtual functions, across the module boundary without any symbol
// of the module. Every member is called on the control's window thread.

// What one run (Start to Stop) received.
struct RecordingCounters {
  uint64_t videoFrames = 0;  // video frames handed to the recording
  uint64_t audioBlocks = 0;  // whole 508-byte audio blocks handed to it
  uint64_t framesLost = 0;   // video frames missing by their frame numbers (modulo 256)
};

// Sees every frame just before the recorder writes it.
class RecordingObserver {
 public:
  virtual void beforeFrame(bool video, bool key) = 0;

 protected:
  ~RecordingObserver() = default;
};

class RecorderAccess {
 public:
  static constexpr std::string_view kInterfaceId = "stationhub.reelkeep.RecorderAccess.1";

  // False when the control's socket could not be created ("Failed to Create
  // Socket!!" has been shown); such a control does nothing at Start.
  virtual bool socketCreated() const = 0;
  // The relay's request port (25500 unless moved).
  virtual void setRelayPort(uint16_t port) = 0;
  // Whether the recorder writes a file now. After Start with a FileName, false
  // means the file could not be created (the control itself says nothing).
  virtual bool recording() const = 0;
  // While running: ends the current file complete and goes on in `name` at
  // once, with the streams of the formats known, so that the next frame is the
  // new file's first (the same name starts the file anew; empty ends
  // recording). Returns whether the new file is being written.
  virtual bool switchFile(const char* name) = 0;
  virtual RecordingCounters counters() const = 0;
  // Null for none; the observer outlives the runs it watches.
  virtual void setObserver(RecordingObserver* observer) = 0;

 protected:
  ~RecorderAccess() = default;
};

// ---------------------------------------------------------------------------
// Recording writes: what of one run (Start to Stop) reached its files and
// what did not (a full disk), for a program that must say so; an extension
// of its own, control.extension<RecordingWrites>(), beside the recorder
// access, so that hosts of that one are served as before. Every member is
// called on the control's window thread.

struct WriteCounters {
  uint64_t videoFramesWritten = 0;
  uint64_t audioBlocksWritten = 0;
  // Received for a file but not in it: the write failed, or there was no
  // file because it could not be created. Frames before a file's first key
  // frame are skipped on purpose and in neither count.
  uint64_t videoFramesNotWritten = 0;
  uint64_t audioBlocksNotWritten = 0;
};

// Hears the first write to each file that failed, at once.
class WriteFailureObserver {
 public:
  // `error` is the write's errno (ENOSPC, EFBIG, EIO, ...).
  virtual void writeFailed(const char* file, int error) = 0;

 protected:
  ~WriteFailureObserver() = default;
};

class RecordingWrites {
 public:
  static constexpr std::string_view kInterfaceId = "stationhub.reelkeep.RecordingWrites.1";

  virtual WriteCounters writeCounters() const = 0;
  // The error of the current file's first failed write, or why the last file
  // tried could not be created; 0 for none.
  virtual int writeError() const = 0;
  // Null for none; the observer outlives the runs it watches.
  virtual void setWriteFailureObserver(WriteFailureObserver* observer) = 0;

 protected:
  ~RecordingWrites() = default;
};

}  // namespace stationhub::recorder::reelkeep
