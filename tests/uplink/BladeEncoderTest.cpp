#include "mp3/BladeEncoder.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/TestSound.h"

namespace stationhub::mp3 {
namespace {

namespace fs = std::filesystem;
using uplink::testing::decodeWithFfmpeg;
using uplink::testing::readBytes;
using uplink::testing::TempDir;
using uplink::testing::writeBytes;

constexpr uint32_t kChunk = 1152;

// The four header bytes of a 128 kbit/s, 44.1 kHz mono MPEG-1 Layer III
// frame without CRC and with the original bit; byte 2 bit 1 is the padding.
constexpr uint8_t kHeader[4] = {0xFF, 0xFB, 0x90, 0xC4};

// Whether `n` bytes at `p` are exactly one uplink frame: the header above,
// 417 bytes or 418 when the padding bit is set, and all its own main data.
::testing::AssertionResult isUplinkFrame(const uint8_t* p, size_t n) {
  if (n < 6) return ::testing::AssertionFailure() << n << " bytes";
  const bool padded = (p[2] & 0x02) != 0;
  if (p[0] != kHeader[0] || p[1] != kHeader[1] || (p[2] & ~0x02) != kHeader[2] ||
      p[3] != kHeader[3]) {
    char text[64];
    std::snprintf(text, sizeof(text), "header %02X %02X %02X %02X", p[0], p[1], p[2], p[3]);
    return ::testing::AssertionFailure() << text;
  }
  if (n != (padded ? 418u : 417u)) {
    return ::testing::AssertionFailure() << n << " bytes, padding " << padded;
  }
  // Self-contained: the side information's first 9 bits, main_data_begin,
  // point back into no earlier frame (no bit reservoir).
  if (const int back = p[4] << 1 | p[5] >> 7; back != 0) {
    return ::testing::AssertionFailure() << "main data begins " << back << " bytes back";
  }
  return ::testing::AssertionSuccess();
}

// Walks `bytes` frame by frame; succeeds when they are whole uplink frames
// and nothing else, and counts them.
::testing::AssertionResult wholeUplinkFrames(const std::vector<uint8_t>& bytes, size_t* count) {
  size_t at = 0;
  *count = 0;
  while (at < bytes.size()) {
    if (bytes.size() - at < 6) return ::testing::AssertionFailure() << "tail at " << at;
    const size_t length = (bytes[at + 2] & 0x02) != 0 ? 418 : 417;
    const auto frame = isUplinkFrame(&bytes[at], std::min(length, bytes.size() - at));
    if (!frame)
      return ::testing::AssertionFailure() << "frame " << *count << ": " << frame.message();
    at += length;
    ++*count;
  }
  return ::testing::AssertionSuccess();
}

// One stream's run: chunks of 1152 samples in, what each call gave out.
struct Encoded {
  BeErr init = ~0u;
  uint32_t samplesPerChunk = 0;
  uint32_t outputSize = 0;
  std::vector<BeErr> chunkResults;
  std::vector<std::vector<uint8_t>> chunks;
  BeErr deinit = ~0u;
  std::vector<uint8_t> flushed;
  BeErr close = ~0u;
  size_t samplesFed = 0;

  std::vector<uint8_t> stream() const {
    std::vector<uint8_t> all;
    for (const auto& c : chunks) all.insert(all.end(), c.begin(), c.end());
    all.insert(all.end(), flushed.begin(), flushed.end());
    return all;
  }
};

// Encodes whole chunks of `samples` (a short tail is left out, as the
// capture hands over only full buffers), flushes and closes.
Encoded encode(BladeEncoder& encoder, const std::vector<int16_t>& samples) {
  Encoded e;
  const BeConfig config = uplinkConfig();
  HbeStream stream = 0;
  e.init = encoder.beInitStream(&config, &e.samplesPerChunk, &e.outputSize, &stream);
  if (e.init != kBeErrSuccessful) return e;
  std::vector<uint8_t> output(e.outputSize);
  for (size_t at = 0; at + e.samplesPerChunk <= samples.size(); at += e.samplesPerChunk) {
    uint32_t length = 0;
    e.chunkResults.push_back(
        encoder.beEncodeChunk(stream, e.samplesPerChunk, &samples[at], output.data(), &length));
    e.chunks.emplace_back(output.begin(), output.begin() + length);
    e.samplesFed += e.samplesPerChunk;
  }
  uint32_t length = 0;
  e.deinit = encoder.beDeinitStream(stream, output.data(), &length);
  e.flushed.assign(output.begin(), output.begin() + length);
  e.close = encoder.beCloseStream(stream);
  return e;
}

fs::path programFolder() {
  return fs::read_symlink("/proc/self/exe").parent_path();
}

// --- Loading ----------------------------------------------------------------

TEST(BladeEncoderLoad, LoadsLibmp3lameByItsLoaderName) {
  BladeEncoder encoder;
  EXPECT_EQ(encoder.loadResult(), BladeEncoder::LoadResult::kLoaded);
  EXPECT_EQ(encoder.loadedFrom(), "libmp3lame.so.0");
  EXPECT_EQ(encoder.missingFunction(), nullptr);
  EXPECT_EQ(encoder.loadFailureText(), nullptr);
}

TEST(BladeEncoderLoad, FailuresNameTheStepAndItsMessage) {
  struct Case {
    std::string library;
    BladeEncoder::LoadResult result;
    const char* missing;
    const char* text;
  };
  const Case cases[] = {
      // Neither through the loader nor beside the program's folder.
      {"libstationhub-no-such-lame.so.0", BladeEncoder::LoadResult::kLibraryMissing, nullptr,
       "Error loading libmp3lame.so.0"},
      {"/nonexistent/libmp3lame.so.0", BladeEncoder::LoadResult::kLibraryMissing, nullptr,
       "Error loading libmp3lame.so.0"},
      {"", BladeEncoder::LoadResult::kLibraryMissing, nullptr, "Error loading libmp3lame.so.0"},
      // A library that is no LAME at all.
      {"libm.so.6", BladeEncoder::LoadResult::kInterfacesMissing, "lame_init",
       "Unable to get LAME interfaces"},
      // Everything but the function behind beWriteVBRHeader, which is never
      // called yet must be there.
      {LAME_STUB_PATH, BladeEncoder::LoadResult::kInterfacesMissing, "lame_get_lametag_frame",
       "Unable to get LAME interfaces"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.library);
    BladeEncoder encoder(c.library);
    EXPECT_EQ(encoder.loadResult(), c.result);
    EXPECT_FALSE(encoder.loaded());
    if (c.missing == nullptr) {
      EXPECT_EQ(encoder.missingFunction(), nullptr);
    } else {
      ASSERT_NE(encoder.missingFunction(), nullptr);
      EXPECT_STREQ(encoder.missingFunction(), c.missing);
    }
    EXPECT_STREQ(encoder.loadFailureText(), c.text);
    EXPECT_TRUE(encoder.loadedFrom().empty());
  }
}

TEST(BladeEncoderLoad, FallsBackToTheParentOfTheProgramsFolder) {
  // The build puts a link to the real library under this name in the parent
  // of the test program's folder; the loader's own search cannot find it.
  const std::string name = LAME_PROBE_NAME;
  void* direct = dlopen(name.c_str(), RTLD_LAZY);
  if (direct != nullptr) dlclose(direct);
  ASSERT_EQ(direct, nullptr);
  BladeEncoder encoder(name);
  ASSERT_TRUE(encoder.loaded()) << encoder.loadFailureText();
  EXPECT_EQ(fs::path(encoder.loadedFrom()), programFolder().parent_path() / name);
}

TEST(BladeEncoderLoad, NeverLoadsFromTheCurrentDirectory) {
  TempDir dir("uplink-cwd");
  ASSERT_FALSE(dir.path().empty());
  // A working library planted in the current directory under both names.
  fs::create_symlink(LAME_REAL_PATH, dir.path() / "libmp3lame.so.0");
  fs::create_symlink(LAME_REAL_PATH, dir.path() / "libstationhub-cwd-lame.so.0");
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  BladeEncoder relative("./libmp3lame.so.0");
  BladeEncoder parentRelative("../" + dir.path().filename().string() + "/libmp3lame.so.0");
  BladeEncoder bare("libstationhub-cwd-lame.so.0");
  fs::current_path(before);
  EXPECT_EQ(relative.loadResult(), BladeEncoder::LoadResult::kLibraryMissing);
  EXPECT_EQ(parentRelative.loadResult(), BladeEncoder::LoadResult::kLibraryMissing);
  EXPECT_EQ(bare.loadResult(), BladeEncoder::LoadResult::kLibraryMissing);
}

TEST(BladeEncoderLoad, VersionIsTheLameCommandsVersion) {
  BladeEncoder encoder;
  ASSERT_TRUE(encoder.loaded());
  BeVersion version;
  encoder.beVersion(&version);
  EXPECT_EQ(version.dllMajorVersion, 1);
  EXPECT_EQ(version.dllMinorVersion, 0);
  EXPECT_EQ(std::string(version.homepage).rfind("http", 0), 0u) << version.homepage;
  // The lame command of the same package says "... version 3.100 ...".
  FILE* p = popen("lame --version 2>/dev/null", "r");
  ASSERT_NE(p, nullptr);
  char line[256] = {};
  const bool read = std::fgets(line, sizeof(line), p) != nullptr;
  pclose(p);
  ASSERT_TRUE(read) << "lame is not installed";
  const char* at = std::strstr(line, "version ");
  ASSERT_NE(at, nullptr) << line;
  int major = 0, minor = 0;
  ASSERT_EQ(std::sscanf(at, "version %d.%d", &major, &minor), 2) << line;
  EXPECT_EQ(version.majorVersion, major);
  EXPECT_EQ(version.minorVersion, minor);
}

TEST(BladeEncoderLoad, UnloadedEncoderOpensNoStream) {
  BladeEncoder encoder("libstationhub-no-such-lame.so.0");
  const BeConfig config = uplinkConfig();
  uint32_t samples = 7, size = 7;
  HbeStream stream = 7;
  EXPECT_EQ(encoder.beInitStream(&config, &samples, &size, &stream), kBeErrNoMoreHandles);
  int16_t in[kChunk] = {};
  uint8_t out[16];
  uint32_t length = 0;
  EXPECT_EQ(encoder.beEncodeChunk(1, kChunk, in, out, &length), kBeErrInvalidHandle);
  EXPECT_EQ(encoder.beDeinitStream(1, out, &length), kBeErrInvalidHandle);
  EXPECT_EQ(encoder.beCloseStream(1), kBeErrInvalidHandle);
  BeVersion version;
  encoder.beVersion(&version);
  EXPECT_EQ(version.dllMajorVersion, 1);
  EXPECT_EQ(version.majorVersion, 0);
}

// --- Streams ----------------------------------------------------------------

TEST(BladeEncoderStream, UplinkConfigGivesOneFrameChunksAndRoomForAFlush) {
  BladeEncoder encoder;
  ASSERT_TRUE(encoder.loaded());
  const BeConfig config = uplinkConfig();
  EXPECT_EQ(config.lame.structSize, 331u);
  uint32_t samples = 0, size = 0;
  HbeStream stream = 0;
  ASSERT_EQ(encoder.beInitStream(&config, &samples, &size, &stream), kBeErrSuccessful);
  EXPECT_EQ(samples, kChunk);
  EXPECT_EQ(size, 1152u * 5 / 4 + 7200);  // LAME's worst case for a call and for the flush
  EXPECT_NE(stream, 0u);
  EXPECT_EQ(encoder.beCloseStream(stream), kBeErrSuccessful);
}

TEST(BladeEncoderStream, ResultCodes) {
  BladeEncoder encoder;
  ASSERT_TRUE(encoder.loaded());
  uint32_t samples = 0, size = 0;
  HbeStream stream = 0;

  struct ConfigCase {
    const char* what;
    void (*change)(BeConfig&);
    BeErr result;
  };
  const ConfigCase configs[] = {
      {"plain MP3 form", [](BeConfig& c) { c.config = 0; }, kBeErrInvalidFormat},
      {"structure size", [](BeConfig& c) { c.lame.structSize = 330; }, kBeErrInvalidFormat},
      {"structure version", [](BeConfig& c) { c.lame.structVersion = 0; }, kBeErrInvalidFormat},
      {"mode", [](BeConfig& c) { c.lame.mode = 4; }, kBeErrInvalidFormatParameters},
      {"VBR", [](BeConfig& c) { c.lame.enableVbr = 1; }, kBeErrInvalidFormatParameters},
      {"ABR preset", [](BeConfig& c) { c.lame.preset = 11; }, kBeErrInvalidFormatParameters},
      {"MPEG-2 at 44.1 kHz", [](BeConfig& c) { c.lame.mpegVersion = kBeMpeg2; },
       kBeErrInvalidFormatParameters},
  };
  for (const ConfigCase& c : configs) {
    SCOPED_TRACE(c.what);
    BeConfig config = uplinkConfig();
    c.change(config);
    EXPECT_EQ(encoder.beInitStream(&config, &samples, &size, &stream), c.result);
  }
  const BeConfig config = uplinkConfig();
  EXPECT_EQ(encoder.beInitStream(nullptr, &samples, &size, &stream), kBeErrInvalidFormatParameters);

  ASSERT_EQ(encoder.beInitStream(&config, &samples, &size, &stream), kBeErrSuccessful);
  std::vector<int16_t> in(2 * kChunk);
  std::vector<uint8_t> out(size);
  uint32_t length = 0;
  EXPECT_EQ(encoder.beEncodeChunk(0, kChunk, in.data(), out.data(), &length), kBeErrInvalidHandle);
  EXPECT_EQ(encoder.beEncodeChunk(stream + 1, kChunk, in.data(), out.data(), &length),
            kBeErrInvalidHandle);
  EXPECT_EQ(encoder.beEncodeChunk(~HbeStream{0}, kChunk, in.data(), out.data(), &length),
            kBeErrInvalidHandle);
  // More than a chunk could overrun the output buffer the caller sized.
  EXPECT_EQ(encoder.beEncodeChunk(stream, kChunk + 1, in.data(), out.data(), &length),
            kBeErrInvalidFormatParameters);
  EXPECT_EQ(encoder.beEncodeChunk(stream, kChunk, nullptr, out.data(), &length),
            kBeErrInvalidFormatParameters);
  EXPECT_EQ(encoder.beEncodeChunk(stream, kChunk, in.data(), out.data(), &length),
            kBeErrSuccessful);
  EXPECT_EQ(encoder.beDeinitStream(stream, out.data(), &length), kBeErrSuccessful);
  // A flushed stream takes nothing more but can still be closed, once.
  EXPECT_EQ(encoder.beEncodeChunk(stream, kChunk, in.data(), out.data(), &length),
            kBeErrInvalidHandle);
  EXPECT_EQ(encoder.beDeinitStream(stream, out.data(), &length), kBeErrInvalidHandle);
  EXPECT_EQ(encoder.beCloseStream(stream), kBeErrSuccessful);
  EXPECT_EQ(encoder.beCloseStream(stream), kBeErrInvalidHandle);
}

TEST(BladeEncoderStream, NinthOpenStreamGetsNoHandleUntilOneCloses) {
  BladeEncoder encoder;
  ASSERT_TRUE(encoder.loaded());
  const BeConfig config = uplinkConfig();
  uint32_t samples = 0, size = 0;
  std::vector<HbeStream> streams(BladeEncoder::kMaxStreams);
  for (HbeStream& s : streams) {
    ASSERT_EQ(encoder.beInitStream(&config, &samples, &size, &s), kBeErrSuccessful);
  }
  HbeStream extra = 0;
  EXPECT_EQ(encoder.beInitStream(&config, &samples, &size, &extra), kBeErrNoMoreHandles);
  EXPECT_EQ(encoder.beCloseStream(streams[3]), kBeErrSuccessful);
  EXPECT_EQ(encoder.beInitStream(&config, &samples, &size, &extra), kBeErrSuccessful);
  // The rest are left open: the destructor closes them.
}

// --- Encoding real sound ----------------------------------------------------

struct Sound {
  const char* name;
  std::vector<int16_t> (*make)(const fs::path& dir);
};

class BladeEncoderSound : public ::testing::TestWithParam<Sound> {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    ASSERT_TRUE(encoder_.loaded());
    source_ = GetParam().make(dir_.path());
    ASSERT_GE(source_.size(), 40 * kChunk) << "no test sound (espeak-ng, sox)";
    encoded_ = encode(encoder_, source_);
    ASSERT_EQ(encoded_.init, kBeErrSuccessful);
  }

  TempDir dir_{"uplink-sound"};
  BladeEncoder encoder_;
  std::vector<int16_t> source_;
  Encoded encoded_;
};

TEST_P(BladeEncoderSound, EveryChunkAfterTheFirstIsOne417Or418ByteFrame) {
  ASSERT_EQ(encoded_.chunks.size(), source_.size() / kChunk);
  for (BeErr r : encoded_.chunkResults) ASSERT_EQ(r, kBeErrSuccessful);
  int padded = 0;
  for (size_t i = 1; i < encoded_.chunks.size(); ++i) {
    const auto& c = encoded_.chunks[i];
    ASSERT_TRUE(isUplinkFrame(c.data(), c.size())) << "chunk " << i;
    padded += c.size() == 418;
  }
  // 128 kbit/s at 44.1 kHz is 417.96 bytes a frame: nearly every frame is padded.
  const int frames = static_cast<int>(encoded_.chunks.size()) - 1;
  EXPECT_GT(padded, frames * 9 / 10);
  EXPECT_LT(padded, frames);
  // The flush ends the stream in whole frames.
  EXPECT_EQ(encoded_.deinit, kBeErrSuccessful);
  EXPECT_EQ(encoded_.close, kBeErrSuccessful);
  size_t flushedFrames = 0;
  EXPECT_TRUE(wholeUplinkFrames(encoded_.flushed, &flushedFrames));
  EXPECT_GE(flushedFrames, 1u);
}

TEST_P(BladeEncoderSound, FirstChunkHoldsAtMostTheVbrHeaderPlaceholder) {
  // LAME's look-ahead holds the first chunk back; the only bytes it may give
  // are the placeholder frame for the VBR header, itself one uplink frame.
  const auto& first = encoded_.chunks.front();
  if (!first.empty()) {
    EXPECT_TRUE(isUplinkFrame(first.data(), first.size()));
  }
}

TEST_P(BladeEncoderSound, FfmpegDecodesTheStreamBackToTheSource) {
  const std::vector<uint8_t> stream = encoded_.stream();
  const fs::path mp3 = dir_.path() / "stream.mp3";
  ASSERT_TRUE(writeBytes(mp3, stream.data(), stream.size()));
  const std::vector<int16_t> decoded = decodeWithFfmpeg(mp3, dir_.path());
  ASSERT_GE(decoded.size(), encoded_.samplesFed);
  const uplink::testing::Alignment a = uplink::testing::align(source_, decoded, 4 * kChunk);
  EXPECT_GT(a.correlation, 0.9) << "lag " << a.lag;
}

TEST_P(BladeEncoderSound, WriteVBRHeaderMakesTheFileDecodeToTheSamplesFed) {
  const std::vector<uint8_t> stream = encoded_.stream();
  const fs::path mp3 = dir_.path() / "tagged.mp3";
  ASSERT_TRUE(writeBytes(mp3, stream.data(), stream.size()));
  ASSERT_EQ(encoder_.beWriteVBRHeader(mp3.c_str()), kBeErrSuccessful);
  const std::vector<uint8_t> file = readBytes(mp3);
  ASSERT_EQ(file.size(), stream.size());
  // An MPEG-1 mono frame carries its tag after 4 header and 17 side-information bytes.
  EXPECT_EQ(std::string(file.begin() + 21, file.begin() + 25), "Info");
  // With the header's delay and padding, a decoder gives back exactly the samples fed.
  EXPECT_EQ(decodeWithFfmpeg(mp3, dir_.path()).size(), encoded_.samplesFed);

  // A file that does not start with the placeholder frame is left alone.
  const fs::path text = dir_.path() / "text.mp3";
  const std::string words(600, 'x');
  ASSERT_TRUE(writeBytes(text, reinterpret_cast<const uint8_t*>(words.data()), words.size()));
  EXPECT_EQ(encoder_.beWriteVBRHeader(text.c_str()), kBeErrInvalidFormat);
  EXPECT_EQ(readBytes(text).size(), words.size());
  EXPECT_EQ(encoder_.beWriteVBRHeader((dir_.path() / "absent.mp3").c_str()), kBeErrInvalidFormat);
  // An encoder that has flushed no stream has no header to write.
  BladeEncoder fresh;
  EXPECT_EQ(fresh.beWriteVBRHeader(mp3.c_str()), kBeErrInvalidHandle);
}

INSTANTIATE_TEST_SUITE_P(
    Sounds, BladeEncoderSound,
    ::testing::Values(
        Sound{"Tone1kHz", [](const fs::path&) { return uplink::testing::toneSamples(1000, 2); }},
        Sound{"Speech", [](const fs::path& dir) { return uplink::testing::speechSamples(dir); }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace stationhub::mp3
