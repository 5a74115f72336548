// The programs' command lines: the command-line kit reading options of every
// kind (as reelkeep declares them), the strict number parsers behind them,
// the server-address form of --http and --rtsp, the byte counts of
// --keep-bytes, and the --file pattern of a segmented recording.
//
// Input: a mode byte, then
//   mode % 3 == 0  arguments, separated by zero bytes, read by the kit
//   mode % 3 == 1  limits (u8 each, for the integer range), then one text
//                  given to every parser
//   mode % 3 == 2  a time (u32, seconds), then a --file pattern
// Each parser takes exactly the texts of its form (checked against a reading
// of its own here), and what it gives back is the number the text says; an
// address it takes, written again, reads the same; a pattern found usable
// makes names that it recognises as its own, in its folder.
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/FuzzInput.h"
#include "platform/CommandLine.h"
#include "recording/Segmenter.h"

namespace {

using namespace stationhub;
using fuzz::fail;

constexpr const char* kName = "command_line";

bool allDigits(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t)
    if (c < '0' || c > '9') return false;
  return true;
}

// The value of a run of digits, or -1 when it passes `cap`.
long long digitsValue(std::string_view t, long long cap) {
  long long v = 0;
  for (char c : t) {
    v = v * 10 + (c - '0');
    if (v > cap) return -1;
  }
  return v;
}

void readArguments(const std::string& text) {
  std::vector<std::string> args;
  size_t begin = 0;
  for (;;) {
    const size_t zero = text.find('\0', begin);
    args.push_back(
        text.substr(begin, zero == std::string::npos ? std::string::npos : zero - begin));
    if (zero == std::string::npos) break;
    begin = zero + 1;
  }
  std::string relay;
  std::string file;
  int station = -1;
  int port = 25500;
  double duration = -1;
  bool quiet = false;
  std::vector<std::string> extra;
  uint64_t keepBytes = 0;
  platform::CommandLine line("reelkeep", {"reelkeep --relay HOST --station S"}, "about");
  line.text("--relay", "HOST", "the relay", relay);
  line.integer("--station", "S", "station 0-15", 0, 15, station);
  line.port("--relay-port", "P", "the port", port);
  line.seconds("--duration", "SECONDS", "stop after", {0.001, 1e7}, duration);
  line.custom("--keep-bytes", "N", "bytes", "a byte count", [&](const std::string& t) {
    const auto bytes = platform::parseByteCount(t);
    if (bytes) keepBytes = *bytes;
    return bytes.has_value();
  });
  line.texts("--tag", "T", "repeatable", extra);
  line.flag("--quiet", "quiet", quiet);
  line.positional("FILE", file, false);
  switch (line.read(args)) {
    case platform::CommandLine::Outcome::kRun:
      if (line.given("--station") && (station < 0 || station > 15))
        fail(kName, "an integer outside its range was taken");
      if (port < 1 || port > 65535) fail(kName, "a port outside its range was taken");
      if (line.given("--duration") && (duration < 0.001 || duration > 1e7))
        fail(kName, "seconds outside their range were taken");
      if (line.given("--keep-bytes") && keepBytes == 0) fail(kName, "a byte count of 0");
      break;
    case platform::CommandLine::Outcome::kError:
      if (line.error().empty()) fail(kName, "a usage error that names nothing");
      for (const char c : line.errorLine(line.error()))
        if (static_cast<unsigned char>(c) < 0x20) fail(kName, "a usage error that is not one line");
      break;
    case platform::CommandLine::Outcome::kHelp:
      if (line.help().empty()) fail(kName, "no help");
      break;
  }
}

void parsers(fuzz::FuzzInput& in) {
  const long min = static_cast<int8_t>(in.u8()) * 1000L;
  const long max = min + in.u8() * 100000L;
  const auto bytes = in.rest();
  const std::string text(bytes.begin(), bytes.end());
  const std::string_view digits =
      !text.empty() && text[0] == '-' ? std::string_view(text).substr(1) : std::string_view(text);

  // A decimal integer: an optional '-' and digits, in range.
  {
    const auto value = platform::parseInt(text, min, max);
    const long long magnitude = allDigits(digits) ? digitsValue(digits, 1LL << 40) : -1;
    const bool inForm = magnitude >= 0;
    const long long want = text[0] == '-' ? -magnitude : magnitude;
    const bool wanted = inForm && want >= min && want <= max;
    if (value.has_value() != wanted) fail(kName, "parseInt takes another set of texts");
    if (value && *value != want) fail(kName, "parseInt gives another number");
  }
  // A port: an integer from 0 to 65535 ("-0" is 0).
  {
    const auto port = platform::parsePort(text);
    const long long magnitude = allDigits(digits) ? digitsValue(digits, 1 << 20) : -1;
    const long long want = text[0] == '-' ? -magnitude : magnitude;
    const bool wanted = magnitude >= 0 && want >= 0 && want <= 65535;
    if (port.has_value() != wanted) fail(kName, "parsePort takes another set of texts");
    if (port && *port != want) fail(kName, "parsePort gives another number");
  }
  // Seconds: digits with at most one point, finite.
  {
    int points = 0;
    int figures = 0;
    bool others = false;
    for (char c : text) {
      if (c == '.')
        ++points;
      else if (c >= '0' && c <= '9')
        ++figures;
      else
        others = true;
    }
    const auto seconds = platform::parseSeconds(text);
    const bool inForm = !others && figures > 0 && points <= 1;
    if (seconds && !inForm) fail(kName, "parseSeconds takes a text not of its form");
    if (!seconds && inForm && text.size() < 300) fail(kName, "parseSeconds refuses a number");
    if (seconds && (!(*seconds >= 0) || *seconds > 1e300)) fail(kName, "seconds out of range");
  }
  // A byte count: digits and an optional unit, above 0, within 64 bits.
  {
    const auto count = platform::parseByteCount(text);
    int shift = 0;
    std::string_view number = text;
    if (!text.empty()) {
      const char unit = text.back();
      shift = unit == 'K' || unit == 'k' ? 10
              : unit == 'M'              ? 20
              : unit == 'G'              ? 30
              : unit == 'T'              ? 40
                                         : 0;
      if (shift > 0) number.remove_suffix(1);
    }
    bool wanted = allDigits(number);
    unsigned __int128 value = 0;
    for (char c : number) {
      if (!wanted) break;
      value = value * 10 + static_cast<unsigned>(c - '0');
      if (value > ~0ull) wanted = false;
    }
    value <<= shift;
    if (value == 0 || value > ~0ull) wanted = false;
    if (count.has_value() != wanted) fail(kName, "parseByteCount takes another set of texts");
    if (count && *count != static_cast<uint64_t>(value)) fail(kName, "parseByteCount's count");
  }
  // A server address: taken, written again and read again, it is the same.
  {
    std::string host = "unchanged";
    int port = -7;
    if (platform::parseHostAndPort(text, "127.0.0.1", 1, host, port)) {
      if (port < 1 || port > 65535) fail(kName, "an address with a port out of range");
      if (host.empty()) fail(kName, "an address with no host");
      const std::string again = host.find(':') != std::string::npos
                                    ? "[" + host + "]:" + std::to_string(port)
                                    : host + ":" + std::to_string(port);
      std::string host2;
      int port2 = 0;
      if (!platform::parseHostAndPort(again, "127.0.0.1", 1, host2, port2) || host2 != host ||
          port2 != port)
        fail(kName, "an address written again reads otherwise");
    } else if (host != "unchanged" || port != -7) {
      fail(kName, "a refused address changed the host or port");
    }
  }
}

void pattern(fuzz::FuzzInput& in) {
  const std::time_t when = static_cast<std::time_t>(in.u32());
  const auto bytes = in.rest();
  std::string text(bytes.begin(), bytes.end());
  // A file name the system cannot take ends at its first zero byte.
  text = text.substr(0, text.find('\0'));
  const recording::SegmentNames names(text);
  if (!names.problem().empty()) return;
  const std::string name = names.next(when);
  if (name.empty()) return;
  // The folder as the pattern writes it (it holds no conversion).
  const std::string prefix =
      text.substr(0, text.size() - std::filesystem::path(text).filename().string().size());
  if (name.compare(0, prefix.size(), prefix) != 0)
    fail(kName, "a name outside the pattern's folder");
  const std::string fileName = name.substr(prefix.size());
  if (fileName.empty() || fileName.find('/') != std::string::npos)
    fail(kName, "a name whose file lies in another folder");
  if (!names.matches(fileName)) fail(kName, "a name the pattern does not know as its own");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::FuzzInput in(data, size);
  switch (in.u8() % 3) {
    case 0: {
      const auto bytes = in.rest();
      readArguments(std::string(bytes.begin(), bytes.end()));
      break;
    }
    case 1:
      parsers(in);
      break;
    case 2:
      pattern(in);
      break;
  }
  return 0;
}
