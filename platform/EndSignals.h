#pragma once

namespace stationhub::platform {

// SIGINT and SIGTERM, caught from the moment of the call: a program calls it
// before anything slow starts (Qt, modules, devices), so that a signal in the
// first second neither kills it without its clean end nor, when the parent
// left the signals ignored or blocked, is lost for good (both are undone
// here). The handler only notes the signal and writes a byte into a pipe; the
// program acts on it at its next look, or when the read end becomes readable
// (a socket notifier on its event loop).
//
// Returns the pipe's read end, or -1 when no pipe could be made (the signal is
// then only noted, for endSignalCame()). Later calls return the same end.
int catchEndSignals();

// Whether SIGINT or SIGTERM came since catchEndSignals().
bool endSignalCame();

}  // namespace stationhub::platform
