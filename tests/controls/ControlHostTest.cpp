// controlhost: its steps and errors in-process, and the program itself against
// the video server simulator on a loopback address of its own.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/control/ModuleLoader.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FreePorts.h"
#include "tools/controlhost/ControlHost.h"

namespace stationhub::tools {
namespace {

using stationhub::testing::freeUdpPort;

// The folder holding the test binaries, where the controlhost and vidara-sim executables are
// looked up.
std::filesystem::path binFolder() {
  return control::ModuleLoader::programFolder();
}

// Results go to `out` and failures go to `err`. A set step prints "Name := value", a get step
// prints "Name = value", and a call prints "Name -> result". Names are matched without regard to
// case: "localport" is printed as LocalPort. A value read back need not equal the value written,
// as VideoIPInterval 9 reading back as 4 shows.
TEST(ControlHostTest, RunsStepsAndReportsEachFailureOnOneLine) {
  std::ostringstream out, err;
  ControlHost host(out, err);
  ASSERT_TRUE(host.create("Vidara.VSLinkCtrlCtrl.1")) << err.str();
  for (const char* step : {"design", "set:LocalPort=24002", "get:localport", "call:VS_Link",
                           "set:VideoIPInterval=9", "get:VideoIPInterval"})
    EXPECT_TRUE(host.runStep(step)) << step << ": " << err.str();
  EXPECT_EQ(out.str(),
            "mode design\nLocalPort := 24002\nLocalPort = 24002\nVS_Link -> 2\n"
            "VideoIPInterval := 9\nVideoIPInterval = 4\n");

  // save prints the record; loading it back is accepted.
  out.str("");
  ASSERT_TRUE(host.runStep("save"));
  const std::string saved = out.str();
  // save prints "saved " and then the record as 112 hex characters, which is 56 bytes. Those
  // characters are fed back through a load step.
  ASSERT_EQ(saved.rfind("saved ", 0), 0u);
  EXPECT_EQ(saved.size(), std::string("saved \n").size() + 112);
  EXPECT_TRUE(host.runStep("load:" + saved.substr(6, 112)));

  struct Case {
    const char* step;
    const char* error;
  };
  // Every bad step returns false and writes exactly one line prefixed "controlhost: ". `err` is
  // cleared before each case so that only that line is compared.
  const Case cases[] = {
      {"get:Nope", "controlhost: unknown member: Nope\n"},
      {"set:LocalPort=port", "controlhost: bad value for LocalPort: port\n"},
      {"set:LocalPort", "controlhost: set needs NAME=VALUE: LocalPort\n"},
      {"call:VS_Link(1)", "controlhost: VS_Link takes 0 arguments, 1 given\n"},
      {"call:SendMP3Stream(4096,417)", "controlhost: bad argument 1 for SendMP3Stream: 4096\n"},
      {"call:BitRate", "controlhost: not a method: BitRate\n"},
      {"load:0011", "controlhost: load: record shorter than its header\n"},
      {"load:xyz", "controlhost: bad record: not hex\n"},
      {"wait:soon", "controlhost: bad wait: soon\n"},
      {"dance", "controlhost: unknown step: dance\n"},
  };
  for (const Case& c : cases) {
    err.str("");
    EXPECT_FALSE(host.runStep(c.step)) << c.step;
    EXPECT_EQ(err.str(), c.error);
  }

  // A data block given as hex travels as an address with its size.
  out.str("");
  // "hex:fffb" becomes a 2-byte Address value carrying its size, which passes the type check that
  // the plain number 4096 failed.
  EXPECT_TRUE(host.runStep("call:SendMP3Stream(hex:fffb,2)"));
  EXPECT_EQ(out.str(), "SendMP3Stream -> 1\n");  // not linked
}

// Uses the probe module from the test folder rather than the program folder.
TEST(ControlHostTest, PrintsEachEventOnOneLineWhateverItsText) {
  std::ostringstream out, err;
  ControlHost host(out, err);
  host.loader().setSearchProgramFolder(false);
  host.loader().setModuleFolder(CONTROLS_TEST_MODULE_DIR);
  ASSERT_TRUE(host.create("Test.ProbeCtrl.1")) << err.str();
  // Serial text as a device sends it: a line ending, a tab, a control byte.
  ASSERT_TRUE(host.runStep("call:Echo(a\tb\\c\x01\r\n)")) << err.str();
  // The tab, backslash, 0x01 byte and CR LF are printed escaped, so the event stays on one line.
  // The event line comes before the call's own line, and a method with no result prints "(no
  // result)".
  EXPECT_EQ(out.str(), "event Echoed(a\\tb\\\\c\\x01\\r\\n)\nEcho -> (no result)\n");
}

using stationhub::testing::ChildProcess;

struct ProcessResult {
  // Stays -1 when the program did not exit within the timeout.
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Waits (bounded) for the program to end and collects what it wrote.
ProcessResult finish(ChildProcess& child, std::chrono::milliseconds timeout) {
  // waitExit gives an empty optional on timeout, which value_or turns into -1.
  const std::optional<int> code = child.waitExit(timeout);
  return {code.value_or(-1), child.output(), child.errors()};
}

TEST(ControlHostProgramTest, UnknownClassIsOneLineAndANonZeroExit) {
  ChildProcess host({(binFolder() / "controlhost").string(), "Vidara.NoSuchCtrl.1", "get:BitRate"});
  ASSERT_TRUE(host.started());
  const ProcessResult r = finish(host, std::chrono::seconds(20));
  // An unknown class exits with 1, prints one error line and writes nothing to stdout.
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("controlhost: no control module lists class Vidara.NoSuchCtrl.1\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.out, "");

  // Mistakes on the command line: one line each, no usage text, a non-zero exit.
  const std::vector<std::vector<std::string>> mistakes = {
      {"--bogus", "Vidara.VSLinkCtrlCtrl.1"},
      {"--module-dir"},
      {"--module-dir", "/tmp"},  // no identifier
      {"--module", "/nonexistent/libnothing.so", "Vidara.VSLinkCtrlCtrl.1"},
  };
  // Taken by value, so inserting the program path leaves the table unchanged.
  for (std::vector<std::string> args : mistakes) {
    SCOPED_TRACE(args[0]);
    args.insert(args.begin(), (binFolder() / "controlhost").string());
    ChildProcess bad(args);
    ASSERT_TRUE(bad.started());
    const ProcessResult m = finish(bad, std::chrono::seconds(20));
    EXPECT_NE(m.exitCode, 0);
    EXPECT_EQ(m.out, "");
    int errorLines = 0;
    std::istringstream lines(m.err);
    for (std::string line; std::getline(lines, line);)
      errorLines += line.rfind("controlhost: ", 0) == 0;
    EXPECT_EQ(errorLines, 1) << m.err;
    EXPECT_EQ(m.err.find("usage:"), std::string::npos) << m.err;  // no usage text
  }

  // --list prints each class as its braced id, its program id and its quoted type name, and exits
  // with 0.
  ChildProcess list({(binFolder() / "controlhost").string(), "--list"});
  const ProcessResult l = finish(list, std::chrono::seconds(20));
  EXPECT_EQ(l.exitCode, 0);
  EXPECT_NE(l.out.find("class {A76BEFA2-F072-4318-AA16-791C83187304} Vidara.VSLinkCtrlCtrl.1 "
                       "\"VSLinkCtrl Control\""),
            std::string::npos)
      << l.out;
}

// One printed event: its name and its argument texts.
struct PrintedEvent {
  std::string name;
  std::vector<std::string> args;
};

// Parses "event Name(a, b, ...)" lines into a name and argument texts, skipping every other line.
// For example, "event HeadStreamReady(0, 1, @5, 5)" gives HeadStreamReady with "0", "1", "@5",
// "5". "()" gives no arguments, because an empty list skips the split loop.
std::vector<PrintedEvent> eventsIn(const std::string& out) {
  std::vector<PrintedEvent> events;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("event ", 0) != 0 || line.back() != ')') continue;
    const size_t open = line.find('(');
    // 6 is the length of "event ".
    PrintedEvent e{line.substr(6, open - 6), {}};
    // Drops the opening parenthesis and the final ')'.
    const std::string list = line.substr(open + 1, line.size() - open - 2);
    // Splits on ", ". When no separator is left, the rest of the list is the last argument.
    for (size_t start = 0; !list.empty();) {
      const size_t comma = list.find(", ", start);
      e.args.push_back(list.substr(start, comma - start));
      if (comma == std::string::npos) break;
      start = comma + 2;
    }
    events.push_back(std::move(e));
  }
  return events;
}

TEST(ControlHostProgramTest, LinksToTheSimulatorStreamsEnabledChannelsAndSeesItGoDown) {
  const auto sim = binFolder() / "vidara-sim";
  if (!std::filesystem::exists(sim)) GTEST_SKIP() << "vidara-sim is not built";
  const std::string address = "127.7.1.1";
  // The simulator stops answering keep-alives 2 s after the link.
  ChildProcess server({sim.string(), "--bind", address, "--mute-keepalive", "2", "--header-period",
                       "0.5", "--duration", "60"});
  ASSERT_TRUE(server.started());
  // The host is started only after the simulator reports it is listening, so VS_Link has something
  // to reach.
  ASSERT_TRUE(server.waitForOutput("listening", std::chrono::seconds(10)))
      << "simulator did not start";

  const uint16_t localPort = freeUdpPort();
  uint16_t avLocalPort = freeUdpPort();
  while (avLocalPort == localPort) avLocalPort = freeUdpPort();
  ChildProcess host({(binFolder() / "controlhost").string(), "Vidara.VSLinkCtrlCtrl.1",
                     "set:IP_Address=" + address, "set:LocalPort=" + std::to_string(localPort),
                     "set:AV_LocalPort=" + std::to_string(avLocalPort), "set:Video_0_Enable=1",
                     "set:Video_2_Enable=1", "set:Audio_0_Enable=1", "call:VS_Link", "wait:14",
                     "call:VS_unLink"});
  ASSERT_TRUE(host.started());
  // Allows 40 s, well above the wait step and the calls around it.
  const ProcessResult r = finish(host, std::chrono::seconds(40));
  // The simulator is stopped whatever the host's outcome.
  server.signal(SIGTERM);
  SCOPED_TRACE(r.err);
  EXPECT_EQ(r.exitCode, 0);
  ASSERT_NE(r.out.find("VS_Link -> 0\n"), std::string::npos) << r.out.substr(0, 2000);

  // Headers of the enabled channels, with their blocks of 5 (video) and 9 (audio) bytes.
  EXPECT_NE(r.out.find("event HeadStreamReady(0, 1, @5, 5)\n"), std::string::npos);
  EXPECT_NE(r.out.find("event HeadStreamReady(2, 1, @5, 5)\n"), std::string::npos);
  EXPECT_NE(r.out.find("event HeadStreamReady(0, 0, @9, 9)\n"), std::string::npos);

  // Frames of the enabled channels and kinds only, each block as long as its Size.
  int frames[4][2] = {};  // [channel][video]
  int serverDowns = 0;
  for (const PrintedEvent& e : eventsIn(r.out)) {
    if (e.name == "ServerDown") {
      ++serverDowns;
      EXPECT_TRUE(e.args.empty());
    }
    if (e.name != "DataStreamReady" && e.name != "HeadStreamReady") continue;
    const bool data = e.name == "DataStreamReady";
    ASSERT_EQ(e.args.size(), data ? 6u : 4u) << e.name;
    const int channel = std::stoi(e.args[0]);
    const int video = std::stoi(e.args[1]);
    // ASSERT before indexing `frames`, so a bad channel or flag cannot write outside the array.
    ASSERT_TRUE(channel >= 0 && channel < 4 && (video == 0 || video == 1)) << e.name;
    // Only Video_0, Video_2 and Audio_0 were enabled, so no event may come from any other channel
    // or kind.
    EXPECT_TRUE((channel == 0) || (channel == 2 && video == 1))
        << e.name << " for channel " << channel << " video " << video;
    if (data) {
      ++frames[channel][video];
      // The block prints as "@size", so "@" plus the Size argument shows that the block is as long
      // as Size says.
      EXPECT_EQ(e.args[4], "@" + e.args[5]);
    }
  }
  EXPECT_GT(frames[0][1], 5);
  EXPECT_GT(frames[2][1], 5);
  EXPECT_GT(frames[0][0], 5);

  // The simulator fell silent: ServerDown once, after the streams, before the unlink.
  EXPECT_EQ(serverDowns, 1) << r.out.substr(r.out.size() > 2000 ? r.out.size() - 2000 : 0);
  const size_t down = r.out.find("event ServerDown()\n");
  // The first frame comes before ServerDown, and ServerDown comes before the unlink's result line.
  EXPECT_LT(r.out.find("event DataStreamReady("), down);
  EXPECT_LT(down, r.out.find("VS_unLink -> 0\n"));
}

}  // namespace
}  // namespace stationhub::tools
