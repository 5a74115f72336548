// stationhub: the relay program. Everything but the entry point lives in the
// stationhub_app library beside it.
#include "tools/stationhub/StationhubApp.h"

int main(int argc, char** argv) {
  return stationhub::relay::runStationhub(argc, argv);
}
