// "stationhub config": setting stations up without the window, through the
// program as a person types it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

namespace stationhub::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Reads the file line by line without newlines; a missing file gives an empty vector, which the
// size assertions below then catch.
std::vector<std::string> linesOf(const fs::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

struct ConfigRun {
  int code;
  std::string out;
  std::string err;
};

// Runs the program as "config --config FILE" followed by the given words and waits up to 20
// seconds; a run that has not exited by then reports code -1.
ConfigRun config(const fs::path& file, std::vector<std::string> words) {
  std::vector<std::string> argv = {STATIONHUB_PROGRAM, "config", "--config", file.string()};
  argv.insert(argv.end(), words.begin(), words.end());
  ChildProcess p(argv);
  const auto code = p.waitExit(20s);
  return {code.value_or(-1), p.output(), p.errors()};
}

TEST(StationhubConfigTest, SetsAStationFromNothingAndShowsItAsTheWindowDoes) {
  const TempDir temp("config-set");
  ASSERT_TRUE(temp.valid());
  // The service's folder may not be there yet either.
  const fs::path file = temp.path() / "etc" / "Stationhub.cfg";

  // The file and its "etc" folder are both absent here, so show must report defaults without
  // creating either.
  ConfigRun show = config(file, {"show"});
  ASSERT_EQ(show.code, 0) << show.err;
  EXPECT_NE(show.out.find("not there yet"), std::string::npos) << show.out;
  EXPECT_NE(show.out.find("No station is used. Add one with: stationhub config set 0"),
            std::string::npos)
      << show.out;
  EXPECT_FALSE(fs::exists(file)) << "show writes nothing";

  ConfigRun set = config(file, {"set", "0", "address=127.6.0.2", "used=1", "channels=0,1",
                                "mode=pal", "rate=12.5", "quant=10", "iframe=64"});
  ASSERT_EQ(set.code, 0) << set.err;
  EXPECT_EQ(set.err, "");
  const auto lines = linesOf(file);
  // Station 0's two lines come first, its address and then nine numbers, and an untouched station
  // follows with address 0.0.0.0.
  ASSERT_EQ(lines.size(), 33u);
  EXPECT_EQ(lines[0], "127.6.0.2");
  EXPECT_EQ(lines[1], "1 3 6 1 1 1 1 0 0");
  EXPECT_EQ(lines[2], "0.0.0.0");
  EXPECT_EQ(lines[3], "0 2 3 0 0 0 0 0 0");

  // A second set changes only what it names.
  set = config(file, {"set", "0", "channels=1", "--config", file.string()});
  ASSERT_EQ(set.code, 0) << set.err;
  // Going from channels=0,1 to channels=1 turns only the sixth number from 1 to 0, and the
  // address, mode, rate, quant and iframe from the first set stay.
  EXPECT_EQ(linesOf(file)[1], "1 3 6 1 1 0 1 0 0");

  show = config(file, {"show"});
  ASSERT_EQ(show.code, 0) << show.err;
  // The row for station 0 shows used, address, mode, rate, quant, iframe and the channel list as
  // fixed-width columns, so the spacing here is part of what is checked.
  EXPECT_NE(show.out.find("0        yes   127.6.0.2                      pal   12.5     10     64  "
                          "    1\n"),
            std::string::npos)
      << show.out;
  EXPECT_EQ(show.out.find("No station is used"), std::string::npos) << show.out;

  // A value the window does not offer changes nothing.
  const std::string before = linesOf(file)[1];
  // One rejected value fails the whole command with exit 2, so the valid used=0 beside it is not
  // applied either.
  set = config(file, {"set", "0", "used=0", "quant=99"});
  EXPECT_EQ(set.code, 2);
  EXPECT_NE(set.err.find("quant=99"), std::string::npos) << set.err;
  EXPECT_EQ(linesOf(file)[1], before);

  const ConfigRun help = config(file, {"--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.out.find("channels=LIST"), std::string::npos) << help.out;
}

// The file the package installs reads as written, every station unused.
TEST(StationhubConfigTest, PackagedDefaultFileReadsCleanWithNoStationUsed) {
  // The packaged settings file is only read here, never written, because show writes nothing.
  const ConfigRun show = config(STATIONHUB_DEFAULT_SETTINGS, {"show"});
  ASSERT_EQ(show.code, 0) << show.err;
  EXPECT_EQ(show.err, "") << "no damaged line";
  EXPECT_EQ(show.out.find("not there yet"), std::string::npos) << show.out;
  EXPECT_NE(show.out.find("No station is used"), std::string::npos) << show.out;
  EXPECT_EQ(linesOf(STATIONHUB_DEFAULT_SETTINGS).size(), 33u);
}

TEST(StationhubConfigTest, DamagedFileIsKeptBesideAndUnreadableOneIsNotWritten) {
  const TempDir temp("config-damaged");
  ASSERT_TRUE(temp.valid());
  const fs::path file = temp.path() / "Stationhub.cfg";
  {
    std::ofstream out(file);
    out << "127.6.0.5\n1 2 3 0 0 1 0 0 0\n\nnot numbers here\n";
  }
  // The readable start of the file is kept as station 0, the file is still rewritten in full, and
  // the damaged original is copied beside it with the ".damaged" suffix.
  const ConfigRun set = config(file, {"set", "1", "used=1", "address=127.6.0.6"});
  ASSERT_EQ(set.code, 0) << set.err;
  EXPECT_NE(set.err.find("line "), std::string::npos) << "the damage is said: " << set.err;
  EXPECT_TRUE(fs::exists(temp.path() / "Stationhub.cfg.damaged"));
  const auto lines = linesOf(file);
  ASSERT_EQ(lines.size(), 33u);
  EXPECT_EQ(lines[0], "127.6.0.5");
  EXPECT_EQ(lines[2], "127.6.0.6");

  // A folder where the file should be is refused: nothing written, exit 1.
  const fs::path folder = temp.path() / "folder.cfg";
  fs::create_directory(folder);
  // A directory at the settings path ends the run with exit 1 before anything is written.
  const ConfigRun refused = config(folder, {"set", "0", "used=1"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.err.find("not a regular file"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("nothing written"), std::string::npos) << refused.err;
  EXPECT_TRUE(fs::is_directory(folder));
  // show refuses the directory with exit 1 as well, rather than reporting defaults as it does for
  // a missing file.
  EXPECT_EQ(config(folder, {"show"}).code, 1);
}

}  // namespace
}  // namespace stationhub::testing
