// The settings file: whatever bytes it holds, reading it, writing what was
// read and reading that again must agree, and the second reading must find
// nothing to report.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "relay/StationSettings.h"

namespace {

using stationhub::relay::formatSettingsText;
using stationhub::relay::kMaxSettingsFileSize;
using stationhub::relay::parseSettingsText;
using stationhub::relay::SettingsRecords;

[[noreturn]] void fail(const char* what, const std::string& detail = {}) {
  std::fprintf(stderr, "settings fuzzer: %s %s\n", what, detail.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Larger files are refused before they are parsed.
  if (size > kMaxSettingsFileSize) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  SettingsRecords first;
  for (const std::string& finding : parseSettingsText(text, first)) {
    for (char c : finding)
      if (static_cast<unsigned char>(c) < 0x20) fail("finding is not one printable line:", finding);
  }

  const std::string written = formatSettingsText(first);
  SettingsRecords second;
  const auto findings = parseSettingsText(written, second);
  if (!findings.empty()) fail("the program's own file has findings:", findings.front());
  for (size_t s = 0; s < first.size(); ++s)
    if (!(first[s] == second[s])) fail("station read back differently:", std::to_string(s));
  if (formatSettingsText(second) != written) fail("second write differs");
  return 0;
}
