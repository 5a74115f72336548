// The vidara-sim program as an integration test runs it: options, event lines
// on standard output, a clean end on SIGTERM.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A child process with its standard output read through a pipe; always
// killed and reaped by the destructor.
class Program {
 public:
  explicit Program(std::vector<std::string> args) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], STDOUT_FILENO);
      ::dup2(fds[1], STDERR_FILENO);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(VIDARA_SIM_PATH));
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(VIDARA_SIM_PATH, argv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    out_ = fds[0];
  }
  ~Program() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  // Reads output until `text` shows up or the timeout passes.
  bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (output_.find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !readSome(left)) return output_.find(text) != std::string::npos;
    }
    return true;
  }
  // Exit code after the process ends within the timeout; -1 otherwise.
  int waitExit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        while (readSome(50ms)) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      readSome(20ms);
    }
    return -1;
  }
  void signal(int s) { ::kill(pid_, s); }
  const std::string& output() const { return output_; }

 private:
  bool readSome(std::chrono::milliseconds timeout) {
    pollfd pfd{out_, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char buffer[4096];
    const ssize_t n = ::read(out_, buffer, sizeof(buffer));
    if (n <= 0) return false;
    output_.append(buffer, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  bool reaped_ = false;
  std::string output_;
};

TEST(VidaraSimProgram, HelpListsTheOptions) {
  Program program({"--help"});
  EXPECT_EQ(program.waitExit(5000ms), 0);
  for (const char* option : {"--bind", "--motion", "--mp3-out", "--duration", "--refuse-link",
                             "--probe-status", "--mute-keepalive", "--drop-every"})
    EXPECT_NE(program.output().find(option), std::string::npos) << option;
}

TEST(VidaraSimProgram, RefusesToBindOutsideLoopbackAndBadOptions) {
  Program outside({"--bind", "192.0.2.1"});
  EXPECT_EQ(outside.waitExit(5000ms), 1);
  EXPECT_NE(outside.output().find("loopback"), std::string::npos);
  Program bad({"--motion", "7:1"});
  EXPECT_EQ(bad.waitExit(5000ms), 2);
}

TEST(VidaraSimProgram, AnswersProbesAsToldAndEndsCleanlyOnSigterm) {
  Program program({"--bind", "127.3.0.13", "--probe-status", "255", "--duration", "60"});
  ASSERT_TRUE(program.waitForOutput("listening", 5000ms)) << program.output();

  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)), 0);
  socklen_t length = sizeof(local);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
  uint8_t probe[13] = {127, 0, 0, 1};
  probe[4] = static_cast<uint8_t>(ntohs(local.sin_port));
  probe[5] = static_cast<uint8_t>(ntohs(local.sin_port) >> 8);
  probe[9] = 0x2A;
  probe[11] = 5;
  probe[12] = 4;
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(8001);
  inet_pton(AF_INET, "127.3.0.13", &server.sin_addr);
  ::sendto(fd, probe, sizeof(probe), 0, reinterpret_cast<sockaddr*>(&server), sizeof(server));
  pollfd pfd{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&pfd, 1, 3000), 1);
  uint8_t reply[32];
  const ssize_t n = ::recv(fd, reply, sizeof(reply), 0);
  ::close(fd);
  ASSERT_EQ(n, 5);
  EXPECT_EQ(reply[4], 255);
  EXPECT_TRUE(program.waitForOutput("answered with status 255", 3000ms)) << program.output();

  program.signal(SIGTERM);
  EXPECT_EQ(program.waitExit(5000ms), 0);
  EXPECT_NE(program.output().find("stopped"), std::string::npos) << program.output();
}

}  // namespace
