#pragma once

#include <cstdint>

class QWidget;

namespace stationhub::platform {
class EventLoop;
}

namespace stationhub::control {

class Control;

// A control module is a shared library that exports one C entry point,
// stationhub_control_module, returning its listing. The listing starts with
// the version of this layout and its size; a loader reads those two fields
// first and trusts the rest only when the version is the one it was built for.
//
// Bump the version on any change that a module built before it would get
// wrong: this listing's layout, and Control.h (the Control class's layout and
// virtual functions, the dispatch and event tables), since a module's controls
// derive from Control and are used by the host through it.
inline constexpr uint32_t kModuleAbiVersion = 2;
inline constexpr const char* kModuleEntryPoint = "stationhub_control_module";

// A property page of a control class: its identities and a factory for its
// QWidget page, made for one control.
struct PropertyPageClass {
  const char* classId;    // "{...}"
  const char* programId;  // e.g. "Vidara.VSLinkCtrlPropPage.1"
  const char* name;       // e.g. "VSLinkCtrl Property Page"
  const char* caption;    // the page's tab caption, e.g. "General"
  QWidget* (*create)(Control& control, QWidget* parent);
};

// One control class of a module.
struct ControlClass {
  const char* classId;    // "{A76BEFA2-...}"
  const char* programId;  // e.g. "Vidara.VSLinkCtrlCtrl.1"
  const char* typeName;   // e.g. "VSLinkCtrl Control"
  const char* dispatchInterfaceId;
  const char* eventInterfaceId;
  uint32_t miscStatus;
  const PropertyPageClass* pages;
  uint32_t pageCount;
  // Makes a new control on the given window thread (null: the Qt event loop);
  // the loader then gives it its defaults and creates its window. Ownership
  // passes to the caller.
  Control* (*create)(QWidget* parent, platform::EventLoop* loop);
};

struct ModuleListing {
  uint32_t abiVersion;  // kModuleAbiVersion
  uint32_t size;        // sizeof(ModuleListing)
  const char* name;     // e.g. "vidara"
  const char* typeLibraryId;
  uint16_t typeLibraryMajor;
  uint16_t typeLibraryMinor;
  const ControlClass* classes;
  uint32_t classCount;
};

}  // namespace stationhub::control

// Defines the module's entry point; use once per module, at namespace scope.
// Modules are built with hidden symbols (stationhub_add_control_module in
// cmake/StationhubTargets.cmake): this is the one symbol they export.
#define STATIONHUB_CONTROL_MODULE(listing)                                                      \
  extern "C" __attribute__((visibility("default"))) const ::stationhub::control::ModuleListing* \
  stationhub_control_module() {                                                                 \
    return &(listing);                                                                          \
  }
