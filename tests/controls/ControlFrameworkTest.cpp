// The control framework: values, generic calls, events, persistence and the
// module loader, through a small test module.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "devicemodule/VSLinkCtrlInterface.h"
#include "platform/ManualEventLoop.h"
#include "platform/MessageBox.h"
#include "platform/control/Control.h"
#include "platform/control/ModuleLoader.h"
#include "tests/controls/ProbeInterface.h"

namespace stationhub::control {
namespace {

// Each case converts one Value to a declared type with convertTo. On success, the result must
// carry the target type and the given integer. Short takes text from -32768 up to 65535, so 65536
// is refused. "0xFFFFFFFF" fits Long as the 32-bit pattern read signed, which is -1, while
// 4294967296 (2^32) does not fit. Any non-zero number becomes Bool 1, as "7" shows.
TEST(ValueTest, ConvertsHostValuesToDeclaredTypes) {
  struct Case {
    Value from;
    ValueType to;
    bool ok;
    int64_t integer;
  };
  const Case cases[] = {
      {Value::ofString("24002"), ValueType::Short, true, 24002},
      {Value::ofString("65535"), ValueType::Short, true, 65535},  // ports above 32767 fit
      {Value::ofString("65536"), ValueType::Short, false, 0},
      {Value::ofString("-32768"), ValueType::Short, true, -32768},
      {Value::ofString("0xFFFFFFFF"), ValueType::Long, true, -1},  // unsigned text keeps its bits
      {Value::ofString("4294967296"), ValueType::Long, false, 0},
      {Value::ofString("true"), ValueType::Bool, true, 1},
      {Value::ofString("7"), ValueType::Bool, true, 1},
      {Value::ofString("12x"), ValueType::Long, false, 0},
      {Value::ofString(""), ValueType::Long, false, 0},
      {Value::ofLong(70000), ValueType::Short, false, 0},
      {Value::ofBool(true), ValueType::Long, true, 1},
      // A number never becomes an address, nor an address a number.
      {Value::ofString("4096"), ValueType::Address, false, 0},
      {Value::ofLong(4096), ValueType::Address, false, 0},
      {Value::ofAddress(uintptr_t{4096}, 5), ValueType::Long, false, 0},
  };
  // SCOPED_TRACE tags any failure with the source text and the target type's name. `out` is
  // checked only where the conversion should succeed, because the cases set no expectation for it
  // after a refusal.
  for (const Case& c : cases) {
    Value out;
    SCOPED_TRACE(c.from.toText() + " to " + valueTypeName(c.to));
    EXPECT_EQ(c.from.convertTo(c.to, out), c.ok);
    if (c.ok) {
      EXPECT_EQ(out.type(), c.to);
      EXPECT_EQ(out.integer(), c.integer);
    }
  }
  // An address prints as "@" and its block size, not the address: address 1 with size 417 gives
  // "@417". A Bool prints as a digit.
  EXPECT_EQ(Value::ofAddress(uintptr_t{1}, 417).toText(), "@417");
  EXPECT_EQ(Value::ofBool(true).toText(), "1");
}

// A table made from the typed interface refuses, at compile time, member
// functions whose types are not the interface's.
static_assert(detail::carries<ValueType::Short, uint16_t>(), "ports above 32767 are Shorts");
// carries<T, C>() says whether the C++ type C may stand for the ValueType T in a table entry. Each
// wrong pairing here fails to compile instead of converting at run time.
static_assert(!detail::carries<ValueType::Bool, int32_t>());
static_assert(!detail::carries<ValueType::Long, bool>());
static_assert(!detail::carries<ValueType::Long, std::string>());
static_assert(!detail::carries<ValueType::Address, int32_t>(), "an address never narrows");
// An Address is taken only as a whole Value, so the block's size travels with its address.
static_assert(detail::carries<ValueType::Address, const Value&>());
// void is accepted only as the Empty type, so a method with no result cannot be listed as
// returning a Long.
static_assert(!detail::carries<ValueType::Long, void>() &&
              detail::carries<ValueType::Empty, void>());

// A host decodes an event's arguments through the event's typed interface:
// exactly the declared count and types decode, anything else is refused.
TEST(TypedEventTest, DecodesTheDeclaredArgumentsAndRefusesOthers) {
  namespace ev = devicemodule::vslinkctrl::events;
  // The decoded block is compared by pointer below, so the decoded bytes must point at this very
  // array rather than at a copy.
  static const uint8_t block[5] = {0x60, 0x01, 0x20, 0x01, 0x01};
  const Value data = Value::ofAddress(block, 5);
  const Value channel = Value::ofLong(2);
  const Value video = Value::ofBool(true);
  const Value size = Value::ofLong(5);
  struct Case {
    const char* what;
    std::vector<Value> args;
    bool decodes;
  };
  // Decoding is stricter than convertTo. The count must match exactly and each type must match
  // exactly, so "5" is refused for a Long here even though convertTo accepts such text. A Short
  // channel and an empty Value are refused too.
  const Case cases[] = {
      {"as fired", {channel, video, data, size}, true},
      {"one short", {channel, video, data}, false},
      {"one more", {channel, video, data, size, size}, false},
      {"none", {}, false},
      {"the data block as a number", {channel, video, Value::ofLong(4096), size}, false},
      {"the channel as a short", {Value::ofShort(2), video, data, size}, false},
      {"bVideo as a long", {channel, Value::ofLong(1), data, size}, false},
      {"the size as text", {channel, video, data, Value::ofString("5")}, false},
      {"an empty value", {channel, video, Value(), size}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto a = ev::HeadStreamReady.decode(c.args);
    // ASSERT rather than EXPECT, because the structured binding below dereferences the optional.
    ASSERT_EQ(a.has_value(), c.decodes);
    if (!a) continue;
    const auto& [ch, isVideo, bytes, n] = *a;
    EXPECT_EQ(ch, 2);
    EXPECT_TRUE(isVideo);
    EXPECT_EQ(bytes.bytes(), block);
    EXPECT_EQ(bytes.size, 5u);
    EXPECT_EQ(n, 5);
  }

  // ServerDown declares no arguments, so only an empty list decodes.
  EXPECT_TRUE(ev::ServerDown.decode({}).has_value());
  EXPECT_FALSE(ev::ServerDown.decode(std::vector<Value>{channel}).has_value());
  const auto text =
      ev::ReceiveRS232String.decode(std::vector<Value>{Value::ofString("AB"), Value::ofLong(4)});
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, std::make_tuple(std::string("AB"), 4));
  EXPECT_FALSE(
      ev::ReceiveRS232String.decode(std::vector<Value>{Value::ofLong(0), Value::ofLong(4)}));

  // What a control fires through the typed event decodes back to the same,
  // with the types of the event's table entry.
  const DataBlock frame{reinterpret_cast<uintptr_t>(block), 5};
  // boxArgs turns the C++ arguments into Values typed as the event's table entry declares. The
  // frame becomes an Address whose blockSize is the DataBlock's 5.
  const auto boxed = ev::DataStreamReady.boxArgs(1, false, 77, true, frame, 5);
  const ParamList declared = ev::DataStreamReady.params();
  ASSERT_EQ(boxed.size(), declared.count);
  for (size_t i = 0; i < boxed.size(); ++i) EXPECT_EQ(boxed[i].type(), declared.types[i]);
  EXPECT_EQ(boxed[4].blockSize(), 5u);
  // Decoding the boxed list must give back exactly the tuple that was boxed.
  const auto back = ev::DataStreamReady.decode(boxed);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, std::make_tuple(1, false, 77, true, frame, 5));
}

// Each test gets its own event loop and loader. The program folder is left out of the search, so
// only the test module's folder is scanned for modules.
class ProbeModuleTest : public ::testing::Test {
 protected:
  ProbeModuleTest() {
    loader_.setSearchProgramFolder(false);
    loader_.setModuleFolder(CONTROLS_TEST_MODULE_DIR);
  }
  platform::ManualEventLoop loop_;
  ModuleLoader loader_;
};

TEST_F(ProbeModuleTest, CreatesByProgramOrClassIdentifierFromTheConfiguredFolder) {
  auto byProgramId = loader_.create("test.probectrl.1", {nullptr, &loop_});
  ASSERT_NE(byProgramId, nullptr) << loader_.lastError();
  EXPECT_STREQ(byProgramId->controlClass()->typeName, "Probe Control");
  // The module lists the class id in braces and upper case, yet this bare lower-case form is found
  // as well. The second create reuses the already loaded module, so one module is listed.
  auto byClassId = loader_.create("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", {nullptr, &loop_});
  ASSERT_NE(byClassId, nullptr) << loader_.lastError();
  EXPECT_EQ(loader_.modules().size(), 1u);

  // An unknown identifier yields nullptr, and lastError names that identifier.
  EXPECT_EQ(loader_.create("Test.Missing.1", {nullptr, &loop_}), nullptr);
  EXPECT_NE(loader_.lastError().find("Test.Missing.1"), std::string::npos);
}

// This module's entry point lists layout version 99. It is refused with an error naming that
// version, and none of its classes or the module itself is registered.
TEST(ModuleLoaderTest, RefusesAModuleWithAnotherEntryPointVersion) {
  ModuleLoader loader;
  loader.setSearchProgramFolder(false);
  loader.setModuleFolder(CONTROLS_WRONG_MODULE_DIR);
  EXPECT_FALSE(loader.loadModule(std::string(CONTROLS_WRONG_MODULE_DIR) + "/libwrongcontrols.so"));
  EXPECT_NE(loader.lastError().find("version 99"), std::string::npos) << loader.lastError();
  EXPECT_EQ(loader.findClass("Test.WrongCtrl.1"), nullptr);
  EXPECT_TRUE(loader.modules().empty());
}

TEST(ModuleLoaderTest, ANonModuleLibraryIsNotListed) {
  ModuleLoader loader;
  // The control framework's own library is a shared library with no entry point.
  EXPECT_FALSE(loader.loadModule(STATIONHUB_CONTROL_LIBRARY));
  EXPECT_NE(loader.lastError().find("not a control module"), std::string::npos);
  // A path that does not exist fails as well.
  EXPECT_FALSE(loader.loadModule("/nonexistent/libnothing.so"));
}

TEST_F(ProbeModuleTest, GenericCallsCheckMembersArgumentsAndTypes) {
  auto c = loader_.create("Test.ProbeCtrl.1", {nullptr, &loop_});
  ASSERT_NE(c, nullptr);
  Value r;
  // The text "21" is converted to the declared Long parameter, so Twice returns 42.
  EXPECT_EQ(c->invoke("Twice", std::vector<Value>{Value::ofString("21")}, &r), CallStatus::Ok);
  EXPECT_EQ(r, Value::ofLong(42));

  struct Case {
    const char* what;
    CallStatus got;
    CallStatus want;
  };
  Value out;
  // Each call runs while the array is built, in order, and its status is kept for the check below.
  const Case cases[] = {
      {"unknown name", c->getProperty("Nope", out), CallStatus::UnknownMember},
      {"unknown id", c->setProperty(99, Value::ofLong(1)), CallStatus::UnknownMember},
      {"read-only", c->setProperty("Label", Value::ofString("x")), CallStatus::ReadOnly},
      {"method as property", c->getProperty("Twice", out), CallStatus::NotAProperty},
      {"property as method", c->invoke("Level", {}, &out), CallStatus::NotAMethod},
      {"argument count", c->invoke("Twice", {}, &out), CallStatus::WrongArgumentCount},
      {"argument type", c->invoke("Twice", std::vector<Value>{Value::ofString("many")}, &out),
       CallStatus::TypeMismatch},
      {"value type", c->setProperty("Level", Value::ofString("high")), CallStatus::TypeMismatch},
  };
  for (const Case& k : cases) EXPECT_EQ(k.got, k.want) << k.what;
  // All three writes above were refused, so the modified flag must still be clear.
  EXPECT_FALSE(c->isModified()) << "a refused write changed the flag";
}

class RecordingSite : public ControlSite {
 public:
  // Records each event as its name followed by each argument's text, separated by spaces.
  void controlEvent(Control&, const EventEntry& event, std::span<const Value> args) override {
    std::string line = event.name;
    for (const Value& v : args) line += " " + v.toText();
    lines.push_back(line);
  }
  std::vector<std::string> lines;
};

TEST_F(ProbeModuleTest, EventsReachTheSiteSynchronouslyAndInOrder) {
  auto c = loader_.create("Test.ProbeCtrl.1", {nullptr, &loop_});
  ASSERT_NE(c, nullptr);
  RecordingSite site;
  c->setSite(&site);
  // FireSeries(3) fires Fired(n, block of n bytes) for n = 1, 2, 3. Each block prints as "@n". All
  // three lines are present as soon as invoke returns, which shows the events are delivered
  // synchronously.
  ASSERT_EQ(c->invoke("FireSeries", std::vector<Value>{Value::ofShort(3)}), CallStatus::Ok);
  EXPECT_EQ(site.lines, (std::vector<std::string>{"Fired 1 @1", "Fired 2 @2", "Fired 3 @3"}));
}

// A host reaches a control's extension by its interface id, through the
// control's own virtual functions: no symbol of the module is needed.
TEST_F(ProbeModuleTest, ExtensionsAreFoundByInterfaceIdAcrossTheModuleBoundary) {
  auto c = loader_.create("Test.ProbeCtrl.1", {nullptr, &loop_});
  ASSERT_NE(c, nullptr);
  // Looks the interface up by its kInterfaceId string. The probe's queryExtension answers with its
  // ProbeAccess base.
  auto* access = c->extension<probe::ProbeAccess>();
  ASSERT_NE(access, nullptr);
  ASSERT_EQ(c->setProperty("Level", Value::ofLong(42)), CallStatus::Ok);
  EXPECT_EQ(access->level(), 42) << "the extension is not the control itself";
  // count accumulates across calls: 0+3 gives 3, then 3+4 gives 7.
  EXPECT_EQ(access->count(3), 3);
  EXPECT_EQ(access->count(4), 7);
  // An interface the probe does not answer for falls through to Control::queryExtension and yields
  // nullptr.
  EXPECT_EQ(c->extension<probe::Unoffered>(), nullptr);
  EXPECT_EQ(c->queryExtension("stationhub.test.ProbeAccess.2"), nullptr)
      << "another version of an interface is another interface";
  EXPECT_EQ(c->queryExtension(""), nullptr);
}

// The platform is loaded once a process: a message box shown from inside a
// loaded module goes to the presenter the host installed, not to a copy of
// the platform of the module's own.
TEST_F(ProbeModuleTest, AMessageBoxShownInsideAModuleReachesTheHostsPresenter) {
  // The capture is created before the module is loaded, and it collects every message box shown
  // while it lives.
  platform::ScopedMessageCapture capture;
  auto c = loader_.create("Test.ProbeCtrl.1", {nullptr, &loop_});
  ASSERT_NE(c, nullptr) << loader_.lastError();
  ASSERT_EQ(
      c->invoke("ShowMessage", std::vector<Value>{Value::ofString("Failed to create socket.")}),
      CallStatus::Ok);
  EXPECT_EQ(capture.messages(), std::vector<std::string>{"Failed to create socket."});
}

TEST_F(ProbeModuleTest, PersistsThroughTheStreamFormAndResetsToDefaults) {
  auto c = loader_.create("Test.ProbeCtrl.1", {nullptr, &loop_});
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(c->setProperty("Level", Value::ofLong(42)), CallStatus::Ok);
  EXPECT_TRUE(c->isModified());
  // The record is 24 bytes. Its last four hold Level as a little-endian int32, so 42 appears as
  // 42, 0, 0, 0.
  const std::vector<uint8_t> record = c->save();
  ASSERT_EQ(record.size(), 24u);
  EXPECT_EQ(std::vector<uint8_t>(record.begin() + 20, record.end()),
            (std::vector<uint8_t>{42, 0, 0, 0}));

  // resetState brings Level back to 7, the default passed to exchangeLong.
  c->resetState();
  Value v;
  c->getProperty("Level", v);
  EXPECT_EQ(v.toLong(), 7);

  EXPECT_EQ(c->load(record), LoadStatus::Ok);
  c->getProperty("Level", v);
  EXPECT_EQ(v.toLong(), 42);
  // Loading calls SetLevel, which marks the control written, yet the flag must be clear after
  // load.
  EXPECT_FALSE(c->isModified()) << "a loaded control is as saved";
}

TEST_F(ProbeModuleTest, AnExtentNearTheLimitFromADamagedRecordKeepsTheWidgetSane) {
  auto c = loader_.create("Test.ProbeCtrl.1", {nullptr, &loop_});
  ASSERT_NE(c, nullptr);
  std::vector<uint8_t> record = c->save();
  ASSERT_GE(record.size(), 20u);
  // Bytes 8 through 15 become FF FF FF 7F twice, which is two little-endian int32 values of
  // 0x7FFFFFFF for the extent's cx and cy.
  for (size_t i = 8; i < 16; ++i) record[i] = i % 4 == 3 ? 0x7F : 0xFF;  // cx, cy 0x7FFFFFFF
  ASSERT_EQ(c->load(record), LoadStatus::Ok);
  EXPECT_EQ(c->extent(), QSize(0x7FFFFFFF, 0x7FFFFFFF));
  // Far more pixels than a widget can have: it gets the most it can.
  EXPECT_EQ(c->width(), QWIDGETSIZE_MAX);
  EXPECT_EQ(c->height(), QWIDGETSIZE_MAX);

  // One inch each way is as many pixels as the resolution.
  c->setExtent(QSize(2540, 5080));
  // 2540 extent units make one inch, so a unit is a hundredth of a millimetre. A width of 2540
  // maps to logicalDpiX pixels, and a height of 5080 maps to twice logicalDpiY.
  EXPECT_EQ(c->width(), c->logicalDpiX());
  EXPECT_EQ(c->height(), 2 * c->logicalDpiY());
}

}  // namespace
}  // namespace stationhub::control
