/*
 * Runs a test's helper program as a child process through posix_spawnp, with its standard output
 * and error captured over pipes (separately or merged) or sent to a file. All reading goes through
 * readSome, which polls the pipe ends still open and closes each at end of stream. readUntil,
 * waitForOutput and waitExit loop over readSome against a deadline. reap records the exit code
 * once, and stop goes from SIGTERM to SIGKILL through waitExit. processCpuSeconds sums a process's
 * CPU time over its threads from /proc.
 */
#include "tests/support/ChildProcess.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <thread>

// Passed to posix_spawnp, so the child inherits this process's current environment, including
// variables a test set with setenv.
extern char** environ;

namespace stationhub::testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Clamped at zero, so callers can test count() == 0 for a passed deadline.
milliseconds leftUntil(Clock::time_point deadline) {
  return std::max(milliseconds(0),
                  std::chrono::duration_cast<milliseconds>(deadline - Clock::now()));
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, Streams streams) {
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  // Close-on-exec keeps the pipe ends out of the child, except as the descriptors dup2 puts on 1
  // and 2, which lose that flag.
  if (::pipe2(out, O_CLOEXEC) != 0) return;
  if (streams == Streams::Separate && ::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  // With merged streams, descriptors 1 and 2 both get the one pipe, so output_ holds both in the
  // order they were written.
  posix_spawn_file_actions_adddup2(&actions, streams == Streams::Separate ? err[1] : out[1],
                                   STDERR_FILENO);
  spawn(argv, &actions);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (err[1] >= 0) ::close(err[1]);
  outFd_ = out[0];
  errFd_ = err[0];
  if (!started()) closePipes();
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::filesystem::path& outputFile) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputFile.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Standard error follows the file just opened on descriptor 1.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  spawn(argv, &actions);
  posix_spawn_file_actions_destroy(&actions);
}

ChildProcess::~ChildProcess() {
  stop();
  closePipes();
}

void ChildProcess::spawn(const std::vector<std::string>& argv, void* fileActions) {
  if (argv.empty()) return;
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // A name without a slash is looked up on PATH. A program that cannot be
  // run is reported here, as an error.
  if (::posix_spawnp(&pid, args[0], static_cast<posix_spawn_file_actions_t*>(fileActions), nullptr,
                     args.data(), environ) == 0)
    pid_ = pid;
}

void ChildProcess::signal(int sig) {
  if (running()) ::kill(pid_, sig);
}

bool ChildProcess::readSome(milliseconds timeout) {
  pollfd fds[2];
  int* owners[2];
  nfds_t count = 0;
  for (int* fd : {&outFd_, &errFd_}) {
    if (*fd < 0) continue;
    fds[count] = {*fd, POLLIN, 0};
    owners[count++] = fd;
  }
  // With no pipe left, a short sleep keeps the waiting loops from spinning.
  if (count == 0) {
    std::this_thread::sleep_for(std::min(timeout, milliseconds(10)));
    return false;
  }
  if (::poll(fds, count, static_cast<int>(timeout.count())) <= 0) return false;
  bool got = false;
  for (nfds_t i = 0; i < count; ++i) {
    if (fds[i].revents == 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(fds[i].fd, buffer, sizeof(buffer));
    // A read of zero bytes or an error closes that pipe and marks it -1, which is what ends the
    // loops of readUntil and waitExit.
    if (n > 0) {
      (owners[i] == &outFd_ ? output_ : errors_).append(buffer, static_cast<size_t>(n));
      got = true;
    } else {
      ::close(*owners[i]);
      *owners[i] = -1;
    }
  }
  return got;
}

bool ChildProcess::readUntil(const std::function<bool(const std::string&)>& done,
                             milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!done(output_)) {
    // With both pipes closed no more output can come, so a done that is still false stays false.
    if (outFd_ < 0 && errFd_ < 0) return false;
    const milliseconds left = leftUntil(deadline);
    if (left.count() == 0) return false;
    readSome(left);
  }
  return true;
}

bool ChildProcess::waitForOutput(std::string_view text, milliseconds timeout) {
  return readUntil([text](const std::string& out) { return out.find(text) != std::string::npos; },
                   timeout);
}

bool ChildProcess::reap() {
  if (exitCode_) return true;
  if (pid_ <= 0) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
  // A death by signal is reported as 128 plus the signal number, as a shell reports it; SIGKILL
  // (9) gives 137.
  exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return true;
}

std::optional<int> ChildProcess::waitExit(milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = Clock::now() + timeout;
  while (!reap()) {
    const milliseconds left = leftUntil(deadline);
    if (left.count() == 0) return std::nullopt;
    // Short steps: the pipes may stay quiet while the program ends.
    readSome(std::min(left, milliseconds(10)));
  }
  // The rest of the output; a pipe a grandchild still holds ends the reading
  // with the time left (and never less than a moment).
  const auto drainDeadline = std::max(deadline, Clock::now() + milliseconds(200));
  while ((outFd_ >= 0 || errFd_ >= 0) && leftUntil(drainDeadline).count() > 0)
    readSome(leftUntil(drainDeadline));
  return exitCode_;
}

std::optional<int> ChildProcess::stop(milliseconds grace) {
  if (!running()) return exitCode_;
  ::kill(pid_, SIGTERM);
  // If SIGTERM does not end the child within grace, SIGKILL follows, and that wait still drains
  // the pipes.
  if (waitExit(grace)) return exitCode_;
  ::kill(pid_, SIGKILL);
  return waitExit(std::chrono::seconds(5));
}

void ChildProcess::closePipes() {
  for (int* fd : {&outFd_, &errFd_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

double processCpuSeconds(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* tasks = opendir(dir.c_str());
  if (tasks == nullptr) return 0;
  double seconds = 0;
  while (const dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream in(dir + "/" + entry->d_name + "/schedstat");
    unsigned long long ns = 0;
    // The first field of schedstat is the thread's time on the CPU in nanoseconds; a thread that
    // has ended meanwhile adds nothing.
    if (in >> ns) seconds += static_cast<double>(ns) * 1e-9;
  }
  closedir(tasks);
  return seconds;
}

}  // namespace stationhub::testing
