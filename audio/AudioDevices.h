#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace stationhub::audio {

// Sound devices are ALSA PCM names. A program takes them from its
// --audio-out / --audio-in options (passed here as the explicit name), else
// from these environment variables, else uses ALSA's "default".
inline constexpr const char* kAudioOutEnv = "STATIONHUB_AUDIO_OUT";
inline constexpr const char* kAudioInEnv = "STATIONHUB_AUDIO_IN";
inline constexpr const char* kDefaultPcm = "default";

// The PCM the wave output plays on.
std::string outputPcmName(std::string_view explicitName = {});
// The PCM of input device 0.
std::string inputPcmName(std::string_view explicitName = {});

// The wave-input devices by number: device 0 is inputPcmName(explicitName);
// then every PCM that ALSA's device hints list for capture (direction input
// or both), in ALSA's order, without repeating device 0. These names are the
// devices' display names (the "%s" of a "%d - %s" entry) and what
// --audio-in takes.
std::vector<std::string> inputDeviceNames(std::string_view explicitName = {});

// Routes ALSA's own diagnostics ("ALSA lib pcm.c:...: Unknown PCM ...",
// several lines for a missing device) through a handler that prints them only
// while platform::libraryDiagnosticsShown() (a program's --verbose): the
// program's own one line says what became of the sound. Called before the
// first device is opened; calling it again changes nothing.
void quietSoundSystemDiagnostics();

}  // namespace stationhub::audio
