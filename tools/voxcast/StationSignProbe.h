#pragma once

#include <cstdint>

namespace stationhub::tools {

// Whether the relay shows any sign that it serves a station. The uplink is not
// answered (nothing in the relay protocol is), so the program asks as a viewer
// would: it logs in to each of the station's channels from a socket of its
// own and waits for any packet of the station's stream. A packet is the sign
// that the station is linked, so the sound sent to it reaches its video
// server. No packet means the station is unused, not linked, or streams no
// channel; an ICMP "port unreachable" on the socket means nothing listens at
// the relay's request port at all. It logs out again when done.
class StationSignProbe {
 public:
  enum class Result { kWaiting, kStream, kNothingListens, kNoSign };

  StationSignProbe() = default;
  ~StationSignProbe();
  StationSignProbe(const StationSignProbe&) = delete;
  StationSignProbe& operator=(const StationSignProbe&) = delete;

  // Logs in to the station's channels at the relay's request port; false
  // when the socket cannot be made (the result stays kWaiting).
  bool start(uint32_t relayAddress, uint16_t requestPort, int station);
  // The socket to watch for readability; -1 before start.
  int socket() const { return fd_; }
  // Reads what came: a packet gives kStream, a refused port kNothingListens.
  Result read();
  // The probe's time is up: kNoSign unless a sign came. Logs out.
  Result finish();
  Result result() const { return result_; }

 private:
  void send(uint16_t command);

  int fd_ = -1;
  int station_ = 0;
  bool loggedIn_ = false;
  Result result_ = Result::kWaiting;
};

}  // namespace stationhub::tools
