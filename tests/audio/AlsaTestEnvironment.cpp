#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>

#include "tests/support/AudioTestSupport.h"
#include "tests/support/TempDir.h"

namespace stationhub::audio::support {
namespace {

std::unique_ptr<stationhub::testing::TempDir> folder;
std::filesystem::path dir;
std::vector<int16_t> samples;

// Writes the test PCMs into a folder of this process's own and points ALSA at
// them before any test calls ALSA (ALSA reads its configuration at the first call).
class AlsaTestEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    folder = std::make_unique<stationhub::testing::TempDir>("stationhub-audio");
    ASSERT_TRUE(folder->valid());
    dir = folder->path();

    // A tone with a small ramp on top, so that a sample out of place shows.
    samples = tone(440, kCaptureRate, kCaptureRate, 0, 9000);
    for (size_t i = 0; i < samples.size(); ++i)
      samples[i] = static_cast<int16_t>(samples[i] + static_cast<int>((i * 7919) % 257) - 128);
    const std::vector<uint8_t> raw = toBytes(samples);
    std::ofstream(dir / "in.raw", std::ios::binary)
        .write(reinterpret_cast<const char*>(raw.data()), static_cast<std::streamsize>(raw.size()));

    std::ofstream conf(dir / "asound.conf");
    conf << "pcm." << kCapturePcm << " {\n"
         << "  type file\n"
         << "  slave.pcm null\n"
         << "  file \"/dev/null\"\n"
         << "  infile \"" << (dir / "in.raw").string() << "\"\n"
         << "  format raw\n"
         << "  hint { show on description \"Stationhub test capture\" }\n"
         << "}\n"
         << "pcm_type.stationhub_clock { lib \"" << CLOCK_PCM_PLUGIN << "\" }\n"
         << "pcm." << kPacedPcm << " {\n"
         << "  type stationhub_clock\n"
         << "  file \"" << pacedOutput().string() << "\"\n"
         << "}\n";
    conf.close();
    const std::string path = "/usr/share/alsa/alsa.conf:" + (dir / "asound.conf").string();
    setenv("ALSA_CONFIG_PATH", path.c_str(), 1);
  }

  void TearDown() override { folder.reset(); }
};

[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new AlsaTestEnvironment);

}  // namespace

const std::filesystem::path& testDir() {
  return dir;
}
const std::vector<int16_t>& captureSamples() {
  return samples;
}
std::filesystem::path pacedOutput() {
  return dir / "paced.raw";
}

}  // namespace stationhub::audio::support
