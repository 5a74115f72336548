/*
 * Implements the three modes of a property exchange over a flat little-endian byte record. Save
 * appends each value to the caller's vector, Load reads the values back in the same call order
 * through take, and Reset hands out the defaults. Signed types pass through their unsigned
 * counterparts, so each width has one layout.
 */
#include "platform/control/PropertyExchange.h"

#include "platform/ByteOrder.h"

namespace stationhub::control {

using platform::readLe16;
using platform::readLe32;
using platform::writeLe16;
using platform::writeLe32;

PropertyExchange::PropertyExchange(std::vector<uint8_t>& out) : mode_(Mode::Save), out_(&out) {}
PropertyExchange::PropertyExchange(std::span<const uint8_t> in) : mode_(Mode::Load), in_(in) {}
PropertyExchange::PropertyExchange() : mode_(Mode::Reset) {}

// Once any read falls short, ok_ stays false and every later take fails, so all following values
// get their defaults; pos_ only grows after this check, so it never passes in_.size() and the
// subtraction cannot wrap.
bool PropertyExchange::take(size_t n, const uint8_t*& p) {
  if (!ok_ || in_.size() - pos_ < n) {
    ok_ = false;
    return false;
  }
  p = in_.data() + pos_;
  pos_ += n;
  return true;
}

void PropertyExchange::exchangeBool(std::string_view, bool& value, bool defaultValue) {
  const uint8_t* p = nullptr;
  switch (mode_) {
    case Mode::Save:
      out_->push_back(value ? 1 : 0);
      break;
    case Mode::Load:
      // Any nonzero byte loads as true.
      value = take(1, p) ? p[0] != 0 : defaultValue;
      break;
    case Mode::Reset:
      value = defaultValue;
      break;
  }
}

void PropertyExchange::exchangeULong(std::string_view, uint32_t& value, uint32_t defaultValue) {
  const uint8_t* p = nullptr;
  switch (mode_) {
    case Mode::Save: {
      uint8_t b[4];
      // For example, 0x12345678 is stored as 78 56 34 12.
      writeLe32(b, value);
      out_->insert(out_->end(), b, b + 4);
      break;
    }
    case Mode::Load:
      value = take(4, p) ? readLe32(p) : defaultValue;
      break;
    case Mode::Reset:
      value = defaultValue;
      break;
  }
}

void PropertyExchange::exchangeLong(std::string_view name, int32_t& value, int32_t defaultValue) {
  // The cast round trip keeps the bits: -1 saves as FF FF FF FF and loads back as 0xFFFFFFFF,
  // which converts to -1 again.
  uint32_t v = static_cast<uint32_t>(value);
  exchangeULong(name, v, static_cast<uint32_t>(defaultValue));
  value = static_cast<int32_t>(v);
}

void PropertyExchange::exchangeUShort(std::string_view, uint16_t& value, uint16_t defaultValue) {
  const uint8_t* p = nullptr;
  switch (mode_) {
    case Mode::Save: {
      uint8_t b[2];
      writeLe16(b, value);
      out_->insert(out_->end(), b, b + 2);
      break;
    }
    case Mode::Load:
      value = take(2, p) ? readLe16(p) : defaultValue;
      break;
    case Mode::Reset:
      value = defaultValue;
      break;
  }
}

void PropertyExchange::exchangeShort(std::string_view name, int16_t& value, int16_t defaultValue) {
  uint16_t v = static_cast<uint16_t>(value);
  exchangeUShort(name, v, static_cast<uint16_t>(defaultValue));
  value = static_cast<int16_t>(v);
}

void PropertyExchange::exchangeString(std::string_view, std::string& value,
                                      std::string_view defaultValue) {
  const uint8_t* p = nullptr;
  switch (mode_) {
    case Mode::Save: {
      // A 300-byte string stores the length byte 255 and its first 255 bytes, and loading gives
      // that cut string.
      const size_t n = value.size() < 255 ? value.size() : 255;
      out_->push_back(static_cast<uint8_t>(n));
      out_->insert(out_->end(), value.begin(), value.begin() + static_cast<ptrdiff_t>(n));
      break;
    }
    case Mode::Load: {
      if (!take(1, p)) {
        value = std::string(defaultValue);
        break;
      }
      const size_t n = p[0];
      // If the record ends inside the string, value gets its default although the length byte was
      // consumed; a complete record {3,'a','b','c'} loads "abc" and moves pos_ by 4.
      if (!take(n, p)) {
        value = std::string(defaultValue);
        break;
      }
      value.assign(reinterpret_cast<const char*>(p), n);
      break;
    }
    case Mode::Reset:
      value = std::string(defaultValue);
      break;
  }
}

}  // namespace stationhub::control
