#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "platform/control/interface/Value.h"

// The typed description of a control's interface, free of Qt so that a
// control's interface header (beside the control) can state it and hosts,
// tests and engines can use it without the control:
//
//   - TypedProperty<T>: a property's dispatch id, name and type;
//   - TypedMethod<R, P...>: a method's id, name, result type and its
//     parameters with their names and types, in order;
//   - TypedEvent<P...>: an event's id, name and its parameters likewise.
//
// The control builds its dispatch and event tables from these (Control.h:
// dispProperty, dispMethod and dispEvent taking them) and fires its events
// through them, and a host decodes an event's arguments with the same object
// (decode), so the interface header, the tables and every host agree.
//
// The C++ type of each value type: Bool bool, Short int16_t, Long int32_t,
// String std::string, Address a DataBlock (the address with its block size).
namespace stationhub::control {

using DispId = int32_t;

inline constexpr size_t kMaxArguments = 8;

// The argument types of a method or event, fixed-size so tables stay constant.
struct ParamList {
  std::array<ValueType, kMaxArguments> types{};
  uint8_t count = 0;
  std::span<const ValueType> span() const { return {types.data(), count}; }
};

constexpr ParamList params(std::initializer_list<ValueType> list) {
  ParamList p;
  for (ValueType t : list) {
    if (p.count == kMaxArguments) break;
    p.types[p.count++] = t;
  }
  return p;
}

// A data block as an Address value carries it: where it is and how many bytes
// it holds (0 when the sender does not say).
struct DataBlock {
  uintptr_t address = 0;
  uint32_t size = 0;
  const void* data() const { return reinterpret_cast<const void*>(address); }
  const uint8_t* bytes() const { return static_cast<const uint8_t*>(data()); }
  friend bool operator==(const DataBlock&, const DataBlock&) = default;
};

template <ValueType T>
struct CppTypeOf;
template <>
struct CppTypeOf<ValueType::Bool> {
  using type = bool;
};
template <>
struct CppTypeOf<ValueType::Short> {
  using type = int16_t;
};
template <>
struct CppTypeOf<ValueType::Long> {
  using type = int32_t;
};
template <>
struct CppTypeOf<ValueType::String> {
  using type = std::string;
};
template <>
struct CppTypeOf<ValueType::Address> {
  using type = DataBlock;
};
template <ValueType T>
using CppType = typename CppTypeOf<T>::type;

// A typed value boxed as the interface carries it.
template <ValueType T>
Value box(const CppType<T>& v) {
  if constexpr (T == ValueType::String) {
    return Value::ofString(v);
  } else if constexpr (T == ValueType::Address) {
    return Value::ofAddress(v.address, v.size);
  } else {
    return Value::ofInteger(T, static_cast<int64_t>(v));
  }
}

// A boxed value of exactly type T, unboxed; nullopt for a value of another type.
template <ValueType T>
std::optional<CppType<T>> unbox(const Value& v) {
  if (v.type() != T) return std::nullopt;
  if constexpr (T == ValueType::String) {
    return v.toString();
  } else if constexpr (T == ValueType::Address) {
    return DataBlock{v.address(), v.blockSize()};
  } else if constexpr (T == ValueType::Bool) {
    return v.toBool();
  } else if constexpr (T == ValueType::Short) {
    return v.toShort();
  } else {
    return v.toLong();
  }
}

namespace detail {

template <ValueType... P, size_t... I>
std::optional<std::tuple<CppType<P>...>> decodeArgs(std::span<const Value> args,
                                                    std::index_sequence<I...>) {
  if (args.size() != sizeof...(P)) return std::nullopt;
  std::tuple<std::optional<CppType<P>>...> parts{unbox<P>(args[I])...};
  if (!(std::get<I>(parts).has_value() && ...)) return std::nullopt;
  return std::tuple<CppType<P>...>{std::move(*std::get<I>(parts))...};
}

}  // namespace detail

// A property: read/write or read-only is the control's choice (its table).
template <ValueType T>
struct TypedProperty {
  static constexpr ValueType kType = T;
  DispId id;
  const char* name;
};

// A method: result type R (Empty: none) and parameters P, named in order.
template <ValueType R, ValueType... P>
struct TypedMethod {
  static constexpr ValueType kResult = R;
  static constexpr size_t kArity = sizeof...(P);
  DispId id;
  const char* name;
  std::array<const char*, sizeof...(P)> paramNames{};

  static constexpr ParamList params() { return control::params({P...}); }

  // The arguments of a call boxed in order, for Control::invoke.
  static std::array<Value, sizeof...(P)> boxArgs(const CppType<P>&... args) {
    return {box<P>(args)...};
  }
};

// An event with parameters P, named in order. Args is the tuple a host gets
// from decode, to take apart by name: `auto [channel, video, data, size] = *a`.
template <ValueType... P>
struct TypedEvent {
  using Args = std::tuple<CppType<P>...>;
  static constexpr size_t kArity = sizeof...(P);
  DispId id;
  const char* name;
  std::array<const char*, sizeof...(P)> paramNames{};

  static constexpr ParamList params() { return control::params({P...}); }

  // The event's arguments boxed in order, as the control fires them.
  static std::array<Value, sizeof...(P)> boxArgs(const CppType<P>&... args) {
    return {box<P>(args)...};
  }

  // The typed arguments of one firing of this event; nullopt when their count
  // or any of their types is not the event's (a host then ignores the event).
  static std::optional<Args> decode(std::span<const Value> args) {
    return detail::decodeArgs<P...>(args, std::index_sequence_for<CppType<P>...>{});
  }
};

// Typed access to a control beyond its dispatch interface: an abstract class
// in the control's interface header, named by an interface id,
//
//   class RecorderAccess {
//    public:
//     static constexpr std::string_view kInterfaceId = "stationhub.reelkeep.RecorderAccess.1";
//     virtual bool recording() const = 0;
//     ...
//   };
//
// which the control implements and returns from Control::queryExtension; a
// host asks for it with control.extension<RecorderAccess>() (null when the
// control does not have it). Only virtual functions cross the module boundary,
// so a host needs no symbol of the module. An extension whose members change
// gets a new interface id.
template <typename T>
concept ExtensionInterface = requires {
  { T::kInterfaceId } -> std::convertible_to<std::string_view>;
};

}  // namespace stationhub::control
