// The control and end-to-end tests of the talking side: Qt widgets (offscreen
// without a display) and the test capture PCMs, written before any test calls
// ALSA.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <fstream>
#include <memory>

#include "tests/support/TempDir.h"
#include "tests/support/TestSound.h"
#include "tests/uplink/UplinkTestSupport.h"

namespace stationhub::uplink::testing {
namespace {

std::unique_ptr<stationhub::testing::TempDir> folder;
std::filesystem::path dir;
std::vector<int16_t> infile;
size_t start = 0;
size_t end = 0;

class UplinkTestEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    folder = std::make_unique<stationhub::testing::TempDir>("stationhub-uplink");
    ASSERT_TRUE(folder->valid());
    dir = folder->path();

    // A spoken sentence (a tone sweep without espeak-ng or sox) between 0.3 s
    // of silence before and 2 s after, so that a capture a little longer than
    // the speech reads nothing past the file's end.
    std::vector<int16_t> speech = speechSamples(dir);
    if (speech.empty()) {
      for (int hz = 300; hz <= 1500; hz += 200) {
        const auto t = toneSamples(hz, 0.25);
        speech.insert(speech.end(), t.begin(), t.end());
      }
    }
    infile.assign(kSampleRate * 3 / 10, 0);
    start = infile.size();
    infile.insert(infile.end(), speech.begin(), speech.end());
    end = infile.size();
    infile.insert(infile.end(), kSampleRate * 2, 0);
    ASSERT_TRUE(writeSamples(dir / "speech.in.raw", infile));

    std::ofstream conf(dir / "asound.conf");
    conf << "pcm_type.stationhub_paced_capture { lib \"" << PACED_CAPTURE_PLUGIN << "\" }\n"
         << "pcm.stationhub_uplink_clock { type stationhub_paced_capture }\n"
         << "pcm." << kSpeechPcm << " {\n"
         << "  type file\n"
         << "  slave.pcm stationhub_uplink_clock\n"
         << "  file \"/dev/null\"\n"
         << "  infile \"" << (dir / "speech.in.raw").string() << "\"\n"
         << "  format raw\n"
         << "}\n";
    conf.close();
    const std::string path = "/usr/share/alsa/alsa.conf:" + (dir / "asound.conf").string();
    setenv("ALSA_CONFIG_PATH", path.c_str(), 1);
  }

  void TearDown() override { folder.reset(); }
};

}  // namespace

const std::filesystem::path& testDir() {
  return dir;
}
const std::vector<int16_t>& speechInfile() {
  return infile;
}
size_t speechStart() {
  return start;
}
size_t speechEnd() {
  return end;
}

}  // namespace stationhub::uplink::testing

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new stationhub::uplink::testing::UplinkTestEnvironment);
  return RUN_ALL_TESTS();
}
