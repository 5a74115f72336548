#pragma once

#include <QColor>
#include <QPixmap>
#include <QSize>
#include <QWidget>
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/EventLoop.h"
#include "platform/control/interface/Interface.h"
#include "platform/control/interface/Value.h"

class QPainter;

namespace stationhub::control {

class Control;
class PropertyExchange;
struct ControlClass;

enum class MemberKind : uint8_t { Property, Method };

// One entry of a control class's dispatch table. Properties have a type and a
// read and/or a write; methods have a result type (Empty: none), argument
// types and an invoke. The framework converts host values to these types
// before calling, so the functions see exactly the declared types.
struct DispatchEntry {
  DispId id = 0;
  const char* name = "";
  MemberKind kind = MemberKind::Property;
  ValueType type = ValueType::Empty;
  ParamList params{};
  Value (*get)(Control&) = nullptr;               // null: the property cannot be read
  void (*set)(Control&, const Value&) = nullptr;  // null: the property is read-only
  Value (*invoke)(Control&, const Value* args) = nullptr;
};

// One entry of a control class's event table.
struct EventEntry {
  DispId id = 0;
  const char* name = "";
  ParamList params{};
};

// What a generic call through the dispatch table can report.
enum class CallStatus {
  Ok,
  UnknownMember,
  NotAProperty,
  NotAMethod,
  ReadOnly,
  WriteOnly,
  WrongArgumentCount,
  TypeMismatch,  // an argument or value does not convert to the declared type
};
const char* callStatusText(CallStatus status);

// A choice a property browser offers for a property: the text and its value.
struct ValueChoice {
  std::string text;
  Value value;
};

// Result of loading a persisted record.
enum class LoadStatus {
  Ok,
  TooShort,        // the record ended before its last property; the rest got defaults
  BadStockMask,    // stock properties this control does not have; nothing applied
  HeaderTooShort,  // not even the header; nothing applied
};
const char* loadStatusText(LoadStatus status);

// The host's side of a control: where its events and change notices go.
class ControlSite {
 public:
  virtual ~ControlSite() = default;
  // An event, delivered synchronously on the window thread in the order fired.
  // The values, and the data blocks at addresses they carry, are valid only
  // until this call returns: a host copies what it keeps.
  virtual void controlEvent(Control& control, const EventEntry& event,
                            std::span<const Value> args) = 0;
  // In design mode a property write tells the host that every property may
  // have changed, so a property browser reads them again.
  virtual void controlPropertiesChanged(Control& /*control*/) {}
};

// The base of every embeddable control: a QWidget with a dispatch table and an
// event table declared once per class, generic access by id or name for hosts,
// events to the host's site, the modified flag, the ambient properties the host
// sets (user mode, back colour), a fixed extent where a class asks for one,
// property exchange with the binary stream form, and a window of the
// platform's event loop (posted messages and timers) for the engine behind it.
//
// Threads: the window's messages, timers, drawing and events belong to the
// window thread. getProperty/setProperty/invoke run the member on the calling
// thread; a host that calls from another thread serialises its calls itself
// and the engine serialises its own work.
class Control : public QWidget, private platform::WindowHandler {
 public:
  // Property-set version 1.0 as it is stored.
  static constexpr uint32_t kVersion10 = 0x00010000;

  // `loop` is the window thread the control and the engine behind it use for
  // posted messages and timers; null means the Qt event loop.
  Control(std::span<const DispatchEntry> dispatch, std::span<const EventEntry> events,
          QWidget* parent = nullptr, platform::EventLoop* loop = nullptr);
  ~Control() override;

  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  // --- Interfaces, for hosts -------------------------------------------------
  std::span<const DispatchEntry> dispatchTable() const { return dispatch_; }
  std::span<const EventEntry> eventTable() const { return events_; }
  const DispatchEntry* findMember(DispId id) const;
  const DispatchEntry* findMember(std::string_view name) const;  // case-insensitive
  const EventEntry* findEvent(DispId id) const;
  const EventEntry* findEvent(std::string_view name) const;

  CallStatus getProperty(DispId id, Value& out);
  CallStatus setProperty(DispId id, const Value& value);
  CallStatus invoke(DispId id, std::span<const Value> args, Value* result = nullptr);
  CallStatus getProperty(std::string_view name, Value& out);
  CallStatus setProperty(std::string_view name, const Value& value);
  CallStatus invoke(std::string_view name, std::span<const Value> args, Value* result = nullptr);

  // Value lists for property browsers: the choices offered for a property
  // (empty: none) and the text shown for its current value (nullopt: the
  // platform's default handling, the value's own text).
  virtual std::vector<ValueChoice> valueList(DispId id);
  virtual std::optional<std::string> displayText(DispId id);

  // --- Extensions ----------------------------------------------------------------
  // The control's typed access beyond its dispatch interface (an abstract class
  // of its interface header with a kInterfaceId, see interface/Interface.h);
  // null when the control has none by that id.
  template <ExtensionInterface T>
  T* extension() {
    return static_cast<T*>(queryExtension(T::kInterfaceId));
  }
  // What extension() asks: the address of the control's implementation of the
  // interface `interfaceId` as that interface's pointer, or null. A class with
  // extensions overrides it and returns `static_cast<T*>(this)` for each.
  virtual void* queryExtension(std::string_view interfaceId);

  // --- Host connection ---------------------------------------------------------
  void setSite(ControlSite* site) { site_ = site; }
  ControlSite* site() const { return site_; }

  // Ambient user mode: true is run mode, false design mode. A host that never
  // sets it leaves the control in run mode.
  void setAmbientUserMode(bool runMode);
  bool ambientUserMode() const { return runMode_; }
  void setAmbientBackColor(const QColor& color);
  QColor ambientBackColor() const { return backColor_; }

  bool isModified() const { return modified_; }
  void setModifiedFlag(bool modified = true) { modified_ = modified; }

  // The class listing this control was created from (set by the module loader).
  const ControlClass* controlClass() const { return class_; }
  void setControlClass(const ControlClass* cls) { class_ = cls; }

  // --- Extent, in HIMETRIC units (0.01 mm) ------------------------------------
  QSize extent() const { return extent_; }
  // Asks for a new extent; the class may replace it (onSetExtent) before it is
  // applied. The widget follows it at the screen's resolution.
  void setExtent(QSize himetric);

  // --- Persistence ---------------------------------------------------------------
  // The persisted record: a reserved word (0), the version, the extent, the stock
  // property mask (0), then the class's properties in its exchange order.
  std::vector<uint8_t> save();
  // Loads a record through the class's property writes, then clears the
  // modified flag. The header is checked before anything is applied: a record
  // shorter than the header, or one whose stock mask is not 0 (this framework
  // has no stock properties, so what follows could not be read), changes
  // nothing. The reserved word is not looked at; a record of another version is
  // read as far as it goes and its version kept. A record that ends early gives
  // the properties it lacks their defaults and reports TooShort; bytes after
  // the last property are ignored.
  LoadStatus load(std::span<const uint8_t> record);
  // Every persisted property back to its default.
  void resetState();
  // What a host does for a control with no saved state: defaults, not modified.
  void initNew();
  // The version found in the last record loaded (the class's own before any).
  uint32_t loadedVersion() const { return loadedVersion_; }

  // --- Window --------------------------------------------------------------------
  // The window thread given at construction. An engine that makes its own
  // window makes it on this loop.
  platform::EventLoop& eventLoop() const { return *loop_; }
  // Creates the control's own window on the event loop (the module loader does
  // this after the defaults); its messages and timers go to onMessage/onTimer,
  // and onCreate runs. Nothing when one exists.
  void createWindow();
  // Ends the window (onDestroy, then its timers and queued messages go). The
  // base destructor calls it too, but by then the class's onDestroy is gone: a
  // class whose onDestroy matters calls destroyWindow in its own destructor.
  void destroyWindow();
  platform::Window* window() const { return window_.get(); }

  // The window thread of the Qt event loop, used when a host names none.
  static platform::EventLoop& defaultEventLoop();

 protected:
  // Fires an event to the site, synchronously. Call on the window thread.
  void fireEvent(DispId id, std::span<const Value> args);
  void fireEvent(DispId id, std::initializer_list<Value> args);
  // Fires a typed event of the class's interface with its typed arguments.
  template <ValueType... P>
  void fireEvent(const TypedEvent<P...>& event, const CppType<P>&... args) {
    const auto boxed = TypedEvent<P...>::boxArgs(args...);
    fireEvent(event.id, std::span<const Value>(boxed.data(), boxed.size()));
  }

  // After a property write that passed its checks: marks the control modified
  // and, in design mode, tells the site that all properties may have changed.
  void propertyWritten();

  // The class's properties in exchange order (base part already done).
  virtual void doPropExchange(PropertyExchange& /*px*/) {}
  virtual uint32_t propertySetVersion() const { return kVersion10; }

  // Draws the control; the base fills the bounds with the ambient back colour.
  virtual void onDraw(QPainter& painter, const QRect& bounds);
  // The design-mode face of the controls that hide at run time: `back` fills
  // the bounds, the icon sits at (3, 3), and a one-pixel frame is drawn, dark
  // right and bottom, white left and top.
  static void drawDesignFace(QPainter& painter, const QRect& bounds, const QColor& back,
                             const QPixmap& icon);
  // May replace a requested extent (a class with a fixed size returns its own).
  virtual QSize onSetExtent(QSize requested) { return requested; }
  // The initial extent, also the one a reset returns to. Call in the constructor.
  void setInitialExtent(QSize himetric);
  virtual void onAmbientPropertyChange() { update(); }

  // Window life and window traffic.
  virtual void onCreate() {}
  virtual void onDestroy() {}
  virtual void onMessage(uint32_t /*message*/, uintptr_t /*wParam*/, intptr_t /*lParam*/) {}
  virtual void onTimer(int /*timerId*/) {}

  void paintEvent(QPaintEvent* event) override;

 private:
  void onWindowMessage(uint32_t message, uintptr_t wParam, intptr_t lParam) override;
  void onWindowTimer(int timerId) override;
  void applyExtent(QSize himetric);

  std::span<const DispatchEntry> dispatch_;
  std::span<const EventEntry> events_;
  ControlSite* site_ = nullptr;
  const ControlClass* class_ = nullptr;
  // Atomic: a host may call members (whose writes set the flag, and whose reads
  // may look at the user mode) from a thread other than the window thread.
  std::atomic<bool> runMode_{true};
  QColor backColor_;
  std::atomic<bool> modified_{false};
  QSize initialExtent_;
  QSize extent_;
  uint32_t loadedVersion_;
  platform::EventLoop* loop_ = nullptr;
  std::unique_ptr<platform::Window> window_;
};

// ---------------------------------------------------------------------------
// Building dispatch tables from member functions:
//
//   const DispatchEntry CMyCtrl::kDispatch[] = {
//     dispProperty<ValueType::Long, &CMyCtrl::GetRate, &CMyCtrl::SetRate>(1, "Rate"),
//     dispProperty<ValueType::Bool, &CMyCtrl::GetReady>(2, "Ready"),       // read-only
//     dispMethod<ValueType::Long, &CMyCtrl::Start>(3, "Start", params({ValueType::Short})),
//   };
//   const EventEntry CMyCtrl::kEvents[] = {
//     dispEvent(1, "Done", params({ValueType::Long})),
//   };
//   // After the tables: the spans need their sizes.
//   CMyCtrl::CMyCtrl(QWidget* parent, platform::EventLoop* loop)
//       : Control(kDispatch, kEvents, parent, loop) {}
//
// (The names avoid QObject's own property() and event(), which would hide
// them inside a control's class scope.)
//
// Getters take no arguments; setters take one; a method's arguments arrive as
// its parameter types (bool, integers, std::string, uintptr_t for addresses, or
// const Value& for the value itself).
// ---------------------------------------------------------------------------
namespace detail {

template <typename>
struct MemberFn;
template <typename C, typename R, typename... A>
struct MemberFn<R (C::*)(A...)> {
  using Class = C;
  using Result = R;
  using Args = std::tuple<A...>;
};
template <typename C, typename R, typename... A>
struct MemberFn<R (C::*)(A...) const> : MemberFn<R (C::*)(A...)> {};

template <typename T>
T fromValue(const Value& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, Value>) {
    return v;  // the whole value, e.g. an address with its block size
  } else if constexpr (std::is_same_v<U, DataBlock>) {
    return DataBlock{v.address(), v.blockSize()};
  } else if constexpr (std::is_same_v<U, bool>) {
    return v.toBool();
  } else if constexpr (std::is_integral_v<U>) {
    return static_cast<U>(v.integer());
  } else if constexpr (std::is_pointer_v<U>) {
    return reinterpret_cast<U>(v.address());
  } else if constexpr (std::is_same_v<U, std::string_view>) {
    return std::string_view(v.toString());
  } else {
    static_assert(std::is_same_v<U, std::string>, "unsupported argument type");
    return v.toString();
  }
}

template <typename R>
Value toValue(ValueType type, R&& r) {
  using U = std::remove_cvref_t<R>;
  if constexpr (std::is_same_v<U, std::string>) {
    return Value::ofString(std::forward<R>(r));
  } else if constexpr (std::is_same_v<U, std::string_view> || std::is_same_v<U, const char*>) {
    return Value::ofString(std::string(r));
  } else if constexpr (std::is_pointer_v<U>) {
    return Value::ofAddress(reinterpret_cast<uintptr_t>(r));
  } else if constexpr (std::is_same_v<U, DataBlock>) {
    return Value::ofAddress(r.address, r.size);
  } else {
    return Value::ofInteger(type, static_cast<int64_t>(r));
  }
}

template <auto Fn, size_t... I>
auto callWith(Control& c, const Value* args, std::index_sequence<I...>) {
  using M = MemberFn<decltype(Fn)>;
  auto& self = static_cast<typename M::Class&>(c);
  return (self.*Fn)(fromValue<std::tuple_element_t<I, typename M::Args>>(args[I])...);
}

}  // namespace detail

template <ValueType Type, auto Get, auto Set = nullptr>
constexpr DispatchEntry dispProperty(DispId id, const char* name) {
  DispatchEntry e;
  e.id = id;
  e.name = name;
  e.kind = MemberKind::Property;
  e.type = Type;
  if constexpr (!std::is_same_v<decltype(Get), std::nullptr_t>) {
    e.get = [](Control& c) -> Value {
      using M = detail::MemberFn<decltype(Get)>;
      return detail::toValue(Type, (static_cast<typename M::Class&>(c).*Get)());
    };
  }
  if constexpr (!std::is_same_v<decltype(Set), std::nullptr_t>) {
    e.set = [](Control& c, const Value& v) {
      using M = detail::MemberFn<decltype(Set)>;
      (static_cast<typename M::Class&>(c).*
       Set)(detail::fromValue<std::tuple_element_t<0, typename M::Args>>(v));
    };
  }
  return e;
}

template <ValueType Result, auto Fn>
constexpr DispatchEntry dispMethod(DispId id, const char* name, ParamList args = {}) {
  DispatchEntry e;
  e.id = id;
  e.name = name;
  e.kind = MemberKind::Method;
  e.type = Result;
  e.params = args;
  e.invoke = [](Control& c, const Value* a) -> Value {
    using M = detail::MemberFn<decltype(Fn)>;
    constexpr size_t n = std::tuple_size_v<typename M::Args>;
    if constexpr (std::is_void_v<typename M::Result>) {
      detail::callWith<Fn>(c, a, std::make_index_sequence<n>{});
      return Value();
    } else {
      return detail::toValue(Result, detail::callWith<Fn>(c, a, std::make_index_sequence<n>{}));
    }
  };
  return e;
}

constexpr EventEntry dispEvent(DispId id, const char* name, ParamList args = {}) {
  return EventEntry{id, name, args};
}

// ---------------------------------------------------------------------------
// The same from the typed interface of the class's interface header, so the
// table takes its ids, names and types from there:
//
//   dispProperty<&CMyCtrl::GetRate, &CMyCtrl::SetRate>(myctrl::members::Rate),
//   dispMethod<&CMyCtrl::Start>(myctrl::members::Start),
//   dispEvent(myctrl::events::Done),
//
// and the member functions are checked against the interface's types: a
// getter gives and a setter takes the property's type, a method takes the
// arguments the interface lists, in order, and returns its result type (void
// for none).
// ---------------------------------------------------------------------------
namespace detail {

// Whether a member function's argument or result of C++ type U carries a value
// of type T: BOOL a bool, Short and Long an integer (unsigned too: ports), a
// string a std::string, an address a DataBlock, a pointer or a uintptr_t; and
// any type the whole Value.
template <ValueType T, typename U>
constexpr bool carries() {
  using V = std::remove_cvref_t<U>;
  if constexpr (std::is_same_v<V, Value>) {
    return true;
  } else if constexpr (T == ValueType::Bool) {
    return std::is_same_v<V, bool>;
  } else if constexpr (T == ValueType::Short || T == ValueType::Long) {
    return std::is_integral_v<V> && !std::is_same_v<V, bool>;
  } else if constexpr (T == ValueType::String) {
    return std::is_same_v<V, std::string> || std::is_same_v<V, std::string_view>;
  } else if constexpr (T == ValueType::Address) {
    return std::is_same_v<V, DataBlock> || std::is_pointer_v<V> || std::is_same_v<V, uintptr_t>;
  } else {
    return std::is_void_v<V>;
  }
}

template <typename Args, ValueType... P, size_t... I>
constexpr bool carriesAll(std::index_sequence<I...>) {
  return (carries<P, std::tuple_element_t<I, Args>>() && ...);
}

}  // namespace detail

template <auto Get, auto Set = nullptr, ValueType T>
constexpr DispatchEntry dispProperty(const TypedProperty<T>& member) {
  if constexpr (!std::is_same_v<decltype(Get), std::nullptr_t>) {
    using R = typename detail::MemberFn<decltype(Get)>::Result;
    static_assert(detail::carries<T, R>(), "getter of another type than the interface's");
  }
  if constexpr (!std::is_same_v<decltype(Set), std::nullptr_t>) {
    using A = std::tuple_element_t<0, typename detail::MemberFn<decltype(Set)>::Args>;
    static_assert(detail::carries<T, A>(), "setter of another type than the interface's");
  }
  return dispProperty<T, Get, Set>(member.id, member.name);
}

template <auto Fn, ValueType R, ValueType... P>
constexpr DispatchEntry dispMethod(const TypedMethod<R, P...>& member) {
  using M = detail::MemberFn<decltype(Fn)>;
  static_assert(std::tuple_size_v<typename M::Args> == sizeof...(P),
                "method of another arity than the interface's");
  if constexpr (sizeof...(P) > 0)
    static_assert(
        detail::carriesAll<typename M::Args, P...>(std::make_index_sequence<sizeof...(P)>{}),
        "method argument of another type than the interface's");
  static_assert(detail::carries<R, typename M::Result>(),
                "method result of another type than the interface's");
  return dispMethod<R, Fn>(member.id, member.name, member.params());
}

template <ValueType... P>
constexpr EventEntry dispEvent(const TypedEvent<P...>& event) {
  return EventEntry{event.id, event.name, event.params()};
}

}  // namespace stationhub::control
