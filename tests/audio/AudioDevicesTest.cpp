#include "audio/AudioDevices.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

#include "audio/AlsaPcm.h"
#include "audio/Wave.h"
#include "platform/Diagnostics.h"
#include "tests/support/AudioTestSupport.h"

namespace stationhub::audio {
namespace {

using support::kCapturePcm;
using support::ScopedEnv;

TEST(AudioDevicesTest, ExplicitNameThenEnvironmentThenDefault) {
  struct Case {
    const char* explicitName;
    std::optional<std::string> env;
    const char* expected;
  } cases[] = {
      {"hw:1,0", std::string("plughw:2"), "hw:1,0"},
      {"", std::string("plughw:2"), "plughw:2"},
      {"", std::string(""), "default"},
      {"", std::nullopt, "default"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("explicit '") + c.explicitName + "' env '" + c.env.value_or("-") +
                 "'");
    {
      ScopedEnv out(kAudioOutEnv, c.env);
      ScopedEnv in(kAudioInEnv, std::string("not-this-one"));
      EXPECT_EQ(outputPcmName(c.explicitName), c.expected);
    }
    {
      ScopedEnv in(kAudioInEnv, c.env);
      ScopedEnv out(kAudioOutEnv, std::string("not-this-one"));
      EXPECT_EQ(inputPcmName(c.explicitName), c.expected);
    }
  }
}

TEST(AudioDevicesTest, EnvironmentPcmIsDeviceZeroAndListedOnce) {
  ScopedEnv in(kAudioInEnv, std::string(kCapturePcm));
  const auto names = inputDeviceNames();
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names[0], kCapturePcm);
  // The test PCM also carries a capture hint; it is not counted twice.
  EXPECT_EQ(std::count(names.begin(), names.end(), kCapturePcm), 1);
  // ALSA's own null PCM hints both directions, so it is an input device too.
  EXPECT_NE(std::find(names.begin(), names.end(), "null"), names.end());
}

TEST(AudioDevicesTest, WithoutEnvironmentDefaultIsDeviceZeroThenTheCaptureHints) {
  ScopedEnv in(kAudioInEnv, std::nullopt);
  const auto names = inputDeviceNames();
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names[0], "default");
  EXPECT_EQ(std::count(names.begin(), names.end(), "default"), 1);
  EXPECT_NE(std::find(names.begin() + 1, names.end(), kCapturePcm), names.end());
}

TEST(AudioDevicesTest, ExplicitInputNameComesBeforeTheEnvironments) {
  ScopedEnv in(kAudioInEnv, std::string("plughw:9"));
  const auto names = inputDeviceNames(kCapturePcm);
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names[0], kCapturePcm);
  EXPECT_EQ(std::count(names.begin(), names.end(), kCapturePcm), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "plughw:9"), 0);
}

// ALSA's own lines ("ALSA lib pcm.c:...: Unknown PCM ...") stay off standard
// error unless a program shows library diagnostics (its --verbose); the
// program's own line says what became of the sound.
TEST(AudioDevicesTest, AlsaOwnDiagnosticsAreShownOnlyWhenAskedFor) {
  for (const bool shown : {false, true}) {
    SCOPED_TRACE(shown);
    platform::showLibraryDiagnostics(shown);
    ::testing::internal::CaptureStderr();
    alsa::PcmPtr pcm;
    const int result = alsa::openPcm("stationhub_no_such_pcm", SND_PCM_STREAM_PLAYBACK, pcm);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, kWaveBadDevice);
    EXPECT_EQ(err.find("ALSA lib") != std::string::npos, shown) << err;
  }
  platform::showLibraryDiagnostics(false);
}
}  // namespace
}  // namespace stationhub::audio
