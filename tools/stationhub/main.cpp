// stationhub: the relay program. Everything but the entry point lives in the
// stationhub_app library beside it.
#include "tools/stationhub/StationhubApp.h"

#if defined(__SANITIZE_ADDRESS__)
// GLib's quark table, made by its library constructor, is replaced and never
// freed once GStreamer's types (--rtsp) outgrow it: by design, so that readers
// need no lock. The stack of such an allocation ends in GLib (no frame
// pointers there), so leak checks leave out what GLib allocates itself.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
  return "leak:libglib-2.0.so\n";
}
#endif

int main(int argc, char** argv) {
  return stationhub::relay::runStationhub(argc, argv);
}
