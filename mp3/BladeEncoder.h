#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace stationhub::mp3 {

// Result codes of the BladeEnc-style entry points.
using BeErr = uint32_t;
inline constexpr BeErr kBeErrSuccessful = 0;
inline constexpr BeErr kBeErrInvalidFormat = 1;
inline constexpr BeErr kBeErrInvalidFormatParameters = 2;
inline constexpr BeErr kBeErrNoMoreHandles = 3;
inline constexpr BeErr kBeErrInvalidHandle = 4;
inline constexpr BeErr kBeErrBufferTooSmall = 5;

// An encoder stream handle: a pointer-sized integer, never 0 for an open stream.
using HbeStream = std::uintptr_t;

// Configuration types and the values the LAME form of the configuration takes.
inline constexpr uint32_t kBeConfigLame = 256;
inline constexpr uint32_t kBeConfigStructVersion = 1;
inline constexpr int32_t kBeModeStereo = 0;
inline constexpr int32_t kBeModeJointStereo = 1;
inline constexpr int32_t kBeModeDualChannel = 2;
inline constexpr int32_t kBeModeMono = 3;
inline constexpr int32_t kBePresetNone = -1;
inline constexpr int32_t kBePresetNormal = 0;
inline constexpr int32_t kBePresetCbr = 12;
inline constexpr uint32_t kBeMpeg2 = 0;
inline constexpr uint32_t kBeMpeg1 = 1;

#pragma pack(push, 1)
// The BladeEnc configuration structure in its LAME form, byte for byte
// (331 bytes, no padding), so that callers fill it as they would for the
// classic encoder library.
struct BeConfigLame {
  uint32_t structVersion;
  uint32_t structSize;
  uint32_t sampleRate;
  uint32_t reSampleRate;  // 0: the encoder decides
  int32_t mode;           // kBeMode...
  uint32_t bitrate;       // kbit/s
  uint32_t maxBitrate;
  int32_t preset;  // kBePreset...
  uint32_t mpegVersion;
  uint32_t psyModel;
  uint32_t emphasis;
  int32_t privateBit;
  int32_t crc;
  int32_t copyright;
  int32_t original;
  int32_t writeVbrHeader;
  int32_t enableVbr;
  int32_t vbrQuality;
  uint32_t vbrAbrBps;
  int32_t vbrMethod;
  int32_t noReservoir;
  int32_t strictIso;
  // Taken only when the high byte is the complement of the low byte; else
  // LAME's default quality.
  uint16_t quality;
  uint8_t reserved[237];
};

struct BeConfig {
  uint32_t config;  // kBeConfigLame
  BeConfigLame lame;
};

struct BeVersion {
  uint8_t dllMajorVersion;  // this layer's interface version
  uint8_t dllMinorVersion;
  uint8_t majorVersion;  // the LAME library's version
  uint8_t minorVersion;
  uint8_t day;  // release date: LAME does not report one, so 0
  uint8_t month;
  uint16_t year;
  char homepage[257];
  uint8_t alphaLevel;
  uint8_t betaLevel;
  uint8_t mmxEnabled;
  uint8_t reserved[125];
};
#pragma pack(pop)

static_assert(sizeof(BeConfig) == 331);

// The uplink's fixed encoding, what the video server's audio output takes:
// mono 16-bit input at 44,100 Hz, 128 kbit/s constant, MPEG-1, original bit,
// VBR header requested, no bit reservoir; everything else 0. With it every
// 1152-sample chunk after the first comes out as one 417- or 418-byte frame.
BeConfig uplinkConfig();

// Message texts for the encoder's failures, word for word as users see them.
inline constexpr char kTextErrorLoading[] = "Error loading libmp3lame.so.0";
inline constexpr char kTextNoInterfaces[] = "Unable to get LAME interfaces";
inline constexpr char kTextOpenStreamFailed[] = "Error opening encoding stream. ";
inline constexpr char kTextOutOfMemory[] = "Out of memory";

// The LAME encoder library reached at run time (dlopen) behind BladeEnc-style
// entry points. Construction loads the library and looks up every LAME
// function the entry points use; loadResult() tells which step failed so the
// owner can show its message text.
//
// Where the library is looked for, in this order:
//  1. the name as the dynamic loader finds it (LD_LIBRARY_PATH, the run
//     paths, the loader cache, the system folders);
//  2. the same file name in the parent of the running program's folder
//     (<program folder>/../libmp3lame.so.0), the program found through
//     /proc/self/exe.
// The second place stands in for the classic "..\lame_enc.dll", which
// resolved against the current directory. A library planted in whatever
// folder the program happens to be started from would then run inside it,
// so no place is ever taken relative to the current directory: a name with a
// folder part must be absolute, and a relative one is refused unopened.
//
// A loaded LAME stays loaded until the process ends (a library without its
// functions is closed at once); streams still open at destruction are
// closed. The classic library's optional beWriteInfoTag is not offered:
// nothing here uses it. Not thread-safe: the owner calls from one thread
// (its window thread), as it does everything else.
class BladeEncoder {
 public:
  static constexpr char kLibraryName[] = "libmp3lame.so.0";
  // Streams one encoder object can hold open at once.
  static constexpr int kMaxStreams = 8;
  // Largest frame of any rate LAME writes, for the stored VBR header frame.
  static constexpr size_t kMaxFrameBytes = 2880;

  enum class LoadResult {
    kLoaded,
    kLibraryMissing,     // "Error loading libmp3lame.so.0"
    kInterfacesMissing,  // "Unable to get LAME interfaces"
  };

  // `libraryName` is the production name by default; tests give another bare
  // name (looked for the same two ways) or an absolute path (only that file).
  explicit BladeEncoder(std::string libraryName = kLibraryName);
  ~BladeEncoder();
  BladeEncoder(const BladeEncoder&) = delete;
  BladeEncoder& operator=(const BladeEncoder&) = delete;

  LoadResult loadResult() const { return loadResult_; }
  bool loaded() const { return loadResult_ == LoadResult::kLoaded; }
  // The message text of a failed load, null when loaded.
  const char* loadFailureText() const;
  // The first LAME function that was not found (kInterfacesMissing), else null.
  const char* missingFunction() const { return missingFunction_; }
  // The name or path that loaded, empty when none did.
  const std::string& loadedFrom() const { return loadedFrom_; }

  // Opens a stream. Gives the samples one chunk holds (all channels counted;
  // 1152 for the uplink's mono MPEG-1) and the output buffer size every
  // encode and flush needs (1.25 x samples + 7200 bytes: 8640 for 1152).
  BeErr beInitStream(const BeConfig* config, uint32_t* samplesPerChunk, uint32_t* outputSize,
                     HbeStream* stream);
  // Encodes up to samplesPerChunk 16-bit samples (interleaved when stereo)
  // into `output`, which holds outputSize bytes; the bytes written go to
  // *outputLength (0 while LAME fills its look-ahead).
  BeErr beEncodeChunk(HbeStream stream, uint32_t samples, const int16_t* input, uint8_t* output,
                      uint32_t* outputLength);
  // Flushes the last frames into `output` (outputSize bytes). The stream
  // takes no more samples afterwards; it still needs beCloseStream.
  BeErr beDeinitStream(HbeStream stream, uint8_t* output, uint32_t* outputLength);
  BeErr beCloseStream(HbeStream stream);
  void beVersion(BeVersion* version) const;
  // Rewrites the first frame of the MP3 file at `path` (after an ID3v2 tag,
  // if any) with the VBR header frame of the stream flushed last, which is
  // kept after beCloseStream. The file's first frame must be the placeholder
  // that stream wrote: a frame of the same length.
  BeErr beWriteVBRHeader(const char* path);

 private:
  struct LameApi;
  struct Stream {
    void* lame = nullptr;  // lame_t
    bool flushed = false;
    int channels = 1;
    uint32_t samplesPerChunk = 0;
    uint32_t outputSize = 0;
  };

  bool tryOpen(const std::string& path);
  bool resolveFunctions();
  Stream* find(HbeStream stream);

  void* library_ = nullptr;
  std::unique_ptr<LameApi> api_;  // the LAME functions, filled by a successful load
  LoadResult loadResult_ = LoadResult::kLibraryMissing;
  const char* missingFunction_ = nullptr;
  std::string loadedFrom_;
  std::array<Stream, kMaxStreams> streams_{};
  std::array<uint8_t, kMaxFrameBytes> vbrHeader_{};
  size_t vbrHeaderSize_ = 0;
};

}  // namespace stationhub::mp3
