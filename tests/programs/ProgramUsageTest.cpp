// Every program's command line: a bad option or value is named in one line on
// standard error and ends the program with exit code 2; --help describes the
// program, its options and exit codes in a text of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"

namespace stationhub::testing {
namespace {

using namespace std::chrono_literals;

// argv[0] is the program's path. named is a piece of text that the one line on standard error must
// contain, either an option, a bad value or a phrase.
struct UsageCase {
  std::vector<std::string> argv;
  // What the one line must name.
  std::string named;
};

class ProgramUsageTest : public ::testing::Test {
 protected:
  // Runs before each test in this fixture, so the variables are already gone when any ChildProcess
  // starts.
  void SetUp() override {
    // Qt's warning about an unset XDG_RUNTIME_DIR must not add a line either.
    ::unsetenv("XDG_RUNTIME_DIR");
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
  }
};

// Joins the fixed cases with cases generated for every numeric option. Each run must exit with 2,
// write nothing on standard output, and write exactly one line on standard error that contains
// named.
TEST_F(ProgramUsageTest, BadOptionOrNumberGivesExitTwoAndOneLineNamingIt) {
  // Some named texts are phrases, not the argument: station 4 gives "0 to 3", and a missing
  // dependency gives "--event-max needs --events". "255OO" ends in the letter O, not zeros.
  const UsageCase cases[] = {
      {{STATIONHUB_PROGRAM, "--no-such-option"}, "--no-such-option"},
      {{STATIONHUB_PROGRAM, "--headless", "--relay-port", "255OO"}, "255OO"},
      {{STATIONHUB_PROGRAM, "test", "0", "--local-port", "-1"}, "--local-port"},
      {{STATIONHUB_PROGRAM, "--headless", "--events", "ev", "--events-keep-bytes", "20X"}, "20X"},
      {{STATIONHUB_PROGRAM, "--headless", "--events", "ev", "--event-quiet", "0"}, "--event-quiet"},
      {{STATIONHUB_PROGRAM, "--headless", "--event-max", "60"}, "--event-max needs --events"},
      {{STATIONHUB_PROGRAM, "config", "frob"}, "frob"},
      {{STATIONHUB_PROGRAM, "config", "set", "4", "used=1"}, "0 to 3"},
      {{STATIONHUB_PROGRAM, "config", "set", "0"}, "KEY=VALUE"},
      {{STATIONHUB_PROGRAM, "config", "set", "0", "used=1", "rate=24"}, "rate=24"},
      {{STATIONHUB_PROGRAM, "config", "set", "0", "colour=red"}, "colour"},
      {{STATIONHUB_PROGRAM, "config", "show", "0"}, "show"},
      {{STATIONHUB_PROGRAM, "config", "--no-such-option", "show"}, "--no-such-option"},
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
      {{STATIONHUB_REELKEEP, "--relay", "127.0.0.1", "--stream", "0-4", "--file", "x.avi"},
       "--stream"},
      {{STATIONHUB_REELKEEP, "--relay", "127.0.0.1", "--stream", "01", "--file", "x.avi"},
       "--stream"},
      {{STATIONHUB_VOXCAST, "--no-such-option"}, "--no-such-option"},
      {{STATIONHUB_VOXCAST, "--relay", "127.0.0.1", "--station", "1x"}, "--station"},
      {{STATIONHUB_PROGRAM, "--http", "8550", "--http-user", "u"}, "--http-password-file"},
      {{STATIONHUB_PROGRAM, "--http", "8550", "--http-cert", "c.pem"}, "--http-key"},
      {{STATIONHUB_PROGRAM, "--http-user", "u", "--http-password-file", "f"}, "need --http"},
  };
  // Every number a program takes is read whole: a blank, a sign or an
  // exponent is refused, and so is hexadecimal where seconds are taken.
  struct NumberArgument {
    // Each bad value is appended after these arguments.
    std::vector<std::string> before;  // the program and what comes before the value
    std::string named;
    // When false, the hexadecimal case is not generated for this option.
    bool seconds;
    // Around the value, for options that take a number within a text.
    std::string prefix = {};
    std::string suffix = {};
  };
  const NumberArgument numbers[] = {
      {{STATIONHUB_PROGRAM, "--relay-port"}, "--relay-port", false},
      {{STATIONHUB_PROGRAM, "--uplink-port"}, "--uplink-port", false},
      {{STATIONHUB_PROGRAM, "--local-port"}, "--local-port", false},
      {{STATIONHUB_PROGRAM, "--http"}, "--http", false},
      {{STATIONHUB_PROGRAM, "test"}, "station", false},
      {{STATIONHUB_GLIMMET, "--relay-port"}, "--relay-port", false},
      {{STATIONHUB_GLIMMET, "--station"}, "--station", false},
      {{STATIONHUB_GLIMMET, "--channel"}, "--channel", false},
      {{STATIONHUB_GLIMMET, "--after"}, "--after", true},
      {{STATIONHUB_GLIMMET, "--duration"}, "--duration", true},
      {{STATIONHUB_RELAY_CLIENT, "--port"}, "--port", false},
      {{STATIONHUB_RELAY_CLIENT, "--duration"}, "--duration", true},
      {{STATIONHUB_RELAY_CLIENT, "127.0.0.1"}, "STATION", false},
      {{STATIONHUB_RELAY_CLIENT, "127.0.0.1", "0"}, "CHANNEL", false},
      {{STATIONHUB_VIDARA_SIM, "--duration"}, "--duration", true},
      {{STATIONHUB_VIDARA_SIM, "--keepalive-timeout"}, "--keepalive-timeout", true},
      {{STATIONHUB_VIDARA_SIM, "--reboot-time"}, "--reboot-time", true},
      {{STATIONHUB_VIDARA_SIM, "--header-period"}, "--header-period", true},
      {{STATIONHUB_VIDARA_SIM, "--motion"}, "--motion", false, "", ":1"},
      {{STATIONHUB_VIDARA_SIM, "--motion"}, "--motion", true, "0:"},
      {{STATIONHUB_VIDARA_SIM, "--mute-keepalive"}, "--mute-keepalive", true},
      {{STATIONHUB_VIDARA_SIM, "--refuse-link"}, "--refuse-link", false},
      {{STATIONHUB_VIDARA_SIM, "--refuse-config"}, "--refuse-config", false},
      {{STATIONHUB_VIDARA_SIM, "--probe-status"}, "--probe-status", false},
      {{STATIONHUB_VIDARA_SIM, "--drop-every"}, "--drop-every", false},
      {{STATIONHUB_VIDARA_VIEW, "--channel"}, "--channel", false},
      {{STATIONHUB_VIDARA_VIEW, "--local-port"}, "--local-port", false},
      {{STATIONHUB_VIDARA_VIEW, "--duration"}, "--duration", true},
      {{STATIONHUB_VIDARA_VIEW, "--after"}, "--after", true},
      {{STATIONHUB_REELKEEP, "--station"}, "--station", false},
      {{STATIONHUB_REELKEEP, "--channel"}, "--channel", false},
      {{STATIONHUB_REELKEEP, "--relay-port"}, "--relay-port", false},
      {{STATIONHUB_REELKEEP, "--duration"}, "--duration", true},
      {{STATIONHUB_REELKEEP, "--segment"}, "--segment", true},
      {{STATIONHUB_REELKEEP, "--keep-bytes"}, "--keep-bytes", false},
      {{STATIONHUB_VOXCAST, "--station"}, "--station", false},
      {{STATIONHUB_VOXCAST, "--relay-port"}, "--relay-port", false},
      {{STATIONHUB_VOXCAST, "--uplink-port"}, "--uplink-port", false},
      {{STATIONHUB_VOXCAST, "--duration"}, "--duration", true},
  };
  // Starts with the fixed cases; the generated cases are appended to it.
  std::vector<UsageCase> all(std::begin(cases), std::end(cases));
  for (const NumberArgument& n : numbers) {
    // Every numeric option gets these three bad values. Options taking seconds also get "0x10", so
    // --duration yields four cases and --relay-port three.
    std::vector<std::string> bad = {" 1", "+1", "1e1"};
    if (n.seconds) bad.push_back("0x10");
    for (const std::string& value : bad) {
      UsageCase c{n.before, n.named};
      // For the first --motion entry this gives " 1:1", "+1:1" and "1e1:1".
      c.argv.push_back(n.prefix + value + n.suffix);
      // The relay client's STATION comes before its CHANNEL.
      if (n.named == "STATION") c.argv.push_back("0");
      all.push_back(c);
    }
  }
  for (const UsageCase& c : all) {
    std::string shown;
    // Bracketing each argument makes a leading blank such as " 1" visible in the failure trace.
    for (const std::string& a : c.argv) shown += "[" + a + "] ";
    SCOPED_TRACE(shown);
    ChildProcess p(c.argv);
    ASSERT_TRUE(p.started());
    // A run that does not end within 20 s has no exit code, so it fails this check too. Standard
    // error is shown to explain the failure.
    ASSERT_EQ(p.waitExit(20s), 2) << p.errors();
    EXPECT_EQ(p.output(), "");
    const std::string& e = p.errors();
    ASSERT_FALSE(e.empty());
    // The first newline must be the last character. A message with no trailing newline, or one
    // spread over two lines, fails this check.
    EXPECT_EQ(e.find('\n'), e.size() - 1) << "one line: " << e;
    EXPECT_NE(e.find(c.named), std::string::npos) << e;
  }
}

// A sound device that cannot be opened is not a usage error: a script tells
// the two apart by the exit code, which --help lists.
TEST_F(ProgramUsageTest, VoxcastWithoutItsSoundDeviceEndsWithExitCodeFour) {
  ChildProcess help({STATIONHUB_VOXCAST, "--help"});
  ASSERT_EQ(help.waitExit(20s), 0) << help.errors();
  // The leading newline and two-space indent match an entry of the exit-code list, not just a
  // mention of the encoder anywhere.
  EXPECT_NE(help.output().find("\n  4  the MP3 encoder"), std::string::npos) << help.output();
  // The station is never reached: the capture device fails before anything is sent.
  ChildProcess p({STATIONHUB_VOXCAST, "--relay", "127.0.0.1", "--station", "0", "--audio-in",
                  "stationhub-no-such-pcm", "--duration", "1"});
  ASSERT_TRUE(p.started());
  // Exit 4, not the usage error's 2, is what a script uses to tell a missing device apart from a
  // bad command line.
  ASSERT_EQ(p.waitExit(20s), 4) << p.errors();
  // The last line says which device or encoder and why.
  const std::string& e = p.errors();
  ASSERT_FALSE(e.empty());
  // Searching from size-2 skips the trailing newline. For "a\nvoxcast: x\n" (size 13) it finds
  // index 1, so the last line starts at 2. With a single line it finds npos, and the whole text is
  // taken.
  const size_t last = e.rfind('\n', e.size() - 2);
  const std::string line = e.substr(last == std::string::npos ? 0 : last + 1);
  // An rfind anchored at 0 is a starts-with check.
  EXPECT_EQ(line.rfind("voxcast: ", 0), 0u) << e;
  // Either the device or the encoder may be what fails, so the line may name either.
  EXPECT_TRUE(line.find("stationhub-no-such-pcm") != std::string::npos ||
              line.find("MP3 encoder") != std::string::npos)
      << e;
}

// Off screen the programs' standard error holds their own lines only: no note
// of Qt's offscreen platform ("does not support propagateSizeHints()", once
// for each window), none about XDG_RUNTIME_DIR, and no line of ALSA's own
// without --verbose (voxcast's capture device does not exist).
TEST_F(ProgramUsageTest, OffScreenTheProgramsWriteOnlyTheirOwnLines) {
  // Each run is bounded by --duration 1 or is a one-shot listing. The file to play does not exist,
  // and neither does the capture device.
  const std::vector<std::string> runs[] = {
      {STATIONHUB_GLIMMET, "--relay", "127.84.0.1", "--duration", "1"},
      {STATIONHUB_VIDARA_VIEW, "--server", "127.84.0.2", "--channel", "0", "--duration", "1"},
      {STATIONHUB_VIDARA_VIEW, "--play", "/nonexistent/x.avi", "--duration", "1"},
      {STATIONHUB_VOXCAST, "--relay", "127.84.0.1", "--station", "0", "--audio-in",
       "stationhub-no-such-pcm", "--duration", "1"},
      {STATIONHUB_CONTROLHOST, "--list"},
  };
  for (const std::vector<std::string>& argv : runs) {
    SCOPED_TRACE(argv[0] + " " + argv[1] + " " + argv[2]);
    ChildProcess p(argv);
    ASSERT_TRUE(p.started());
    // Any exit code is accepted here; only the noise on standard error is checked.
    ASSERT_TRUE(p.waitExit(30s).has_value()) << p.errors();
    const std::string& e = p.errors();
    for (const char* noise :
         {"propagateSizeHints", "QStandardPaths", "XDG_RUNTIME_DIR", "ALSA lib"})
      EXPECT_EQ(e.find(noise), std::string::npos) << noise << " in:\n" << e;
  }
}

// Runs --help for every program. Each must exit 0 with nothing on standard error, and standard
// output must start with "Usage: " and mention --help, the exit codes and the usage error.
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
    // program is the full path used to start it, so finding it means the help shows the path
    // instead of a plain program name.
    EXPECT_EQ(help.find(program), std::string::npos) << "no full path: " << help;
    // This is the help line Qt adds by default; each program's help is its own text without it.
    EXPECT_EQ(help.find("Displays help on commandline options"), std::string::npos) << help;
    EXPECT_EQ(p.errors(), "");
  }
}

}  // namespace
}  // namespace stationhub::testing
