/*
 * Lets a program register options, positional arguments and a rest list, each bound to a caller's
 * variable through a stored pointer, so those variables must outlive the reads that fill them.
 * read walks the arguments in order: find matches an option by name, take converts its value into
 * the target and takePositional fills positionals in order, while any failure leaves its message
 * in error_. parse wraps read, printing help() or one usage line built by errorLine. help lays out
 * the option table and exit codes. parseHostAndPort is separate and splits "port", "host:port" or
 * "[v6]:port".
 */
#include "platform/CommandLine.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace stationhub::platform {
namespace {

// The fixed first meaning of kExitUsage in the help's exit code list, placed ahead of any meaning
// registered for that code.
constexpr const char* kUsageMeaning = "usage error (the bad option or value is named)";
// Where the options' help starts in --help: after the longest option, at least
// this far and at most that far (a longer option has its help on the next line).
constexpr size_t kLeastColumn = 22;
// Example: "  --port PORT" is 13 characters, and plus 2 that gives 15, so the column stays 22; an
// option 40 characters wide clamps the column to 30 and has its help start on the next line.
constexpr size_t kMostColumn = 30;

// A bound as a person writes it: "0", "0.1", "1000000".
std::string number(double value) {
  char text[32];
  // Whole values under 1e15 print with %.0f, so 1000000 shows as "1000000" and not %g's "1e+06";
  // 0.1 goes to %g and shows as "0.1".
  if (std::fabs(value) < 1e15 && value == std::floor(value))
    std::snprintf(text, sizeof text, "%.0f", value);
  else
    std::snprintf(text, sizeof text, "%g", value);
  return text;
}

// What a person typed, shown in a message of one line: control characters
// (a newline, a tab, an escape sequence for the terminal) as C escapes.
std::string printable(const std::string& text) {
  std::string out;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    // Bytes 0x20 and up, except DEL, pass unchanged, UTF-8 bytes above 0x7F included; ESC (0x1B)
    // becomes "\x1b".
    if (u >= 0x20 && u != 0x7F) {
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02x", u);
      out += escape;
    }
  }
  return out;
}

// `text` after `indent`, its continuation lines ('\n') indented as far.
std::string indented(const std::string& text, size_t indent) {
  std::string out;
  for (char c : text) {
    out += c;
    // The first line is not indented here; the caller has already placed it at the column.
    if (c == '\n') out.append(indent, ' ');
  }
  return out;
}

}  // namespace

CommandLine::CommandLine(std::string program, std::vector<std::string> synopsis, std::string about)
    : program_(std::move(program)), synopsis_(std::move(synopsis)), about_(std::move(about)) {}

void CommandLine::flag(const std::string& name, const std::string& help, bool& target) {
  add(Kind::kFlag, name, {}, help, &target);
}

void CommandLine::text(const std::string& name, const std::string& value, const std::string& help,
                       std::string& target) {
  add(Kind::kText, name, value, help, &target);
}

void CommandLine::texts(const std::string& name, const std::string& value, const std::string& help,
                        std::vector<std::string>& target) {
  add(Kind::kTexts, name, value, help, &target);
}

void CommandLine::integer(const std::string& name, const std::string& value,
                          const std::string& help, int min, int max, int& target) {
  // add hands back the option just stored, so its bounds can be set before anything else is added.
  Option& o = add(Kind::kInteger, name, value, help, &target);
  o.min = min;
  o.max = max;
}

void CommandLine::port(const std::string& name, const std::string& value, const std::string& help,
                       int& target, int min, int max) {
  Option& o = add(Kind::kPort, name, value, help, &target);
  o.min = min;
  o.max = max;
}

void CommandLine::seconds(const std::string& name, const std::string& value,
                          const std::string& help, SecondsRange range, double& target) {
  Option& o = add(Kind::kSeconds, name, value, help, &target);
  o.range = range;
}

void CommandLine::custom(const std::string& name, const std::string& value, const std::string& help,
                         std::string expected, std::function<bool(const std::string&)> take) {
  Option& o = add(Kind::kCustom, name, value, help, nullptr);
  o.expected = std::move(expected);
  o.take = std::move(take);
}

void CommandLine::section(const std::string& title) {
  // A section is an Option of kind kSection with its title in help; find and given skip it.
  add(Kind::kSection, {}, {}, title, nullptr);
}

void CommandLine::positional(const std::string& name, std::string& target, bool required) {
  // A null number pointer marks this positional as text; its min and max go unused.
  positionals_.push_back({name, &target, nullptr, 0, 0, required});
}

void CommandLine::positional(const std::string& name, int min, int max, int& target) {
  // A numeric positional is always required.
  positionals_.push_back({name, nullptr, &target, min, max, true});
}

void CommandLine::rest(std::vector<std::string>& target) {
  rest_ = &target;
}

void CommandLine::notes(const std::string& text) {
  notes_ = text;
}

void CommandLine::exitCode(int code, const std::string& meaning) {
  exitCodes_.emplace_back(code, meaning);
}

CommandLine::Option& CommandLine::add(Kind kind, const std::string& name, const std::string& value,
                                      const std::string& help, void* target) {
  Option& o = options_.emplace_back();
  o.kind = kind;
  o.name = name;
  o.value = value;
  o.help = help;
  o.target = target;
  return o;
}

CommandLine::Option* CommandLine::find(const std::string& name) {
  // The first option with this exact name wins if a name was registered twice.
  for (Option& o : options_)
    if (o.kind != Kind::kSection && o.name == name) return &o;
  return nullptr;
}

// Converts the text according to the option's kind and writes it through target; on failure error_
// names the option, what was expected and the text. Flags and sections never get here with a value
// (read handles flags itself), so both fall through to false.
bool CommandLine::take(Option& o, const std::string& text) {
  switch (o.kind) {
    case Kind::kText:
      *static_cast<std::string*>(o.target) = text;
      return true;
    case Kind::kTexts:
      static_cast<std::vector<std::string>*>(o.target)->push_back(text);
      return true;
    case Kind::kInteger:
    case Kind::kPort:
      // With bounds 1 to 65535 on a port, "abc" gives "--port: not a port from 1 to 65535: abc".
      if (const auto v = parseInt(text, o.min, o.max)) {
        *static_cast<int*>(o.target) = static_cast<int>(*v);
        return true;
      }
      error_ = o.name + ": not " + (o.kind == Kind::kPort ? "a port" : "a whole number") +
               " from " + std::to_string(o.min) + " to " + std::to_string(o.max) + ": " + text;
      return false;
    case Kind::kSeconds: {
      const auto v = parseSeconds(text);
      // range.above makes the lower bound exclusive: with min 0, "0" is refused and "0.1" taken;
      // the upper bound is always inclusive.
      if (v && (o.range.above ? *v > o.range.min : *v >= o.range.min) && *v <= o.range.max) {
        *static_cast<double*>(o.target) = *v;
        return true;
      }
      error_ = o.name + ": not a number of seconds " + (o.range.above ? "above " : "from ") +
               number(o.range.min) + " to " + number(o.range.max) + ": " + text;
      return false;
    }
    case Kind::kCustom:
      if (o.take(text)) return true;
      error_ = o.name + ": not " + o.expected + ": " + text;
      return false;
    case Kind::kFlag:
    case Kind::kSection:
      break;
  }
  return false;
}

bool CommandLine::takePositional(const Positional& p, const std::string& text) {
  if (p.text != nullptr) {
    *p.text = text;
    return true;
  }
  if (const auto v = parseInt(text, p.min, p.max)) {
    *p.number = static_cast<int>(*v);
    return true;
  }
  error_ = p.name + ": not a whole number from " + std::to_string(p.min) + " to " +
           std::to_string(p.max) + ": " + text;
  return false;
}

CommandLine::Outcome CommandLine::read(const std::vector<std::string>& args) {
  error_.clear();
  size_t positionals = 0;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // After the last positional argument, the rest is taken as it is.
    if (rest_ != nullptr && positionals == positionals_.size() && !positionals_.empty()) {
      rest_->assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      break;
    }
    if (arg == "--help" || arg == "-h") return Outcome::kHelp;
    // A lone "-" is not an option and is read as a positional.
    if (arg.size() > 1 && arg[0] == '-') {
      std::string name = arg;
      std::optional<std::string> inlineValue;
      // Only "--" options split at '='; "--port=8000" gives name "--port" and value "8000", while
      // "-p=3" is looked up whole and reported unknown.
      if (const size_t eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
        name = arg.substr(0, eq);
        inlineValue = arg.substr(eq + 1);
      }
      Option* o = find(name);
      if (o == nullptr) {
        error_ = "unknown option: " + name;
        return Outcome::kError;
      }
      // given is set before the value is checked, so it is true even when the value then fails.
      o->given = true;
      if (o->kind == Kind::kFlag) {
        if (inlineValue) {
          error_ = name + " takes no value";
          return Outcome::kError;
        }
        *static_cast<bool*>(o->target) = true;
        continue;
      }
      // The next argument is taken as the value even when it starts with '-', so "--name --x" sets
      // the name to "--x".
      if (!inlineValue && i + 1 >= args.size()) {
        error_ = name + " needs a value";
        return Outcome::kError;
      }
      if (!take(*o, inlineValue ? *inlineValue : args[++i])) return Outcome::kError;
      continue;
    }
    if (positionals >= positionals_.size()) {
      if (rest_ != nullptr) {
        rest_->assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
        break;
      }
      error_ = "unexpected argument: " + arg;
      return Outcome::kError;
    }
    if (!takePositional(positionals_[positionals++], arg)) return Outcome::kError;
  }
  // A required positional left unfilled gives one message naming every positional, e.g. "needs
  // INPUT OUTPUT".
  for (size_t p = positionals; p < positionals_.size(); ++p) {
    if (!positionals_[p].required) continue;
    error_ = "needs";
    for (const Positional& each : positionals_) error_ += " " + each.name;
    return Outcome::kError;
  }
  return Outcome::kRun;
}

std::optional<int> CommandLine::parse(int argc, char** argv) {
  // argv[0], the program's own name, is skipped when present.
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  // nullopt tells the caller to go on running; help exits with kExitOk and an error with
  // kExitUsage after printing one line to stderr.
  switch (read(args)) {
    case Outcome::kRun:
      return std::nullopt;
    case Outcome::kHelp:
      std::fputs(help().c_str(), stdout);
      return kExitOk;
    case Outcome::kError:
      break;
  }
  return usageError(error_);
}

bool CommandLine::given(const std::string& name) const {
  for (const Option& o : options_)
    if (o.kind != Kind::kSection && o.name == name) return o.given;
  return false;
}

std::string CommandLine::errorLine(const std::string& message) const {
  // Program "hub" and "unknown option: --x" give "hub: unknown option: --x (see hub --help)".
  return program_ + ": " + printable(message) + " (see " + program_ + " --help)";
}

int CommandLine::usageError(const std::string& message) const {
  std::fprintf(stderr, "%s\n", errorLine(message).c_str());
  return kExitUsage;
}

std::string CommandLine::help() const {
  std::string out;
  for (size_t i = 0; i < synopsis_.size(); ++i)
    out += (i == 0 ? "Usage: " : "       ") + indented(synopsis_[i], 7) + "\n";
  if (!about_.empty()) out += about_ + "\n";

  // The options in one table: name and value, then the help at one column.
  auto left = [](const Option& o) {
    return "  " + o.name + (o.value.empty() ? std::string() : " " + o.value);
  };
  size_t column = kLeastColumn;
  for (const Option& o : options_)
    if (o.kind != Kind::kSection) column = std::max(column, left(o).size() + 2);
  column = std::min(column, kMostColumn);
  out += "\n";
  auto line = [&](const std::string& l, const std::string& help) {
    if (l.size() + 2 > column) {
      out += l + "\n" + std::string(column, ' ') + indented(help, column) + "\n";
    } else {
      out += l + std::string(column - l.size(), ' ') + indented(help, column) + "\n";
    }
  };
  for (const Option& o : options_) {
    if (o.kind == Kind::kSection)
      out += "\n" + o.help + "\n";
    else
      line(left(o), o.help);
  }
  // --help is added after the column is fixed; its 8 characters fit any column.
  line("  --help", "show this text");
  if (!notes_.empty()) out += "\n" + notes_ + "\n";

  // Exit codes in order, the usage error's first meaning the same everywhere.
  std::vector<int> codes{kExitUsage};
  for (const auto& [code, meaning] : exitCodes_)
    if (std::find(codes.begin(), codes.end(), code) == codes.end()) codes.push_back(code);
  std::sort(codes.begin(), codes.end());
  out += "\nExit codes:\n";
  for (int code : codes) {
    std::string meaning = code == kExitUsage ? kUsageMeaning : "";
    for (const auto& [c, m] : exitCodes_) {
      if (c != code) continue;
      // Several meanings for one code are joined by ";\n" and each starts on its own line.
      meaning += meaning.empty() ? m : ";\n" + m;
    }
    // For a one-digit code "  1  " is 5 characters, which is why continuation lines are indented
    // by 5.
    out += "  " + std::to_string(code) + "  " + indented(meaning, 5) + "\n";
  }
  return out;
}

// On any refusal, host and port are left as they were; they are written only after every check
// passes.
bool parseHostAndPort(std::string_view text, const char* defaultHost, int minPort,
                      std::string& host, int& port) {
  auto portOf = [minPort](std::string_view digits, int& value) {
    // At most 5 digits and no sign keep n far from int overflow before the range check from
    // minPort to 65535.
    if (digits.empty() || digits.size() > 5) return false;
    int n = 0;
    for (char ch : digits) {
      if (ch < '0' || ch > '9') return false;
      n = n * 10 + (ch - '0');
    }
    if (n < minPort || n > 65535) return false;
    value = n;
    return true;
  };
  // "8000" alone gives defaultHost and port 8000.
  if (text.find(':') == std::string_view::npos) {
    // Only a port: the server stays on this machine unless asked otherwise.
    if (!portOf(text, port)) return false;
    host = defaultHost;
    return true;
  }
  std::string_view hostPart;
  std::string_view portPart;
  if (text.front() == '[') {
    const size_t close = text.find("]:");
    // "[::1]:8000" gives host "::1"; close == 1 refuses empty brackets "[]:", and "[::1]" without
    // a port has no "]:" and is refused.
    if (close == std::string_view::npos || close == 1) return false;
    hostPart = text.substr(1, close - 1);
    portPart = text.substr(close + 2);
  } else {
    const size_t colon = text.rfind(':');
    hostPart = text.substr(0, colon);
    portPart = text.substr(colon + 1);
    // A bare IPv6 address needs its brackets to tell the port apart.
    if (hostPart.empty() || hostPart.find(':') != std::string_view::npos) return false;
  }
  int value = 0;
  if (!portOf(portPart, value)) return false;
  port = value;
  host.assign(hostPart);
  return true;
}

}  // namespace stationhub::platform
