#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace stationhub::testing {

// A program a test starts: its output on pipes (read while the test waits) or
// in a file, every wait bounded, and the program ended by the destructor at
// the latest (SIGTERM, then SIGKILL when it has not ended within five seconds).
//
//   ChildProcess sim({simPath, "--bind", "127.3.0.1"}, ChildProcess::Streams::Merged);
//   ASSERT_TRUE(sim.waitForOutput("listening", 5s)) << sim.output();
//   sim.signal(SIGTERM);
//   EXPECT_EQ(sim.waitExit(5s), 0);
class ChildProcess {
 public:
  // Standard output and error each on a pipe of its own, or both on one.
  enum class Streams { Separate, Merged };

  // Starts argv[0] (a path, or a name looked up on PATH) with the arguments
  // that follow it.
  explicit ChildProcess(const std::vector<std::string>& argv, Streams streams = Streams::Separate);
  // Starts argv[0] with standard output and error both written to `outputFile`,
  // which is created or emptied first. output() and errors() stay empty.
  ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& outputFile);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // False when the program could not be started.
  bool started() const { return pid_ > 0; }
  // The program's process id; -1 when it did not start.
  pid_t pid() const { return pid_; }
  // Started and not yet seen to end.
  bool running() const { return pid_ > 0 && !exitCode_; }
  // Sends a signal while the program runs.
  void signal(int sig);

  // Reads the pipes until done(output()) holds, both pipes close or the time
  // is up; returns done(output()).
  bool readUntil(const std::function<bool(const std::string&)>& done,
                 std::chrono::milliseconds timeout);
  // Reads the pipes until `text` shows up in output().
  bool waitForOutput(std::string_view text, std::chrono::milliseconds timeout);

  // Waits for the program to end by itself, reading the pipes meanwhile and to
  // their end afterwards. Its exit code (128 + the signal's number when a
  // signal ended it), or nothing when it still runs after the timeout.
  std::optional<int> waitExit(std::chrono::milliseconds timeout);
  // Ends the program: SIGTERM, then SIGKILL when it has not ended within
  // `grace`. Its exit code, or nothing when it could not be reaped.
  std::optional<int> stop(std::chrono::milliseconds grace = std::chrono::seconds(5));
  std::optional<int> exitCode() const { return exitCode_; }

  // What came on standard output (and standard error, when merged) so far.
  const std::string& output() const { return output_; }
  // What came on standard error so far, when on a pipe of its own.
  const std::string& errors() const { return errors_; }

 private:
  void spawn(const std::vector<std::string>& argv, void* fileActions);
  // Reads what the pipes have within `timeout`; false when nothing came.
  bool readSome(std::chrono::milliseconds timeout);
  // Collects the exit status without waiting; true once the program has ended.
  bool reap();
  void closePipes();

  pid_t pid_ = -1;
  std::optional<int> exitCode_;
  int outFd_ = -1;
  int errFd_ = -1;
  std::string output_;
  std::string errors_;
};

// CPU time of every thread of a process so far, from the scheduler's figures
// (/proc/PID/task/*/schedstat); 0 when the process is gone.
double processCpuSeconds(pid_t pid);

}  // namespace stationhub::testing
