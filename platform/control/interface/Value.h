#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace stationhub::control {

// The argument and result types a control's dispatch and event members use.
// Bool is the interface BOOL (read back as 1 and 0), Short is 16 bits, Long
// 32 bits. Address stands for a data-block address that the interfaces carry
// in a 32-bit integer: here it travels whole, as a pointer-sized integer,
// together with the size of the block when the sender knows it.
enum class ValueType : uint8_t { Empty, Bool, Short, Long, String, Address };

const char* valueTypeName(ValueType type);

// One argument, result or property value. Values other than strings never
// allocate, so firing an event with them costs no heap work.
class Value {
 public:
  Value() = default;

  static Value ofBool(bool v);
  static Value ofShort(int32_t v);  // kept as given; 16-bit members use the low 16 bits
  static Value ofLong(int32_t v);
  static Value ofString(std::string v);
  static Value ofAddress(uintptr_t address, uint32_t blockSize = 0);
  static Value ofAddress(const void* data, uint32_t blockSize);
  // An integer of an integral type (Bool, Short, Long, Address); Empty otherwise.
  static Value ofInteger(ValueType type, int64_t v);

  ValueType type() const { return type_; }
  bool isEmpty() const { return type_ == ValueType::Empty; }

  bool toBool() const { return integer_ != 0; }
  int16_t toShort() const { return static_cast<int16_t>(integer_); }
  uint16_t toUShort() const { return static_cast<uint16_t>(integer_); }
  int32_t toLong() const { return static_cast<int32_t>(integer_); }
  int64_t integer() const { return integer_; }
  uintptr_t address() const { return static_cast<uintptr_t>(integer_); }
  const void* data() const { return reinterpret_cast<const void*>(address()); }
  uint32_t blockSize() const { return blockSize_; }
  const std::string& toString() const { return string_; }

  // Converts to `target` the way a host's generic call expects: integers and
  // BOOLs into each other (BOOL becomes 1 or 0), decimal or 0x-hex text into
  // integers ("true"/"false" into BOOL), integers into decimal text. A Short
  // takes -32768..65535 (ports above 32767 fit), a Long any 32-bit value,
  // signed or unsigned. An address converts to nothing else and nothing else
  // to an address. Returns false when the value does not fit or parse.
  bool convertTo(ValueType target, Value& out) const;

  // Text for hosts and logs: BOOL as 1/0, integers in decimal, strings as they
  // are, an address as '@' followed by the size of its block.
  std::string toText() const;

  friend bool operator==(const Value& a, const Value& b);

 private:
  ValueType type_ = ValueType::Empty;
  int64_t integer_ = 0;
  uint32_t blockSize_ = 0;
  std::string string_;
};

// Parses text into a value of `type` (the controlhost's set:NAME=VALUE).
bool parseValue(std::string_view text, ValueType type, Value& out);

}  // namespace stationhub::control
