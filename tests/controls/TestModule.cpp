// A small control module for the loader's tests: one control class with a
// persisted property, methods and events, and a method that shows a message
// box from inside the module. Built twice: as a proper module
// and, with TEST_MODULE_ABI set to another number, as one whose entry point
// lists a layout version the loader does not know.

#include "platform/MessageBox.h"
#include "platform/control/Control.h"
#include "platform/control/ControlModule.h"
#include "platform/control/PropertyExchange.h"
#include "tests/controls/ProbeInterface.h"

#ifndef TEST_MODULE_ABI
#define TEST_MODULE_ABI ::stationhub::control::kModuleAbiVersion
#endif
#ifndef TEST_MODULE_PROGID
#define TEST_MODULE_PROGID "Test.ProbeCtrl.1"
#endif

namespace {

using namespace stationhub::control;

class ProbeCtrl : public Control, public stationhub::probe::ProbeAccess {
 public:
  ProbeCtrl(QWidget* parent, stationhub::platform::EventLoop* loop);

  int32_t GetLevel() const { return level_; }
  void SetLevel(int32_t v) {
    if (v < 0 || v > 100) return;
    level_ = v;
    propertyWritten();
  }
  std::string GetLabel() const { return label_; }
  int32_t Twice(int32_t v) { return v * 2; }
  // Fires Fired(n, block of n bytes) for n = 1..count, in order.
  void FireSeries(int16_t count) {
    static const uint8_t kBlock[16] = {};
    for (int16_t n = 1; n <= count && n <= 16; ++n)
      fireEvent(1, {Value::ofLong(n), Value::ofAddress(kBlock, static_cast<uint32_t>(n))});
  }

  // Fires Echoed(text).
  void Echo(const std::string& text) { fireEvent(2, {Value::ofString(text)}); }

  // The extension, reached by the host across the module boundary.
  int32_t level() const override { return level_; }
  int32_t count(int32_t by) override { return counted_ += by; }
  void* queryExtension(std::string_view interfaceId) override {
    if (interfaceId == ProbeAccess::kInterfaceId) return static_cast<ProbeAccess*>(this);
    return Control::queryExtension(interfaceId);
  }

  // Shows `text` through the platform's message box, as a module's control does.
  void ShowMessage(const std::string& text) { stationhub::platform::showMessageBox(text); }

  static const DispatchEntry kDispatch[];
  static const EventEntry kEvents[];

 protected:
  void doPropExchange(PropertyExchange& px) override {
    int32_t level = px.isSaving() ? level_ : 0;
    px.exchangeLong("Level", level, 7);
    if (px.isLoading()) SetLevel(level);
  }

 private:
  int32_t level_ = 7;
  std::string label_ = "probe";
  int32_t counted_ = 0;
};

const DispatchEntry ProbeCtrl::kDispatch[] = {
    dispProperty<ValueType::Long, &ProbeCtrl::GetLevel, &ProbeCtrl::SetLevel>(1, "Level"),
    dispProperty<ValueType::String, &ProbeCtrl::GetLabel>(2, "Label"),
    dispMethod<ValueType::Long, &ProbeCtrl::Twice>(3, "Twice", params({ValueType::Long})),
    dispMethod<ValueType::Empty, &ProbeCtrl::FireSeries>(4, "FireSeries",
                                                         params({ValueType::Short})),
    dispMethod<ValueType::Empty, &ProbeCtrl::Echo>(5, "Echo", params({ValueType::String})),
    dispMethod<ValueType::Empty, &ProbeCtrl::ShowMessage>(6, "ShowMessage",
                                                          params({ValueType::String})),
};

const EventEntry ProbeCtrl::kEvents[] = {
    dispEvent(1, "Fired", params({ValueType::Long, ValueType::Address})),
    dispEvent(2, "Echoed", params({ValueType::String})),
};

// Defined after the tables, whose sizes the spans need.
ProbeCtrl::ProbeCtrl(QWidget* parent, stationhub::platform::EventLoop* loop)
    : Control(kDispatch, kEvents, parent, loop) {}

Control* createProbe(QWidget* parent, stationhub::platform::EventLoop* loop) {
  return new ProbeCtrl(parent, loop);
}

const ControlClass kClasses[] = {
    {"{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}", TEST_MODULE_PROGID, "Probe Control", "", "", 0,
     nullptr, 0, &createProbe},
};

const ModuleListing kListing = {
    TEST_MODULE_ABI, sizeof(ModuleListing), "testcontrols", "", 1, 0, kClasses, 1,
};

}  // namespace

STATIONHUB_CONTROL_MODULE(kListing)
