/*
 * A command-line host for one control. It lists the modules the loader finds, creates a control by
 * identifier and registers itself as that control's site, so the control's events come back
 * through controlEvent and are printed. It then runs text steps one at a time, each printing one
 * line to out_, while failures go to err_ with a "controlhost: " prefix and return false. create
 * must succeed before runStep, which otherwise fails with "no control". Values are printed through
 * printable, and byte records cross the text interface through toHex and fromHex.
 */
#include "tools/controlhost/ControlHost.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <cmath>
#include <ostream>

#include "platform/CommandLine.h"

namespace stationhub::tools {

using control::CallStatus;
using control::Value;
using control::ValueType;

namespace {

// Only spaces and tabs are stripped, from both ends, and an all-blank view becomes empty; call
// uses this to trim its argument list and each argument.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Returns -1 for any character that is not a hex digit, which is how fromHex detects and rejects
// bad input; both letter cases are accepted.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string printable(const Value& value) {
  // Text from a device (a serial line ends in CR LF) would otherwise break the
  // one line a step or an event prints: control characters and the backslash
  // are written as C escapes.
  std::string text = value.toText();
  // Values that are not strings are returned exactly as toText gives them. For a string, "OK\r\n"
  // comes out as the eight visible characters OK\r\n.
  if (value.type() != ValueType::String) return text;
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (b < 0x20 || b == 0x7F) {
      out += "\\x";
      out.push_back(kDigits[b >> 4]);
      out.push_back(kDigits[b & 15]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Writes two lowercase digits per byte, high nibble first, so {0x0A, 0xFF} becomes "0aff" and an
// empty vector becomes "".
std::string toHex(const std::vector<uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    s.push_back(kDigits[b >> 4]);
    s.push_back(kDigits[b & 15]);
  }
  return s;
}

// The output is cleared first, and empty text succeeds with no bytes. Odd-length text fails with
// bytes empty, but a bad digit pair fails with the earlier pairs already stored. "0aFF" gives
// {0x0A, 0xFF}.
bool fromHex(std::string_view text, std::vector<uint8_t>& bytes) {
  bytes.clear();
  if (text.size() % 2 != 0) return false;
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = hexDigit(text[i]);
    const int lo = hexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return true;
}

ControlHost::ControlHost(std::ostream& out, std::ostream& err) : out_(out), err_(err) {}

ControlHost::~ControlHost() = default;

// Always returns false so callers can write "return fail(...)"; std::endl flushes err_ so the
// message appears at once.
bool ControlHost::fail(const std::string& message) {
  err_ << "controlhost: " << message << std::endl;
  return false;
}

// The loader is rescanned on every call. Each module is printed, then each of its classes, then
// each class's property pages indented under it.
bool ControlHost::listModules() {
  loader_.scan();
  if (loader_.modules().empty()) return fail("no control modules found");
  for (const control::LoadedModule& m : loader_.modules()) {
    const control::ModuleListing& l = *m.listing;
    out_ << "module " << l.name << " " << m.file.string() << " type library " << l.typeLibraryId
         << " " << l.typeLibraryMajor << "." << l.typeLibraryMinor << "\n";
    for (uint32_t i = 0; i < l.classCount; ++i) {
      const control::ControlClass& c = l.classes[i];
      out_ << "  class " << c.classId << " " << c.programId << " \"" << c.typeName << "\"\n";
      for (uint32_t p = 0; p < c.pageCount; ++p)
        out_ << "    page " << c.pages[p].classId << " " << c.pages[p].programId << " \""
             << c.pages[p].name << "\"\n";
    }
  }
  out_.flush();
  return true;
}

bool ControlHost::create(std::string_view identifier) {
  control_ = loader_.create(identifier);
  if (control_ == nullptr) return fail(loader_.lastError());
  // Registering this host as the site is what routes the control's events to controlEvent.
  control_->setSite(this);
  return true;
}

// One line per event with every argument passed through printable; std::endl flushes, so event
// lines stay in order with step output.
void ControlHost::controlEvent(control::Control&, const control::EventEntry& event,
                               std::span<const Value> args) {
  out_ << "event " << event.name << "(";
  for (size_t i = 0; i < args.size(); ++i) out_ << (i != 0 ? ", " : "") << printable(args[i]);
  out_ << ")" << std::endl;
}

// Steps with a colon carry their argument after the prefix, as in "get:Name" or "wait:1.5"; bare
// steps must match exactly.
bool ControlHost::runStep(std::string_view step) {
  if (control_ == nullptr) return fail("no control");
  if (step.starts_with("get:")) return get(step.substr(4));
  if (step.starts_with("set:")) return set(step.substr(4));
  if (step.starts_with("call:")) return call(step.substr(5));
  if (step.starts_with("wait:")) return wait(step.substr(5));
  if (step.starts_with("load:")) return load(step.substr(5));
  if (step == "save") {
    out_ << "saved " << toHex(control_->save()) << std::endl;
    return true;
  }
  if (step == "design" || step == "run") {
    // "run" turns the ambient user mode on and "design" turns it off.
    control_->setAmbientUserMode(step == "run");
    out_ << "mode " << step << std::endl;
    return true;
  }
  if (step == "show") {
    control_->show();
    // Processing pending events lets the show take effect before "shown" is printed.
    QCoreApplication::processEvents();
    out_ << "shown" << std::endl;
    return true;
  }
  if (step == "members") {
    members();
    return true;
  }
  return fail("unknown step: " + std::string(step));
}

bool ControlHost::get(std::string_view name) {
  Value v;
  const CallStatus s = control_->getProperty(name, v);
  if (s != CallStatus::Ok) return fail(std::string(callStatusText(s)) + ": " + std::string(name));
  out_ << control_->findMember(name)->name << " = " << printable(v) << std::endl;
  return true;
}

bool ControlHost::set(std::string_view assignment) {
  // The split is at the first '=', so "set:Text=a=b" sets Text to "a=b".
  const size_t eq = assignment.find('=');
  if (eq == std::string_view::npos) return fail("set needs NAME=VALUE: " + std::string(assignment));
  const std::string_view name = assignment.substr(0, eq);
  const std::string_view text = assignment.substr(eq + 1);
  const control::DispatchEntry* e = control_->findMember(name);
  if (e == nullptr) return fail("unknown member: " + std::string(name));
  Value v;
  // Only properties have their text parsed; for any other member kind v stays empty and
  // setProperty decides the status.
  if (e->kind == control::MemberKind::Property && !parseValue(text, e->type, v))
    return fail("bad value for " + std::string(e->name) + ": " + std::string(text));
  const CallStatus s = control_->setProperty(e->id, v);
  if (s != CallStatus::Ok) return fail(std::string(callStatusText(s)) + ": " + std::string(name));
  out_ << e->name << " := " << printable(v) << std::endl;
  return true;
}

bool ControlHost::call(std::string_view expression) {
  std::string_view name = expression;
  std::vector<std::string_view> texts;
  // Without a '(' the whole expression is the name and there are no arguments; with one, the
  // expression must end in ')'.
  const size_t open = expression.find('(');
  if (open != std::string_view::npos) {
    if (expression.back() != ')') return fail("bad call: " + std::string(expression));
    name = expression.substr(0, open);
    // Takes the text between the '(' and the final ')'. A blank list gives zero arguments;
    // otherwise every comma splits, so an argument cannot contain a comma, and "f(a,)" gives a
    // second, empty argument.
    std::string_view list = expression.substr(open + 1, expression.size() - open - 2);
    if (!trim(list).empty()) {
      size_t start = 0;
      for (;;) {
        const size_t comma = list.find(',', start);
        // When no comma is left, comma - start stays large enough for substr to take the rest of
        // the list.
        texts.push_back(trim(list.substr(start, comma - start)));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
      }
    }
  }
  const control::DispatchEntry* e = control_->findMember(name);
  if (e == nullptr) return fail("unknown member: " + std::string(name));
  if (e->kind != control::MemberKind::Method) return fail("not a method: " + std::string(name));
  // The argument count must equal the member's parameter count exactly.
  if (texts.size() != e->params.count)
    return fail(std::string(e->name) + " takes " + std::to_string(e->params.count) +
                " arguments, " + std::to_string(texts.size()) + " given");
  // Data blocks given as hex:BYTES live until the call returns.
  std::vector<std::vector<uint8_t>> blocks(texts.size());
  std::vector<Value> args(texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    const ValueType type = e->params.types[i];
    bool ok;
    // Address parameters are written as hex:BYTES. The Value points into blocks[i], so the blocks
    // must stay alive until invoke returns.
    if (type == ValueType::Address) {
      ok = texts[i].starts_with("hex:") && fromHex(texts[i].substr(4), blocks[i]);
      if (ok) args[i] = Value::ofAddress(blocks[i].data(), static_cast<uint32_t>(blocks[i].size()));
    } else {
      ok = parseValue(texts[i], type, args[i]);
    }
    if (!ok)
      return fail("bad argument " + std::to_string(i + 1) + " for " + std::string(e->name) + ": " +
                  std::string(texts[i]));
  }
  Value result;
  const CallStatus s = control_->invoke(e->id, args, &result);
  if (s != CallStatus::Ok) return fail(std::string(callStatusText(s)) + ": " + std::string(name));
  // An empty result is printed as "(no result)" rather than as an empty value.
  out_ << e->name << " -> " << (result.isEmpty() ? "(no result)" : printable(result)) << std::endl;
  return true;
}

bool ControlHost::wait(std::string_view seconds) {
  const auto parsed = platform::parseSeconds(std::string(seconds));
  // Waits longer than 86400 seconds are rejected along with unparsable text.
  if (!parsed || *parsed > 86400) return fail("bad wait: " + std::string(seconds));
  const double s = *parsed;
  QEventLoop loop;
  // The wait is rounded to milliseconds, so 1.5 becomes 1500. Running a nested event loop lets the
  // control's events arrive and print during the wait.
  QTimer::singleShot(static_cast<int>(std::lround(s * 1000)), &loop, &QEventLoop::quit);
  loop.exec();
  return true;
}

bool ControlHost::load(std::string_view hex) {
  std::vector<uint8_t> record;
  if (!fromHex(hex, record)) return fail("bad record: not hex");
  // The record is handed over as bytes, and any status other than Ok is reported through
  // loadStatusText.
  const control::LoadStatus s = control_->load(record);
  if (s != control::LoadStatus::Ok) return fail(std::string("load: ") + loadStatusText(s));
  out_ << "loaded" << std::endl;
  return true;
}

// Lists every dispatch entry and then every event. A property shows read or write only when it has
// a getter or a setter, and a method shows its parameter types and result type.
void ControlHost::members() {
  for (const control::DispatchEntry& e : control_->dispatchTable()) {
    out_ << "member " << e.id << " " << e.name;
    if (e.kind == control::MemberKind::Property) {
      out_ << " property " << valueTypeName(e.type) << (e.get != nullptr ? " read" : "")
           << (e.set != nullptr ? " write" : "");
    } else {
      out_ << "(";
      for (size_t i = 0; i < e.params.count; ++i)
        out_ << (i != 0 ? ", " : "") << valueTypeName(e.params.types[i]);
      out_ << ") -> " << valueTypeName(e.type);
    }
    out_ << "\n";
  }
  for (const control::EventEntry& e : control_->eventTable()) {
    out_ << "event " << e.id << " " << e.name << "(";
    for (size_t i = 0; i < e.params.count; ++i)
      out_ << (i != 0 ? ", " : "") << valueTypeName(e.params.types[i]);
    out_ << ")\n";
  }
  out_.flush();
}

}  // namespace stationhub::tools
