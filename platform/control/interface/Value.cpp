/*
 * Builds, converts and prints the tagged values that control members take and return. The
 * factories set a type tag and either an integer (for Bool, Short, Long and Address) or a string.
 * convertTo moves a value between types under range rules, and toText renders it as text.
 * parseValue wraps its text as a String value and runs it through convertTo, so parsing obeys the
 * same rules as string-to-integer conversion.
 */
#include "platform/control/interface/Value.h"

#include <charconv>
#include <limits>

namespace stationhub::control {

const char* valueTypeName(ValueType type) {
  switch (type) {
    case ValueType::Empty:
      return "none";
    case ValueType::Bool:
      return "BOOL";
    case ValueType::Short:
      return "short";
    case ValueType::Long:
      return "long";
    case ValueType::String:
      return "string";
    case ValueType::Address:
      return "address";
  }
  // Reached only for a value outside the enum's six members.
  return "?";
}

Value Value::ofBool(bool v) {
  return ofInteger(ValueType::Bool, v ? 1 : 0);
}
Value Value::ofShort(int32_t v) {
  return ofInteger(ValueType::Short, v);
}
Value Value::ofLong(int32_t v) {
  return ofInteger(ValueType::Long, v);
}

Value Value::ofString(std::string v) {
  Value r;
  r.type_ = ValueType::String;
  r.string_ = std::move(v);
  return r;
}

Value Value::ofAddress(uintptr_t address, uint32_t blockSize) {
  Value r = ofInteger(ValueType::Address, static_cast<int64_t>(address));
  r.blockSize_ = blockSize;
  return r;
}

Value Value::ofAddress(const void* data, uint32_t blockSize) {
  return ofAddress(reinterpret_cast<uintptr_t>(data), blockSize);
}

// Only Bool, Short, Long and Address get their tag; Empty or String returns a default Empty value.
// Bool collapses any nonzero input, so ofInteger(Bool, 7) holds 1.
Value Value::ofInteger(ValueType type, int64_t v) {
  Value r;
  switch (type) {
    case ValueType::Bool:
      r.integer_ = v != 0 ? 1 : 0;
      break;
    case ValueType::Short:
    case ValueType::Long:
    case ValueType::Address:
      r.integer_ = v;
      break;
    default:
      return r;
  }
  r.type_ = type;
  return r;
}

namespace {

// Takes an optional sign, then decimal or 0x/0X hex. The size check means "0x" alone stays decimal
// and fails at 'x'. A magnitude above the int64 maximum is rejected, so "-9223372036854775808"
// fails too; "-0x10" gives -16.
bool parseInteger(std::string_view text, int64_t& out) {
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) return false;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
  out = negative ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
  return true;
}

// The Short range accepts both the signed and the unsigned 16-bit reading, and Long does the same
// for 32 bits. Bool and Address accept anything, and Empty and String accept nothing.
bool fits(ValueType type, int64_t v) {
  switch (type) {
    case ValueType::Short:
      return v >= -32768 && v <= 65535;
    case ValueType::Long:
      return v >= std::numeric_limits<int32_t>::min() &&
             v <= static_cast<int64_t>(std::numeric_limits<uint32_t>::max());
    case ValueType::Bool:
    case ValueType::Address:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool Value::convertTo(ValueType target, Value& out) const {
  if (target == type_) {
    out = *this;
    return true;
  }
  switch (target) {
    case ValueType::Empty:
      out = Value();
      return true;
    case ValueType::String:
      // An address is not turned into text here, so it never round-trips through a string.
      if (type_ == ValueType::Empty || type_ == ValueType::Address) return false;
      out = ofString(toText());
      return true;
    case ValueType::Bool:
    case ValueType::Short:
    case ValueType::Long: {
      int64_t v = 0;
      if (type_ == ValueType::String) {
        // Only these exact four words are accepted as words; other text goes through parseInteger,
        // so "2" converted to Bool becomes 1 through ofInteger.
        if (target == ValueType::Bool && (string_ == "true" || string_ == "TRUE")) {
          v = 1;
        } else if (target == ValueType::Bool && (string_ == "false" || string_ == "FALSE")) {
          v = 0;
        } else if (!parseInteger(string_, v)) {
          return false;
        }
      } else if (type_ == ValueType::Bool || type_ == ValueType::Short ||
                 type_ == ValueType::Long) {
        v = integer_;
      } else {
        return false;  // an address is never narrowed into a 32-bit integer
      }
      if (!fits(target, v)) return false;
      // A 32-bit value given unsigned keeps its bits.
      if (target == ValueType::Long) v = static_cast<int32_t>(static_cast<uint32_t>(v));
      out = ofInteger(target, v);
      return true;
    }
    case ValueType::Address:
      // Only an address makes an address: a number from a host's text would
      // point anywhere.
      return false;
  }
  return false;
}

std::string Value::toText() const {
  switch (type_) {
    case ValueType::Empty:
      return "";
    case ValueType::Bool:
      return integer_ != 0 ? "1" : "0";
    case ValueType::Short:
    case ValueType::Long:
      return std::to_string(integer_);
    case ValueType::String:
      return string_;
    case ValueType::Address:
      // Only the block size is shown, never the address itself.
      return "@" + std::to_string(blockSize_);
  }
  return "";
}

// Every field is compared, so values with the same text but different types differ.
bool operator==(const Value& a, const Value& b) {
  return a.type_ == b.type_ && a.integer_ == b.integer_ && a.blockSize_ == b.blockSize_ &&
         a.string_ == b.string_;
}

bool parseValue(std::string_view text, ValueType type, Value& out) {
  // For example, "0x1F" with type Long gives 31, a String target copies the text, and an Address
  // target always fails.
  return Value::ofString(std::string(text)).convertTo(type, out);
}

}  // namespace stationhub::control
