// Every program's command line: a bad option or value is named in one line on
// standard error and ends the program with exit code 2; --help describes the
// program, its options and exit codes in a text of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"

namespace stationhub::testing {
namespace {

using namespace std::chrono_literals;

struct UsageCase {
  std::vector<std::string> argv;
  // What the one line must name.
  std::string named;
};

class ProgramUsageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Qt's warning about an unset XDG_RUNTIME_DIR must not add a line either.
    ::unsetenv("XDG_RUNTIME_DIR");
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
  }
};

TEST_F(ProgramUsageTest, BadOptionOrNumberGivesExitTwoAndOneLineNamingIt) {
  const UsageCase cases[] = {
      {{STATIONHUB_PROGRAM, "--no-such-option"}, "--no-such-option"},
      {{STATIONHUB_PROGRAM, "--headless", "--relay-port", "255OO"}, "255OO"},
      {{STATIONHUB_PROGRAM, "test", "0", "--local-port", "-1"}, "--local-port"},
      {{STATIONHUB_GLIMMET, "--no-such-option"}, "no-such-option"},
      {{STATIONHUB_GLIMMET, "--relay", "127.0.0.1", "--duration", "nan"}, "--duration"},
      {{STATIONHUB_GLIMMET, "--relay", "127.0.0.1", "--station", "1x"}, "--station"},
      {{STATIONHUB_GLIMMET, "--relay", "127.0.0.1", "--after", "-5"}, "--after"},
      {{STATIONHUB_RELAY_CLIENT, "--no-such-option"}, "--no-such-option"},
      {{STATIONHUB_RELAY_CLIENT, "--duration", "nan", "127.0.0.1", "0", "0"}, "--duration"},
      {{STATIONHUB_RELAY_CLIENT, "--duration", "-5", "127.0.0.1", "0", "0"}, "--duration"},
      {{STATIONHUB_RELAY_CLIENT, "127.0.0.1", "1x", "0"}, "1x"},
      {{STATIONHUB_RELAY_CLIENT, "--port", "25500x", "127.0.0.1", "0", "0"}, "--port"},
      {{STATIONHUB_VIDARA_SIM, "--no-such-option"}, "--no-such-option"},
      {{STATIONHUB_VIDARA_SIM, "--duration", "nan"}, "--duration"},
      {{STATIONHUB_VIDARA_SIM, "--duration", "inf"}, "--duration"},
      {{STATIONHUB_CONTROLHOST, "--no-such-option"}, "--no-such-option"},
      {{STATIONHUB_VIDARA_VIEW, "--no-such-option"}, "--no-such-option"},
      {{STATIONHUB_VIDARA_VIEW, "--play", "x.avi", "--duration", "nan"}, "--duration"},
      {{STATIONHUB_VIDARA_VIEW, "--server", "127.0.0.2", "--channel", "1x"}, "--channel"},
      {{STATIONHUB_VIDARA_VIEW, "--server", "127.0.0.2", "--channel", "0"}, "--duration"},
      {{STATIONHUB_REELKEEP, "--no-such-option"}, "--no-such-option"},
      {{STATIONHUB_REELKEEP, "--relay", "127.0.0.1", "--station", "0", "--channel", "0", "--file",
        "x.avi", "--duration", "nan"},
       "--duration"},
      {{STATIONHUB_VOXCAST, "--no-such-option"}, "--no-such-option"},
      {{STATIONHUB_VOXCAST, "--relay", "127.0.0.1", "--station", "1x"}, "--station"},
  };
  for (const UsageCase& c : cases) {
    std::string shown;
    for (const std::string& a : c.argv) shown += a + " ";
    SCOPED_TRACE(shown);
    ChildProcess p(c.argv);
    ASSERT_TRUE(p.started());
    ASSERT_EQ(p.waitExit(20s), 2) << p.errors();
    EXPECT_EQ(p.output(), "");
    const std::string& e = p.errors();
    ASSERT_FALSE(e.empty());
    EXPECT_EQ(e.find('\n'), e.size() - 1) << "one line: " << e;
    EXPECT_NE(e.find(c.named), std::string::npos) << e;
  }
}

TEST_F(ProgramUsageTest, HelpDescribesOptionsAndExitCodesWithoutQtTextOrThePath) {
  const std::vector<std::string> programs = {STATIONHUB_PROGRAM,      STATIONHUB_GLIMMET,
                                             STATIONHUB_RELAY_CLIENT, STATIONHUB_VIDARA_SIM,
                                             STATIONHUB_CONTROLHOST,  STATIONHUB_VIDARA_VIEW,
                                             STATIONHUB_REELKEEP,     STATIONHUB_VOXCAST};
  for (const std::string& program : programs) {
    SCOPED_TRACE(program);
    ChildProcess p({program, "--help"});
    ASSERT_EQ(p.waitExit(20s), 0) << p.errors();
    const std::string& help = p.output();
    EXPECT_EQ(help.rfind("Usage: ", 0), 0u) << help;
    EXPECT_NE(help.find("--help"), std::string::npos) << help;
    EXPECT_NE(help.find("Exit codes"), std::string::npos) << help;
    EXPECT_NE(help.find("usage error"), std::string::npos) << help;
    EXPECT_EQ(help.find(program), std::string::npos) << "no full path: " << help;
    EXPECT_EQ(help.find("Displays help on commandline options"), std::string::npos) << help;
    EXPECT_EQ(p.errors(), "");
  }
}

}  // namespace
}  // namespace stationhub::testing
