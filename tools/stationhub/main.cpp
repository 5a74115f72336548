// stationhub: the relay program. Everything but the entry point lives in relay/.
#include "relay/host/StationhubApp.h"

int main(int argc, char** argv) {
  return stationhub::relay::RunStationhub(argc, argv);
}
