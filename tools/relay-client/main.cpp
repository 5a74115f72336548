// relay-client: logs in to a Stationhub relay for one station and channel and
// prints what arrives: the headers, the pacing interval, and once a second
// the frames and audio packets received. Logs out when it ends.
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "link/RelayProtocol.h"
#include "link/UdpEndpoint.h"
#include "platform/CommandLine.h"

namespace {

using namespace stationhub;
using Clock = std::chrono::steady_clock;

// Set only by the signal handler and checked once each turn of the main loop, so SIGINT or SIGTERM
// ends the loop and still lets the logout request go out.
volatile sig_atomic_t gStop = 0;
void onSignal(int) {
  gStop = 1;
}

// Builds a relay request for one station and channel into a fixed-size wire buffer and sends it as
// a single datagram; this program uses command 1 to log in, 2 to keep the login alive each second,
// and 3 to log out.
void request(link::UdpEndpoint& endpoint, const char* host, int port, int command, int station,
             int channel) {
  link::RelayRequest r;
  r.command = static_cast<uint16_t>(command);
  r.station = static_cast<uint8_t>(station);
  r.channel = static_cast<uint8_t>(channel);
  uint8_t wire[link::kRelayRequestSize];
  link::buildRelayRequest(r, wire);
  endpoint.SendTo(wire, sizeof(wire), port, host);
}

// Writes the bytes as upper-case two-digit hex with one space between them, e.g. 0x00, 0xAB as "00
// AB", with no newline.
void printHex(const uint8_t* data, int size) {
  for (int i = 0; i < size; ++i) std::printf("%s%02X", i ? " " : "", data[i]);
}

}  // namespace

int main(int argc, char** argv) {
  int port = 25500;
  double duration = -1;  // until a signal
  std::string host;
  int station = 0;
  int channel = 0;
  platform::CommandLine line(
      "relay-client", {"relay-client [options] HOST STATION CHANNEL"},
      "Logs in to the Stationhub relay on HOST for STATION (0-15) and CHANNEL (0-3), keeps\n"
      "the login alive every second, and prints the stream's headers and pacing interval and,\n"
      "once a second, the video frames, lost frames and audio packets received. Ends on\n"
      "SIGINT or SIGTERM (or after --duration) with a logout request.");
  line.port("--port", "N", "the relay port (default 25500)", port);
  line.seconds("--duration", "SECONDS", "end after this long (default: until a signal)", {0, 1e7},
               duration);
  line.positional("HOST", host);
  line.positional("STATION", 0, 15, station);
  line.positional("CHANNEL", 0, 3, channel);
  line.notes(
      "Prints \"login sent\" at start and \"logged in\" once the relay's first packet arrives.");
  line.exitCode(0, "ended normally");
  line.exitCode(1, "no socket could be created");
  if (const auto exit = line.parse(argc, argv)) return *exit;

  signal(SIGINT, onSignal);
  signal(SIGTERM, onSignal);
  link::UdpEndpoint endpoint;
  // Port 0 lets the system choose the local port; the relay's packets come back to it.
  if (!endpoint.Create(0, link::UdpEndpoint::kDatagram)) {
    std::fprintf(stderr, "relay-client: Failed to Create Socket!!\n");
    return 1;
  }
  request(endpoint, host.c_str(), port, 1, station, channel);
  // Only the relay's first packet shows that the login was taken.
  std::printf("login sent to %s:%d for station %d channel %d\n", host.c_str(), port, station,
              channel);
  std::fflush(stdout);

  const auto start = Clock::now();
  auto lastKeepAlive = start;
  auto lastReport = start;
  // All counts are reset after each report; nextIndex is the fragment index expected next for the
  // video frame being assembled.
  int frames = 0, keyFrames = 0, lost = 0, audio = 0, nextIndex = 0;
  bool assembling = false;
  bool loggedIn = false;
  uint8_t buffer[link::kMaxDatagram];
  while (gStop == 0) {
    const auto now = Clock::now();
    // A --duration of 0 ends the loop on its first turn, since the time elapsed is already at
    // least 0.
    if (duration >= 0 && now - start >= std::chrono::duration<double>(duration)) break;
    if (now - lastKeepAlive >= std::chrono::seconds(1)) {
      request(endpoint, host.c_str(), port, 2, station, channel);
      lastKeepAlive = now;
    }
    if (now - lastReport >= std::chrono::seconds(1)) {
      std::printf("video frames %d (key %d), lost %d, audio packets %d\n", frames, keyFrames, lost,
                  audio);
      std::fflush(stdout);
      frames = keyFrames = lost = audio = 0;
      // Reports keep to a grid of whole seconds from the start, so that the
      // n-th line counts the n-th second: stepping from `now` instead let
      // each wait's overshoot add up (about 5 s in ten minutes).
      lastReport += std::chrono::seconds(1);
      // When the loop has fallen more than a whole second behind, the grid restarts at now instead
      // of printing a burst of catch-up lines: with lastReport at 5 s and now at 7.3 s, the step
      // gives 6 s, still 1.3 s behind, so it becomes 7.3 s.
      if (now - lastReport >= std::chrono::seconds(1)) lastReport = now;
    }
    // A timeout or error goes straight back round, so keep-alives, reports and the stop flag are
    // still handled while nothing arrives.
    if (endpoint.Wait(link::UdpEndpoint::kWaitReadable, 100000) != 1) continue;
    // MSG_TRUNC makes recv return a datagram's full length even when it exceeds the buffer, so an
    // oversized datagram fails the size check instead of being parsed cut short.
    const auto n = ::recv(endpoint.handle(), buffer, sizeof(buffer), MSG_TRUNC);
    link::PacketHead head;
    if (n <= 0 || static_cast<size_t>(n) > link::kMaxDatagram ||
        !link::checkRelayPacket(buffer, static_cast<size_t>(n), head))
      continue;
    if (!loggedIn) {
      loggedIn = true;
      std::printf("logged in: the relay sends\n");
    }
    // Type 1 carries a stream header and type 3 the pacing interval; any other type is taken as a
    // data packet.
    if (head.type == 1) {
      link::HeaderPacketView view;
      if (!link::parseHeaderPacket(buffer, static_cast<int>(n), view)) continue;
      std::printf("%s header:", view.mediaFlag ? "video" : "audio");
      std::printf(" ");
      printHex(view.header, view.size);
      std::printf("\n");
    } else if (head.type == 3) {
      uint16_t interval = 0;
      if (link::parsePacingPacket(buffer, static_cast<int>(n), interval))
        std::printf("pacing: %u ms between video frames\n", interval);
    } else {
      link::DataPacketView view;
      if (!link::parseDataPacket(buffer, static_cast<int>(n), view)) continue;
      if (view.fields.mediaFlag == 0) {
        ++audio;
        continue;
      }
      // Fragments of a frame must arrive in order 0..count-1. A gap counts one lost frame only if
      // a frame was being assembled, and fragments are then skipped until a fragment 0: with 4
      // fragments arriving as 0, 1, 3, index 3 counts a loss and is dropped.
      if (view.fields.fragmentIndex != nextIndex) {
        if (assembling) ++lost;
        assembling = false;
        nextIndex = 0;
        if (view.fields.fragmentIndex != 0) continue;
      }
      assembling = true;
      nextIndex = view.fields.fragmentIndex + 1;
      // The frame is complete once the last fragment arrives: with a count of 3, index 2 makes
      // nextIndex 3.
      if (nextIndex == view.fields.fragmentCount) {
        ++frames;
        keyFrames += view.fields.keyFlag;
        assembling = false;
        nextIndex = 0;
      }
    }
    std::fflush(stdout);
  }
  request(endpoint, host.c_str(), port, 3, station, channel);
  std::printf("logged out\n");
  return 0;
}
