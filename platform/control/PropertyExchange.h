#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace stationhub::control {

// One run of a control's property exchange: saving to the binary stream form,
// loading from it, or resetting to defaults. A control's doPropExchange calls
// the exchange functions in its fixed order, whatever the mode:
//
//   bool v = isSaving ? GetX() : false;
//   px.exchangeBool("X", v, false);
//   if (px.isLoading()) SetX(v);
//
// Stream form, little-endian: BOOL 1 byte (1 or 0), long 4 bytes, short 2
// bytes, string a length byte and that many characters. The names are not
// stored; they say which property a value belongs to.
class PropertyExchange {
 public:
  enum class Mode { Save, Load, Reset };

  // Saving appends to `out`.
  explicit PropertyExchange(std::vector<uint8_t>& out);
  // Loading reads from `in`.
  explicit PropertyExchange(std::span<const uint8_t> in);
  // Reset: every exchange yields its default.
  PropertyExchange();

  Mode mode() const { return mode_; }
  bool isSaving() const { return mode_ == Mode::Save; }
  // Loading and reset both write the values into the control.
  bool isLoading() const { return mode_ != Mode::Save; }

  void exchangeBool(std::string_view name, bool& value, bool defaultValue);
  void exchangeLong(std::string_view name, int32_t& value, int32_t defaultValue);
  void exchangeULong(std::string_view name, uint32_t& value, uint32_t defaultValue);
  void exchangeShort(std::string_view name, int16_t& value, int16_t defaultValue);
  // A 16-bit value read back unsigned (ports).
  void exchangeUShort(std::string_view name, uint16_t& value, uint16_t defaultValue);
  // Strings longer than 255 bytes are stored cut to 255: the length is one byte.
  void exchangeString(std::string_view name, std::string& value, std::string_view defaultValue);

  // Loading: false once the record ended before a value; that value and every
  // later one took its default.
  bool ok() const { return ok_; }
  // Loading: bytes consumed so far.
  size_t position() const { return pos_; }

 private:
  bool take(size_t n, const uint8_t*& p);

  Mode mode_;
  std::vector<uint8_t>* out_ = nullptr;
  std::span<const uint8_t> in_;
  size_t pos_ = 0;
  bool ok_ = true;
};

}  // namespace stationhub::control
