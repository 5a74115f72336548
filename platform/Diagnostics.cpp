/*
 * Holds the process-wide flag in one atomic, so any thread may set or read it.
 */
#include "platform/Diagnostics.h"

#include <atomic>

namespace stationhub::platform {
namespace {

std::atomic<bool> gShown{false};

}  // namespace

void showLibraryDiagnostics(bool shown) {
  gShown.store(shown);
}

bool libraryDiagnosticsShown() {
  return gShown.load();
}

}  // namespace stationhub::platform
