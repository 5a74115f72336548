/*
 * The handler only sets a volatile sig_atomic_t flag and writes one byte into a non-blocking pipe,
 * saving errno around the write so the interrupted code still sees its own value.
 * catchEndSignals() makes the pipe and installs the handler once, then unblocks both signals.
 */
#include "platform/EndSignals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace stationhub::platform {
namespace {

volatile sig_atomic_t gEndSignal = 0;
int gPipe[2] = {-1, -1};
bool gCaught = false;

void onEndSignal(int) {
  gEndSignal = 1;
  if (gPipe[1] != -1) {
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(gPipe[1], &byte, 1);
    errno = saved;
  }
}

}  // namespace

int catchEndSignals() {
  if (gCaught) return gPipe[0];
  gCaught = true;
  if (::pipe2(gPipe, O_CLOEXEC | O_NONBLOCK) != 0) gPipe[0] = gPipe[1] = -1;
  struct sigaction action {};
  action.sa_handler = onEndSignal;
  sigemptyset(&action.sa_mask);
  // SA_RESTART makes system calls the signal interrupts resume instead of failing with EINTR.
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  sigset_t endSignals;
  sigemptyset(&endSignals);
  sigaddset(&endSignals, SIGINT);
  sigaddset(&endSignals, SIGTERM);
  sigprocmask(SIG_UNBLOCK, &endSignals, nullptr);
  return gPipe[0];
}

bool endSignalCame() {
  return gEndSignal != 0;
}

}  // namespace stationhub::platform
