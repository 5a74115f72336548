/*
 * Chooses ALSA PCM names for the audio devices and routes ALSA's library messages. A name comes
 * from the explicit value, else the environment variable, else kDefaultPcm. For input, that name
 * is device 0, followed by each capture-capable hint not already listed.
 * quietSoundSystemDiagnostics installs a handler that prints ALSA messages only when the platform
 * shows library diagnostics.
 */
#include "audio/AudioDevices.h"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/Diagnostics.h"

namespace stationhub::audio {
namespace {

std::string resolve(std::string_view explicitName, const char* envName) {
  if (!explicitName.empty()) return std::string(explicitName);
  const char* fromEnv = std::getenv(envName);
  // A variable that is set but empty counts as unset.
  if (fromEnv != nullptr && fromEnv[0] != '\0') return fromEnv;
  return kDefaultPcm;
}

}  // namespace

std::string outputPcmName(std::string_view explicitName) {
  return resolve(explicitName, kAudioOutEnv);
}

std::string inputPcmName(std::string_view explicitName) {
  return resolve(explicitName, kAudioInEnv);
}

std::vector<std::string> inputDeviceNames(std::string_view explicitName) {
  std::vector<std::string> names{inputPcmName(explicitName)};
  void** hints = nullptr;
  quietSoundSystemDiagnostics();
  // Without hints, the list holds only the resolved name.
  if (snd_device_name_hint(-1, "pcm", &hints) < 0 || hints == nullptr) return names;
  for (void** hint = hints; *hint != nullptr; ++hint) {
    char* name = snd_device_name_get_hint(*hint, "NAME");
    char* ioid = snd_device_name_get_hint(*hint, "IOID");
    // No IOID means the PCM works both ways.
    const bool capture = ioid == nullptr || std::strcmp(ioid, "Input") == 0;
    // Duplicates are skipped, so a hint matching the resolved name does not also appear after it.
    if (name != nullptr && capture && std::find(names.begin(), names.end(), name) == names.end())
      names.emplace_back(name);
    // ALSA allocates these strings for the caller; freeing null does nothing.
    std::free(name);
    std::free(ioid);
  }
  snd_device_name_free_hint(hints);
  return names;
}

namespace {

void soundSystemMessage(const char* file, int line, const char* function, int error,
                        const char* format, ...) {
  if (!platform::libraryDiagnosticsShown()) return;
  std::fprintf(stderr, "ALSA lib %s:%d:(%s) ", file, line, function);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  if (error != 0) std::fprintf(stderr, ": %s", snd_strerror(error));
  std::fputc('\n', stderr);
}

}  // namespace

void quietSoundSystemDiagnostics() {
  static std::once_flag installed;
  // call_once installs the handler once, even when several threads open devices at the same time.
  std::call_once(installed, [] { snd_lib_error_set_handler(&soundSystemMessage); });
}

}  // namespace stationhub::audio
