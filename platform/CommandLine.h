#pragma once

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace stationhub::platform {

// Strict number parsing for the programs' command lines: the whole text must
// be the number. Leading blanks, a leading '+', trailing characters ("1x"),
// an empty text and values out of range are all refused, so that a typing
// error is a usage error and never a different number.

// A decimal integer in [min, max].
inline std::optional<long> parseInt(const std::string& text, long min, long max) {
  if (text.empty() || (text[0] != '-' && (text[0] < '0' || text[0] > '9'))) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || end != text.c_str() + text.size() || value < min || value > max)
    return std::nullopt;
  return value;
}

// A duration in seconds: a finite decimal number >= 0 ("2", "0.5"). "nan",
// "inf", negative values, hexadecimal and exponents are refused.
inline std::optional<double> parseSeconds(const std::string& text) {
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if ((c < '0' || c > '9') && c != '.') return std::nullopt;
  }
  errno = 0;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (errno != 0 || end != text.c_str() + text.size() || !std::isfinite(value) || value < 0)
    return std::nullopt;
  return value;
}

// A UDP or TCP port, 0 to 65535.
inline std::optional<int> parsePort(const std::string& text) {
  const auto value = parseInt(text, 0, 65535);
  if (!value) return std::nullopt;
  return static_cast<int>(*value);
}

// A byte count above 0 with an optional unit: digits only, then K (or k), M,
// G or T, powers of 1024 ("512M"). Counts that do not fit in 64 bits are refused.
inline std::optional<uint64_t> parseByteCount(const std::string& text) {
  if (text.empty() || text[0] < '0' || text[0] > '9') return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
  if (errno != 0) return std::nullopt;
  int shift = 0;
  const std::string unit = text.substr(static_cast<size_t>(end - text.c_str()));
  if (unit == "K" || unit == "k")
    shift = 10;
  else if (unit == "M")
    shift = 20;
  else if (unit == "G")
    shift = 30;
  else if (unit == "T")
    shift = 40;
  else if (!unit.empty())
    return std::nullopt;
  if (value == 0 || (shift > 0 && value > (~0ull >> shift))) return std::nullopt;
  return static_cast<uint64_t>(value) << shift;
}

// A server address as --http and --rtsp take it: "PORT" (then on
// `defaultHost`), "HOST:PORT" or "[IPv6]:PORT", the port a plain decimal from
// `minPort` to 65535. False for anything else; host and port are then as they
// were.
bool parseHostAndPort(std::string_view text, const char* defaultHost, int minPort,
                      std::string& host, int& port);

// Exit codes every program shares; the others are each program's own.
inline constexpr int kExitOk = 0;
inline constexpr int kExitUsage = 2;

// One program's command line: the options it declares, each with the kind of
// value it takes, read strictly; its positional arguments; and its --help,
// built from the same declarations with the exit codes. A bad option or value
// is named in one line on standard error and ends the program with
// kExitUsage:
//
//   CommandLine line("relay-client", {"relay-client [options] HOST STATION CHANNEL"}, about);
//   line.port("--port", "N", "the relay port (default 25500)", port);
//   line.positional("HOST", host);
//   if (const auto exit = line.parse(argc, argv)) return *exit;
//
// Options are "--name VALUE" or "--name=VALUE", anywhere among the positional
// arguments; "--help" and "-h" show the help. An option given twice keeps its
// last value (repeatable ones keep every value).
class CommandLine {
 public:
  // `synopsis`: the usage lines, without "Usage: ". `about`: what the program
  // does, shown under them.
  CommandLine(std::string program, std::vector<std::string> synopsis, std::string about);

  // Options. `help` is the option's text in --help; a '\n' in it starts an
  // indented continuation line.
  void flag(const std::string& name, const std::string& help, bool& target);
  void text(const std::string& name, const std::string& value, const std::string& help,
            std::string& target);
  // Repeatable: each value is added.
  void texts(const std::string& name, const std::string& value, const std::string& help,
             std::vector<std::string>& target);
  // A whole decimal number in [min, max].
  void integer(const std::string& name, const std::string& value, const std::string& help, int min,
               int max, int& target);
  // A port in [min, max] (1 to 65535 unless given).
  void port(const std::string& name, const std::string& value, const std::string& help, int& target,
            int min = 1, int max = 65535);
  // Seconds: a plain decimal number (no sign, exponent or blanks) in the
  // range; `above` makes `min` itself refused ("above 0").
  struct SecondsRange {
    double min = 0;
    double max = 1e6;
    bool above = false;
  };
  void seconds(const std::string& name, const std::string& value, const std::string& help,
               SecondsRange range, double& target);
  // A value of a form of its own: `take` returns whether it could use the
  // text; else the error says "NAME: not EXPECTED: TEXT".
  void custom(const std::string& name, const std::string& value, const std::string& help,
              std::string expected, std::function<bool(const std::string&)> take);
  // A heading line among the options in --help.
  void section(const std::string& title);

  // Positional arguments in order. A text, or a whole number in [min, max];
  // `required` ones missing give "needs A B C".
  void positional(const std::string& name, std::string& target, bool required = true);
  void positional(const std::string& name, int min, int max, int& target);
  // Everything after the last positional argument, taken as it is (options
  // too): the steps of a host program.
  void rest(std::vector<std::string>& target);

  // Text shown after the options in --help.
  void notes(const std::string& text);
  // An exit code and what it means, for --help. Code kExitUsage starts with
  // "usage error (the bad option or value is named)"; meanings given for it
  // are added after.
  void exitCode(int code, const std::string& meaning);

  enum class Outcome { kRun, kHelp, kError };
  // Reads the arguments (without the program name); nothing is printed. On
  // kError, error() is the message.
  Outcome read(const std::vector<std::string>& args);
  // Reads argv[1..argc): returns nothing when the program is to run, else the
  // exit code after the help went to standard output or the error line to
  // standard error.
  std::optional<int> parse(int argc, char** argv);

  // Whether an option was on the command line.
  bool given(const std::string& name) const;
  const std::string& error() const { return error_; }
  std::string help() const;
  // The one line of a usage error found after reading (a missing or a
  // conflicting option): "PROGRAM: MESSAGE (see PROGRAM --help)". Control
  // characters of the message (from what was typed) are shown as C escapes,
  // so that it stays one line and sends the terminal nothing.
  std::string errorLine(const std::string& message) const;
  // Prints errorLine(message) on standard error; returns kExitUsage.
  int usageError(const std::string& message) const;

 private:
  enum class Kind { kFlag, kText, kTexts, kInteger, kPort, kSeconds, kCustom, kSection };
  struct Option {
    Kind kind = Kind::kFlag;
    std::string name;
    std::string value;
    std::string help;
    void* target = nullptr;
    long min = 0;
    long max = 0;
    SecondsRange range;
    std::string expected;
    std::function<bool(const std::string&)> take;
    bool given = false;
  };
  struct Positional {
    std::string name;
    std::string* text = nullptr;
    int* number = nullptr;
    int min = 0;
    int max = 0;
    bool required = true;
  };

  Option& add(Kind kind, const std::string& name, const std::string& value, const std::string& help,
              void* target);
  Option* find(const std::string& name);
  // Takes `text` for `option`; false with error_ set when it is not a value of its kind.
  bool take(Option& option, const std::string& text);
  bool takePositional(const Positional& p, const std::string& text);

  std::string program_;
  std::vector<std::string> synopsis_;
  std::string about_;
  std::vector<Option> options_;
  std::vector<Positional> positionals_;
  std::vector<std::string>* rest_ = nullptr;
  std::string notes_;
  std::vector<std::pair<int, std::string>> exitCodes_;
  std::string error_;
};

// Qt warns on standard error when XDG_RUNTIME_DIR is unset (under sudo, cron,
// a container) and then uses a folder in /tmp. Call before the QApplication:
// when unset, sets it to /tmp/runtime-UID, made private to this user, so that
// the program starts quietly. A folder there that is not this user's own with
// mode 0700 is left alone (the variable stays unset and Qt says why).
inline void setRuntimeFolderWhenUnset() {
  const char* current = std::getenv("XDG_RUNTIME_DIR");
  if (current != nullptr && current[0] != '\0') return;
  const std::string folder = "/tmp/runtime-" + std::to_string(::getuid());
  ::mkdir(folder.c_str(), 0700);
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid() ||
      (info.st_mode & 0777) != 0700)
    return;
  ::setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
}

}  // namespace stationhub::platform
