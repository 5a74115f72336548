#include "mp3/BladeEncoder.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <lame/lame.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "mp3/Mp3Frame.h"
#include "platform/FileDescriptor.h"

namespace stationhub::mp3 {

// The LAME functions behind the entry points. The header only declares them:
// the library itself is never linked, its functions are looked up by name.
struct BladeEncoder::LameApi {
  // beInitStream
  decltype(&lame_init) init = nullptr;
  decltype(&lame_set_num_channels) setNumChannels = nullptr;
  decltype(&lame_set_in_samplerate) setInSamplerate = nullptr;
  decltype(&lame_set_out_samplerate) setOutSamplerate = nullptr;
  decltype(&lame_set_mode) setMode = nullptr;
  decltype(&lame_set_brate) setBrate = nullptr;
  decltype(&lame_set_VBR) setVbr = nullptr;
  decltype(&lame_set_copyright) setCopyright = nullptr;
  decltype(&lame_set_original) setOriginal = nullptr;
  decltype(&lame_set_extension) setExtension = nullptr;
  decltype(&lame_set_error_protection) setErrorProtection = nullptr;
  decltype(&lame_set_emphasis) setEmphasis = nullptr;
  decltype(&lame_set_strict_ISO) setStrictIso = nullptr;
  decltype(&lame_set_disable_reservoir) setDisableReservoir = nullptr;
  decltype(&lame_set_bWriteVbrTag) setWriteVbrTag = nullptr;
  decltype(&lame_set_quality) setQuality = nullptr;
  decltype(&lame_init_params) initParams = nullptr;
  decltype(&lame_get_version) getVersion = nullptr;
  decltype(&lame_get_framesize) getFramesize = nullptr;
  // beEncodeChunk
  decltype(&lame_encode_buffer) encodeBuffer = nullptr;
  decltype(&lame_encode_buffer_interleaved) encodeBufferInterleaved = nullptr;
  // beDeinitStream
  decltype(&lame_encode_flush) encodeFlush = nullptr;
  // beCloseStream
  decltype(&lame_close) close = nullptr;
  // beVersion
  decltype(&get_lame_version_numerical) versionNumerical = nullptr;
  decltype(&get_lame_url) url = nullptr;
  // beWriteVBRHeader (and beDeinitStream, which keeps the frame for it)
  decltype(&lame_get_lametag_frame) getLametagFrame = nullptr;
};

namespace {

template <typename F>
bool resolve(void* library, const char* name, F& function, const char*& missing) {
  function = reinterpret_cast<F>(dlsym(library, name));
  if (function == nullptr) missing = name;
  return function != nullptr;
}

lame_t lameOf(void* p) {
  return static_cast<lame_t>(p);
}

// Whether a BladeEnc quality word carries a quality: its high byte must be
// the complement of the low byte.
bool qualityGiven(uint16_t quality) {
  return (quality >> 8) == (~quality & 0xFF);
}

// The parent of the running program's folder, empty when unknown.
std::filesystem::path programParentFolder() {
  std::error_code error;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || !program.is_absolute()) return {};
  return program.parent_path().parent_path();
}

}  // namespace

BeConfig uplinkConfig() {
  BeConfig config;
  std::memset(&config, 0, sizeof(config));
  config.config = kBeConfigLame;
  config.lame.structVersion = kBeConfigStructVersion;
  config.lame.structSize = sizeof(BeConfig);
  config.lame.sampleRate = 44100;
  config.lame.reSampleRate = 0;
  config.lame.mode = kBeModeMono;
  config.lame.bitrate = 128;
  config.lame.preset = kBePresetCbr;
  config.lame.mpegVersion = kBeMpeg1;
  config.lame.original = 1;
  config.lame.writeVbrHeader = 1;
  config.lame.noReservoir = 1;
  return config;
}

BladeEncoder::BladeEncoder(std::string libraryName) {
  const bool bareName = libraryName.find('/') == std::string::npos;
  // A relative name with a folder part would resolve against the current
  // directory, and an empty one would name the program itself: neither is opened.
  if (libraryName.empty() || (!bareName && libraryName.front() != '/')) return;
  bool opened = tryOpen(libraryName);
  if (!opened && bareName) {
    const std::filesystem::path parent = programParentFolder();
    if (!parent.empty()) opened = tryOpen((parent / libraryName).string());
  }
  if (!opened) return;
  if (!resolveFunctions()) {
    // Nothing of a library without LAME's functions is of use.
    dlclose(library_);
    library_ = nullptr;
    loadedFrom_.clear();
    api_.reset();
    loadResult_ = LoadResult::kInterfacesMissing;
    return;
  }
  loadResult_ = LoadResult::kLoaded;
}

BladeEncoder::~BladeEncoder() {
  if (!loaded()) return;
  for (Stream& s : streams_) {
    if (s.lame != nullptr) api_->close(lameOf(s.lame));
  }
  // The library itself stays loaded until the process ends (no dlclose).
}

bool BladeEncoder::tryOpen(const std::string& path) {
  library_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library_ == nullptr) return false;
  loadedFrom_ = path;
  return true;
}

bool BladeEncoder::resolveFunctions() {
  api_ = std::make_unique<LameApi>();
  LameApi& a = *api_;
  void* l = library_;
  const char*& m = missingFunction_;
  return resolve(l, "lame_init", a.init, m) &&
         resolve(l, "lame_set_num_channels", a.setNumChannels, m) &&
         resolve(l, "lame_set_in_samplerate", a.setInSamplerate, m) &&
         resolve(l, "lame_set_out_samplerate", a.setOutSamplerate, m) &&
         resolve(l, "lame_set_mode", a.setMode, m) && resolve(l, "lame_set_brate", a.setBrate, m) &&
         resolve(l, "lame_set_VBR", a.setVbr, m) &&
         resolve(l, "lame_set_copyright", a.setCopyright, m) &&
         resolve(l, "lame_set_original", a.setOriginal, m) &&
         resolve(l, "lame_set_extension", a.setExtension, m) &&
         resolve(l, "lame_set_error_protection", a.setErrorProtection, m) &&
         resolve(l, "lame_set_emphasis", a.setEmphasis, m) &&
         resolve(l, "lame_set_strict_ISO", a.setStrictIso, m) &&
         resolve(l, "lame_set_disable_reservoir", a.setDisableReservoir, m) &&
         resolve(l, "lame_set_bWriteVbrTag", a.setWriteVbrTag, m) &&
         resolve(l, "lame_set_quality", a.setQuality, m) &&
         resolve(l, "lame_init_params", a.initParams, m) &&
         resolve(l, "lame_get_version", a.getVersion, m) &&
         resolve(l, "lame_get_framesize", a.getFramesize, m) &&
         resolve(l, "lame_encode_buffer", a.encodeBuffer, m) &&
         resolve(l, "lame_encode_buffer_interleaved", a.encodeBufferInterleaved, m) &&
         resolve(l, "lame_encode_flush", a.encodeFlush, m) &&
         resolve(l, "lame_close", a.close, m) &&
         resolve(l, "get_lame_version_numerical", a.versionNumerical, m) &&
         resolve(l, "get_lame_url", a.url, m) &&
         resolve(l, "lame_get_lametag_frame", a.getLametagFrame, m);
}

const char* BladeEncoder::loadFailureText() const {
  switch (loadResult_) {
    case LoadResult::kLoaded:
      return nullptr;
    case LoadResult::kLibraryMissing:
      return kTextErrorLoading;
    case LoadResult::kInterfacesMissing:
      return kTextNoInterfaces;
  }
  return nullptr;
}

BladeEncoder::Stream* BladeEncoder::find(HbeStream stream) {
  if (!loaded() || stream == 0 || stream > streams_.size()) return nullptr;
  Stream& s = streams_[stream - 1];
  return s.lame != nullptr ? &s : nullptr;
}

BeErr BladeEncoder::beInitStream(const BeConfig* config, uint32_t* samplesPerChunk,
                                 uint32_t* outputSize, HbeStream* stream) {
  if (config == nullptr || samplesPerChunk == nullptr || outputSize == nullptr ||
      stream == nullptr) {
    return kBeErrInvalidFormatParameters;
  }
  if (!loaded()) return kBeErrNoMoreHandles;
  const BeConfigLame& c = config->lame;
  if (config->config != kBeConfigLame || c.structVersion < kBeConfigStructVersion ||
      c.structSize != sizeof(BeConfig)) {
    return kBeErrInvalidFormat;
  }
  // This layer encodes at a constant bit rate only: the VBR and ABR presets
  // and VBR encoding are refused rather than silently given another rate.
  if (c.mode < kBeModeStereo || c.mode > kBeModeMono || c.enableVbr != 0 ||
      (c.preset != kBePresetNone && c.preset != kBePresetNormal && c.preset != kBePresetCbr) ||
      c.sampleRate > INT_MAX || c.reSampleRate > INT_MAX || c.bitrate > INT_MAX || c.emphasis > 3) {
    return kBeErrInvalidFormatParameters;
  }
  int slot = 0;
  while (slot < kMaxStreams && streams_[slot].lame != nullptr) ++slot;
  if (slot == kMaxStreams) return kBeErrNoMoreHandles;

  const LameApi& a = *api_;
  lame_t lame = a.init();
  if (lame == nullptr) return kBeErrNoMoreHandles;
  const int channels = c.mode == kBeModeMono ? 1 : 2;
  a.setNumChannels(lame, channels);
  a.setInSamplerate(lame, static_cast<int>(c.sampleRate));
  a.setOutSamplerate(lame, static_cast<int>(c.reSampleRate));
  a.setMode(lame, static_cast<MPEG_mode>(c.mode));
  a.setVbr(lame, vbr_off);
  a.setBrate(lame, static_cast<int>(c.bitrate));
  a.setCopyright(lame, c.copyright != 0);
  a.setOriginal(lame, c.original != 0);
  a.setExtension(lame, c.privateBit != 0);
  a.setErrorProtection(lame, c.crc != 0);
  a.setEmphasis(lame, static_cast<int>(c.emphasis));
  a.setStrictIso(lame, c.strictIso != 0);
  a.setDisableReservoir(lame, c.noReservoir != 0);
  a.setWriteVbrTag(lame, c.writeVbrHeader != 0);
  // A quality word without its check byte (0 included) leaves LAME's default.
  if (qualityGiven(c.quality)) a.setQuality(lame, c.quality & 0xFF);
  // The MPEG version follows from the output sample rate; a request that
  // LAME's choice of rate does not meet is refused, not quietly changed.
  const int wantVersion = c.mpegVersion == kBeMpeg1 ? 1 : 0;
  if (a.initParams(lame) < 0 || a.getVersion(lame) != wantVersion) {
    a.close(lame);
    return kBeErrInvalidFormatParameters;
  }
  Stream& s = streams_[slot];
  s.lame = lame;
  s.flushed = false;
  s.channels = channels;
  s.samplesPerChunk = static_cast<uint32_t>(a.getFramesize(lame) * channels);
  // LAME's worst case for one call: 1.25 bytes a sample plus 7200, which
  // also covers the flush.
  s.outputSize = s.samplesPerChunk + s.samplesPerChunk / 4 + 7200;
  *samplesPerChunk = s.samplesPerChunk;
  *outputSize = s.outputSize;
  *stream = static_cast<HbeStream>(slot + 1);
  return kBeErrSuccessful;
}

BeErr BladeEncoder::beEncodeChunk(HbeStream stream, uint32_t samples, const int16_t* input,
                                  uint8_t* output, uint32_t* outputLength) {
  Stream* s = find(stream);
  if (s == nullptr || s->flushed) return kBeErrInvalidHandle;
  // The output buffer is known only by the size beInitStream gave, which
  // holds one chunk: more samples than that are refused, not risked.
  if (input == nullptr || output == nullptr || outputLength == nullptr ||
      samples > s->samplesPerChunk || samples % s->channels != 0) {
    return kBeErrInvalidFormatParameters;
  }
  const int perChannel = static_cast<int>(samples) / s->channels;
  const int size = static_cast<int>(s->outputSize);
  // LAME reads the samples only; its interleaved call merely lacks the const.
  const int n = s->channels == 1
                    ? api_->encodeBuffer(lameOf(s->lame), input, input, perChannel, output, size)
                    : api_->encodeBufferInterleaved(lameOf(s->lame), const_cast<int16_t*>(input),
                                                    perChannel, output, size);
  if (n < 0) {
    *outputLength = 0;
    return n == -1 ? kBeErrBufferTooSmall : kBeErrInvalidFormat;
  }
  *outputLength = static_cast<uint32_t>(n);
  return kBeErrSuccessful;
}

BeErr BladeEncoder::beDeinitStream(HbeStream stream, uint8_t* output, uint32_t* outputLength) {
  Stream* s = find(stream);
  if (s == nullptr || s->flushed) return kBeErrInvalidHandle;
  if (output == nullptr || outputLength == nullptr) return kBeErrInvalidFormatParameters;
  const int n = api_->encodeFlush(lameOf(s->lame), output, static_cast<int>(s->outputSize));
  s->flushed = true;
  if (n < 0) {
    *outputLength = 0;
    return n == -1 ? kBeErrBufferTooSmall : kBeErrInvalidFormat;
  }
  *outputLength = static_cast<uint32_t>(n);
  // Kept for beWriteVBRHeader, which names no stream; 0 when the stream
  // wrote no header.
  const size_t tag = api_->getLametagFrame(lameOf(s->lame), vbrHeader_.data(), vbrHeader_.size());
  vbrHeaderSize_ = tag <= vbrHeader_.size() ? tag : 0;
  return kBeErrSuccessful;
}

BeErr BladeEncoder::beCloseStream(HbeStream stream) {
  Stream* s = find(stream);
  if (s == nullptr) return kBeErrInvalidHandle;
  api_->close(lameOf(s->lame));
  *s = Stream{};
  return kBeErrSuccessful;
}

void BladeEncoder::beVersion(BeVersion* version) const {
  if (version == nullptr) return;
  std::memset(version, 0, sizeof(*version));
  version->dllMajorVersion = 1;
  version->dllMinorVersion = 0;
  if (!loaded()) return;
  lame_version_t v{};
  api_->versionNumerical(&v);
  version->majorVersion = static_cast<uint8_t>(v.major);
  version->minorVersion = static_cast<uint8_t>(v.minor);
  version->alphaLevel = static_cast<uint8_t>(v.alpha);
  version->betaLevel = static_cast<uint8_t>(v.beta);
  if (v.features != nullptr && std::strstr(v.features, "MMX") != nullptr) {
    version->mmxEnabled = 1;
  }
  if (const char* url = api_->url(); url != nullptr) {
    std::strncpy(version->homepage, url, sizeof(version->homepage) - 1);
  }
}

BeErr BladeEncoder::beWriteVBRHeader(const char* path) {
  if (path == nullptr) return kBeErrInvalidFormatParameters;
  if (vbrHeaderSize_ == 0) return kBeErrInvalidHandle;
  const platform::FileDescriptor file(::open(path, O_RDWR | O_CLOEXEC));
  if (file.get() < 0) return kBeErrInvalidFormat;
  // Skip an ID3v2 tag: ten header bytes, a synchsafe size, a footer when flagged.
  off_t offset = 0;
  uint8_t id3[10];
  if (pread(file.get(), id3, sizeof(id3), 0) == sizeof(id3) && std::memcmp(id3, "ID3", 3) == 0) {
    offset = 10 + ((id3[6] & 0x7F) << 21 | (id3[7] & 0x7F) << 14 | (id3[8] & 0x7F) << 7 |
                   (id3[9] & 0x7F));
    if ((id3[5] & 0x10) != 0) offset += 10;
  }
  uint8_t header[4];
  if (pread(file.get(), header, sizeof(header), offset) != sizeof(header) ||
      layer3FrameLength(header) != vbrHeaderSize_) {
    return kBeErrInvalidFormat;
  }
  const ssize_t written = pwrite(file.get(), vbrHeader_.data(), vbrHeaderSize_, offset);
  return written == static_cast<ssize_t>(vbrHeaderSize_) ? kBeErrSuccessful : kBeErrInvalidFormat;
}

}  // namespace stationhub::mp3
