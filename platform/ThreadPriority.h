#pragma once

namespace stationhub::platform {

// Asks for real-time scheduling for the calling thread, as a time-critical
// thread wants. Where the system refuses, the thread runs at normal priority
// and the refusal is said once per process on standard error.
void requestTimeCriticalPriority();

}  // namespace stationhub::platform
