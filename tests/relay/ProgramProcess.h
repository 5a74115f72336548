/*
 * Runs a program as a child process whose standard output and error go to one file, then lets a
 * test signal it and wait for its end. The constructor forks and execs. waitExit polls waitpid
 * without blocking until a deadline and caches the exit code once the child is reaped. signal and
 * the destructor act only while no code is cached.
 */
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace stationhub::relay::testing {

// A program started by a test, its output in files; ended at the latest by
// the destructor (SIGTERM, then SIGKILL after a bounded wait).
class ProgramProcess {
 public:
  ProgramProcess(const std::string& program, const std::vector<std::string>& args,
                 const std::string& outputPath) {
    // On fork failure pid_ stays negative, so started() is false and the destructor does nothing.
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(program.c_str()));
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      // execv needs a null-terminated argv.
      argv.push_back(nullptr);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
  }
  ~ProgramProcess() {
    // A cached code means the child was reaped, so its pid is not signalled again.
    if (pid_ > 0 && !exitCode_) {
      ::kill(pid_, SIGTERM);
      if (!waitExit(std::chrono::seconds(5))) {
        ::kill(pid_, SIGKILL);
        waitExit(std::chrono::seconds(5));
      }
    }
  }
  ProgramProcess(const ProgramProcess&) = delete;
  ProgramProcess& operator=(const ProgramProcess&) = delete;

  bool started() const { return pid_ > 0; }
  void signal(int sig) {
    if (pid_ > 0 && !exitCode_) ::kill(pid_, sig);
  }
  // Waits (bounded) for the program to end; true when it has.
  bool waitExit(std::chrono::milliseconds timeout) {
    if (exitCode_) return true;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        // A signal death becomes 128 plus its number, e.g. SIGKILL (9) gives 137.
        exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
      }
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  std::optional<int> exitCode() const { return exitCode_; }

 private:
  pid_t pid_ = -1;
  std::optional<int> exitCode_;
};

}  // namespace stationhub::relay::testing
