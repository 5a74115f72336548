#pragma once

#include <cstdint>

namespace stationhub::testing {

// The first of `count` consecutive UDP ports that are free on `address` (an
// IPv4 address in dotted form; "0.0.0.0" for ports free on every address),
// found by binding them all, or -1 when none were found. The base is the one
// the kernel picks for a probe, so that test programs running side by side
// seldom try the same ports; the ports are released before the call returns,
// so a program started right after can bind them.
int freePorts(const char* address, int count);

// A UDP port free on every address, found by binding port 0 and closing
// again; 0 when none could be bound.
uint16_t freeUdpPort();

}  // namespace stationhub::testing
