/*
 * Checks the command-line helpers at two levels. First come the free parsers for integers,
 * seconds, ports and byte counts, which must match the whole string exactly. Then a CommandLine is
 * declared with every option kind and read from argument vectors, and each test checks the
 * outcome, the error text, the values stored in the bound variables, the help layout and the
 * escaped error line. Each case reads into a freshly built declaration, so no value or error
 * carries over from an earlier read.
 */
#include "platform/CommandLine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace stationhub::platform {
namespace {

// The range -2 to 3 is inclusive, so "4" and "-3" are refused just outside it. Only an optional
// minus and digits are taken; a leading plus, spaces, hex, a decimal point and a value too large
// for long all give nullopt.
TEST(CommandLineTest, ParseIntTakesOnlyWholeNumbersInRange) {
  struct Case {
    const char* text;
    std::optional<long> expected;
  };
  const Case cases[] = {
      {"0", 0},
      {"3", 3},
      {"-2", -2},
      {"1x", std::nullopt},
      {"", std::nullopt},
      {" 1", std::nullopt},
      {"+1", std::nullopt},
      {"1 ", std::nullopt},
      {"4", std::nullopt},
      {"-3", std::nullopt},
      {"0x1", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"1.0", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(parseInt(c.text, -2, 3), c.expected) << '"' << c.text << '"';
}

// Only plain non-negative decimals pass. "-0" is refused even though it equals zero, exponent and
// hex forms are refused even when finite, and "1e999" overflows.
TEST(CommandLineTest, ParseSecondsRefusesNanInfinityNegativeAndJunk) {
  struct Case {
    const char* text;
    std::optional<double> expected;
  };
  const Case cases[] = {
      {"0", 0.0},
      {"5", 5.0},
      {"0.5", 0.5},
      {"12.25", 12.25},
      {"nan", std::nullopt},
      {"NaN", std::nullopt},
      {"inf", std::nullopt},
      {"-5", std::nullopt},
      {"-0", std::nullopt},
      {"5s", std::nullopt},
      {"", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
      {".", std::nullopt},
      {" 5", std::nullopt},
      {"1e999", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parseSeconds(c.text), c.expected) << '"' << c.text << '"';
  // Digits alone can still overflow a double.
  EXPECT_EQ(parseSeconds(std::string(400, '9')), std::nullopt);
}

// parsePort itself accepts 0; the port option declared below refuses 0 with "from 1 to 65535", so
// that lower bound belongs to the option, not to this parser.
TEST(CommandLineTest, ParsePortCoversTheWholeRange) {
  EXPECT_EQ(parsePort("0"), 0);
  EXPECT_EQ(parsePort("65535"), 65535);
  EXPECT_EQ(parsePort("65536"), std::nullopt);
  EXPECT_EQ(parsePort("-1"), std::nullopt);
  EXPECT_EQ(parsePort("25500x"), std::nullopt);
}

// Units are powers of 1024 (k or K shifts by 10, M by 20, G by 30, T by 40), and lowercase m is
// refused. 16777215T is (2^24-1)<<40, which still fits in 64 bits; 16777216T would be 2^64 and is
// refused. Zero is refused in any unit.
TEST(CommandLineTest, ParseByteCountTakesDigitsAndOneUnit) {
  struct Case {
    std::string text;
    std::optional<uint64_t> bytes;
  };
  const Case cases[] = {
      {"1", 1},
      {"512M", 512ull << 20},
      {"3k", 3ull << 10},
      {"3K", 3ull << 10},
      {"2G", 2ull << 30},
      {"1T", 1ull << 40},
      {"18446744073709551615", ~0ull},
      {"16777215T", 16777215ull << 40},
      {"16777216T", std::nullopt},  // past 64 bits
      {"18446744073709551616", std::nullopt},
      {"0", std::nullopt},
      {"0K", std::nullopt},
      {"", std::nullopt},
      {"+5", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"5KB", std::nullopt},
      {"5m", std::nullopt},
      {"-1", std::nullopt},
      // Text after a zero byte is text all the same.
      {std::string("1\0K", 3), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parseByteCount(c.text), c.bytes) << c.text;
}

// A program's declarations, as the programs make them, read afresh for each case.
struct Declared {
  bool quiet = false;
  std::string relay;
  std::vector<std::string> binds;
  // The -1 defaults mark a value as unread, since every accepted station, duration, segment and
  // channel lies at 0 or above.
  int station = -1;
  int port = 25500;
  double duration = -1;
  double segment = -1;
  int mode = 0;
  std::string host;
  int channel = -1;
  // The program name and the first usage line become the "Usage:" line of help(), and the last
  // argument becomes the description line under it.
  CommandLine line{"prog", {"prog [options] HOST CHANNEL"}, "Does things."};

  // Each declaration binds a member, and a successful read writes into it. The error messages
  // below are built from the value names and ranges given here.
  Declared() {
    line.flag("--quiet", "no progress lines", quiet);
    line.text("--relay", "HOST", "the relay's address", relay);
    line.texts("--bind", "ADDR", "serve on ADDR; repeatable", binds);
    line.integer("--station", "S", "station 0-15", 0, 15, station);
    line.port("--relay-port", "P", "the relay's port", port);
    // The third field makes the lower bound exclusive: this option reports "above 0 to 1000000",
    // while --segment's two-field range reports "from 1 to 10000000".
    line.seconds("--duration", "SECONDS", "stop after this long", {0, 1e6, true}, duration);
    line.seconds("--segment", "SECONDS", "files of this length", {1, 1e7}, segment);
    // The lambda's return value decides acceptance. "pal" sets 3, "ntsc" sets 1 and anything else
    // sets 0 and fails, and "pal or ntsc" becomes the text after "not" in the error.
    line.custom("--mode", "pal|ntsc", "video mode", "pal or ntsc", [this](const std::string& v) {
      mode = v == "pal" ? 3 : v == "ntsc" ? 1 : 0;
      return mode != 0;
    });
    line.positional("HOST", host);
    // A bounded positional is checked like parseInt, so "+1" and "4" are refused with the
    // positional's name as the prefix.
    line.positional("CHANNEL", 0, 3, channel);
  }
};

// Arguments are read left to right, and the first decisive one wins: "--help" before an unknown
// option gives kHelp, but an unknown option before it is the error. Options may sit between
// positionals. Bad values are echoed verbatim, so " 1" shows two spaces after the colon.
TEST(CommandLineTest, ReadsEachKindAndNamesTheBadOptionOrValue) {
  struct Case {
    std::vector<std::string> args;
    CommandLine::Outcome outcome;
    // The error's text, or for kRun a check of what was read.
    std::string error;
  };
  using O = CommandLine::Outcome;
  const Case cases[] = {
      {{"h", "2"}, O::kRun, ""},
      {{"--quiet", "--relay", "r", "--bind", "a", "--bind=b", "h", "--station", "15", "2"},
       O::kRun,
       ""},
      {{"--help", "--no-such"}, O::kHelp, ""},
      {{"-h"}, O::kHelp, ""},
      {{"--no-such", "--help"}, O::kError, "unknown option: --no-such"},
      {{"--no-such=1", "h", "2"}, O::kError, "unknown option: --no-such"},
      {{"h", "2", "--relay"}, O::kError, "--relay needs a value"},
      {{"--quiet=1", "h", "2"}, O::kError, "--quiet takes no value"},
      {{"h"}, O::kError, "needs HOST CHANNEL"},
      {{"h", "2", "x"}, O::kError, "unexpected argument: x"},
      {{"h", "4"}, O::kError, "CHANNEL: not a whole number from 0 to 3: 4"},
      {{"h", "+1"}, O::kError, "CHANNEL: not a whole number from 0 to 3: +1"},
      {{"--station", "16", "h", "2"}, O::kError, "--station: not a whole number from 0 to 15: 16"},
      {{"--station", " 1", "h", "2"}, O::kError, "--station: not a whole number from 0 to 15:  1"},
      {{"--station", "+1", "h", "2"}, O::kError, "--station: not a whole number from 0 to 15: +1"},
      {{"--station", "1e1", "h", "2"},
       O::kError,
       "--station: not a whole number from 0 to 15: 1e1"},
      {{"--station=0x1", "h", "2"}, O::kError, "--station: not a whole number from 0 to 15: 0x1"},
      {{"--relay-port", "0", "h", "2"}, O::kError, "--relay-port: not a port from 1 to 65535: 0"},
      {{"--relay-port", "-1", "h", "2"}, O::kError, "--relay-port: not a port from 1 to 65535: -1"},
      {{"--duration", "0", "h", "2"},
       O::kError,
       "--duration: not a number of seconds above 0 to 1000000: 0"},
      {{"--duration", "0x10", "h", "2"},
       O::kError,
       "--duration: not a number of seconds above 0 to 1000000: 0x10"},
      {{"--duration", "1e1", "h", "2"},
       O::kError,
       "--duration: not a number of seconds above 0 to 1000000: 1e1"},
      {{"--duration", " 1", "h", "2"},
       O::kError,
       "--duration: not a number of seconds above 0 to 1000000:  1"},
      {{"--duration", "+1", "h", "2"},
       O::kError,
       "--duration: not a number of seconds above 0 to 1000000: +1"},
      {{"--duration", "nan", "h", "2"},
       O::kError,
       "--duration: not a number of seconds above 0 to 1000000: nan"},
      {{"--segment", "0.5", "h", "2"},
       O::kError,
       "--segment: not a number of seconds from 1 to 10000000: 0.5"},
      {{"--mode", "secam", "h", "2"}, O::kError, "--mode: not pal or ntsc: secam"},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    // A new Declared for each case keeps the bound members and error() from one read out of the
    // next.
    Declared d;
    EXPECT_EQ(d.line.read(c.args), c.outcome);
    EXPECT_EQ(d.line.error(), c.error);
  }

  // What a good line reads into the targets.
  Declared d;
  // Both "--relay=r" and "--relay r" forms are accepted, and a repeated --bind appends in order.
  ASSERT_EQ(d.line.read({"--quiet", "--relay=r", "--bind", "a", "--bind", "b", "h", "--station",
                         "15", "--relay-port", "65535", "--duration", "0.5", "--segment", "1",
                         "--mode", "ntsc", "3"}),
            CommandLine::Outcome::kRun);
  EXPECT_TRUE(d.quiet);
  EXPECT_EQ(d.relay, "r");
  EXPECT_EQ(d.binds, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(d.station, 15);
  EXPECT_EQ(d.port, 65535);
  EXPECT_EQ(d.duration, 0.5);
  EXPECT_EQ(d.segment, 1.0);
  // 1 is what the custom lambda stores for "ntsc".
  EXPECT_EQ(d.mode, 1);
  EXPECT_EQ(d.host, "h");
  EXPECT_EQ(d.channel, 3);
  EXPECT_TRUE(d.line.given("--relay"));
  // given() reports only the options that appeared in a read, so a fresh declaration reports none.
  EXPECT_FALSE(Declared().line.given("--relay"));
}

// Once the last positional is filled, rest() takes every remaining argument unparsed, so a later
// "--dir" or "--help" becomes a step instead of an option or help.
TEST(CommandLineTest, RestTakesEverythingAfterTheLastPositionalAsItIs) {
  std::string dir;
  std::string identifier;
  std::vector<std::string> steps;
  CommandLine line("host", {"host [--dir DIR] IDENTIFIER [STEP...]"}, "");
  line.text("--dir", "DIR", "look in DIR", dir);
  // The false makes IDENTIFIER optional, which is why an empty line still gives kRun.
  line.positional("IDENTIFIER", identifier, false);
  line.rest(steps);
  ASSERT_EQ(line.read({"--dir", "d", "id", "--dir", "get:x", "--help"}),
            CommandLine::Outcome::kRun);
  EXPECT_EQ(dir, "d");
  EXPECT_EQ(identifier, "id");
  EXPECT_EQ(steps, (std::vector<std::string>{"--dir", "get:x", "--help"}));
  // The identifier is optional here: the program decides.
  EXPECT_EQ(line.read({}), CommandLine::Outcome::kRun);
}

// Help text is wrapped at two points. A help text with newlines is indented at the same column on
// each line. Exit code 2 always carries the built-in usage-error text, and a description added for
// it goes on a continuation line indented five spaces.
TEST(CommandLineTest, HelpListsTheOptionsInOneColumnAndTheExitCodes) {
  Declared d;
  d.line.section("Fault switches:");
  bool drop = false;
  d.line.flag("--drop-every-fragment-of-every-channel", "drop\nall", drop);
  d.line.notes("Progress goes to standard error.");
  d.line.exitCode(0, "ended normally");
  d.line.exitCode(2, "the file cannot be created");
  d.line.exitCode(3, "the module is missing");
  const std::string help = d.line.help();
  EXPECT_EQ(help.rfind("Usage: prog [options] HOST CHANNEL\nDoes things.\n\n", 0), 0u) << help;
  // Every option's help starts at one column, after the longest option but at most at 30; a
  // longer option has its help on the next line.
  EXPECT_NE(help.find("  --quiet                     no progress lines\n"), std::string::npos)
      << help;
  EXPECT_NE(help.find("  --duration SECONDS          stop after this long\n"), std::string::npos);
  EXPECT_NE(help.find("\nFault switches:\n  --drop-every-fragment-of-every-channel\n"
                      "                              drop\n                              all\n"),
            std::string::npos)
      << help;
  // "--help" is listed automatically after the declared options, and the notes follow it after a
  // blank line.
  EXPECT_NE(help.find("  --help                      show this text\n\nProgress goes to standard "
                      "error.\n"),
            std::string::npos)
      << help;
  EXPECT_NE(help.find("\nExit codes:\n  0  ended normally\n  2  usage error (the bad option or "
                      "value is named);\n     the file cannot be created\n  3  the module is "
                      "missing\n"),
            std::string::npos)
      << help;
}

// errorLine wraps any message as "name: message (see name --help)".
TEST(CommandLineTest, ErrorLineNamesTheProgramAndItsHelp) {
  CommandLine line("reelkeep", {"reelkeep"}, "");
  EXPECT_EQ(line.errorLine("--relay is required"),
            "reelkeep: --relay is required (see reelkeep --help)");
  // What was typed may hold a newline or a terminal's escape sequence: the
  // line shows them escaped and stays one line.
  EXPECT_EQ(line.read({"--s\n\x1b[2J\t\x7f"}), CommandLine::Outcome::kError);
  // Control characters are shown as escapes, newline and tab as \n and \t, and ESC and DEL as \x1b
  // and \x7f, so the message cannot move the cursor or span lines.
  EXPECT_EQ(line.errorLine(line.error()),
            "reelkeep: unknown option: --s\\n\\x1b[2J\\t\\x7f (see reelkeep --help)");
}

}  // namespace
}  // namespace stationhub::platform
