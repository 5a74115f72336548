/*
 * Puts the calling thread under SCHED_FIFO one step above that policy's minimum priority, and
 * reports a refusal only once.
 */
#include "platform/ThreadPriority.h"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cstdio>
#include <cstring>

namespace stationhub::platform {

void requestTimeCriticalPriority() {
  static std::atomic<bool> refusalSaid{false};
  sched_param param{};
  param.sched_priority = sched_get_priority_min(SCHED_FIFO) + 1;
  const int rc = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
  // exchange lets only the first failing call, across all threads, print the note.
  if (rc != 0 && !refusalSaid.exchange(true)) {
    std::fprintf(stderr,
                 "note: real-time scheduling refused (%s); time-critical threads run at normal "
                 "priority\n",
                 std::strerror(rc));
  }
}

}  // namespace stationhub::platform
