/*
 * Implements the control base. Host calls by id or name are found by a linear scan of the class's
 * dispatch table, converted to the entry's declared types and run through its function pointers on
 * the calling thread. Events are looked up in the event table and passed to the site, if there is
 * one. Extents pass through the class's onSetExtent and are turned from HIMETRIC into widget
 * pixels. Save writes a 20-byte little-endian header, then doPropExchange streams the class's
 * properties; load, resetState and initNew reuse that exchange.
 */
#include "platform/control/Control.h"

#include <QPaintEvent>
#include <QPainter>
#include <QPalette>
#include <algorithm>
#include <cctype>

#include "platform/ByteOrder.h"
#include "platform/control/PropertyExchange.h"
#include "platform/qt/QtEventLoop.h"

namespace stationhub::control {
namespace {

// 100 by 50 pixels at 96 dots per inch: the extent a control gets when its
// class asks for none.
constexpr QSize kDefaultExtent(2646, 1323);
// HIMETRIC is 0.01 mm and an inch is 25.4 mm, so an inch holds 2540 units.
constexpr double kHimetricPerInch = 2540.0;

// Header of the persisted record: reserved word, version, extent cx and cy,
// stock property mask.
constexpr size_t kHeaderSize = 20;

// The sizes are compared first so std::equal never reads past b; the cast to unsigned char keeps
// tolower defined for bytes above 127.
bool equalNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

// The trailing "?" covers an integer cast into CallStatus that matches no enumerator.
const char* callStatusText(CallStatus status) {
  switch (status) {
    case CallStatus::Ok:
      return "ok";
    case CallStatus::UnknownMember:
      return "unknown member";
    case CallStatus::NotAProperty:
      return "not a property";
    case CallStatus::NotAMethod:
      return "not a method";
    case CallStatus::ReadOnly:
      return "read-only property";
    case CallStatus::WriteOnly:
      return "write-only property";
    case CallStatus::WrongArgumentCount:
      return "wrong number of arguments";
    case CallStatus::TypeMismatch:
      return "bad value";
  }
  return "?";
}

const char* loadStatusText(LoadStatus status) {
  switch (status) {
    case LoadStatus::Ok:
      return "ok";
    case LoadStatus::TooShort:
      return "record too short";
    case LoadStatus::BadStockMask:
      return "record holds stock properties this control does not have";
    case LoadStatus::HeaderTooShort:
      return "record shorter than its header";
  }
  return "?";
}

// backColor_ starts from the palette until a host sets the ambient colour, and loadedVersion_
// starts at kVersion10.
Control::Control(std::span<const DispatchEntry> dispatch, std::span<const EventEntry> events,
                 QWidget* parent, platform::EventLoop* loop)
    : QWidget(parent),
      dispatch_(dispatch),
      events_(events),
      backColor_(palette().color(QPalette::Window)),
      initialExtent_(kDefaultExtent),
      extent_(kDefaultExtent),
      loadedVersion_(kVersion10),
      loop_(loop != nullptr ? loop : &defaultEventLoop()) {
  // applyExtent, not setExtent: onSetExtent is not consulted here, so a class with its own size
  // calls setInitialExtent in its constructor.
  applyExtent(extent_);
}

Control::~Control() {
  destroyWindow();
}

// --- Interfaces ---------------------------------------------------------------

const DispatchEntry* Control::findMember(DispId id) const {
  // First match wins, so a duplicated id reaches only the earlier entry.
  for (const DispatchEntry& e : dispatch_)
    if (e.id == id) return &e;
  return nullptr;
}

const DispatchEntry* Control::findMember(std::string_view name) const {
  // Matches names case-insensitively, so "rate" finds "Rate"; the first match wins.
  for (const DispatchEntry& e : dispatch_)
    if (equalNoCase(e.name, name)) return &e;
  return nullptr;
}

const EventEntry* Control::findEvent(DispId id) const {
  for (const EventEntry& e : events_)
    if (e.id == id) return &e;
  return nullptr;
}

const EventEntry* Control::findEvent(std::string_view name) const {
  for (const EventEntry& e : events_)
    if (equalNoCase(e.name, name)) return &e;
  return nullptr;
}

CallStatus Control::getProperty(DispId id, Value& out) {
  const DispatchEntry* e = findMember(id);
  // The checks run in a fixed order, and out is left untouched on any failure.
  if (e == nullptr) return CallStatus::UnknownMember;
  if (e->kind != MemberKind::Property) return CallStatus::NotAProperty;
  if (e->get == nullptr) return CallStatus::WriteOnly;
  out = e->get(*this);
  return CallStatus::Ok;
}

CallStatus Control::setProperty(DispId id, const Value& value) {
  const DispatchEntry* e = findMember(id);
  if (e == nullptr) return CallStatus::UnknownMember;
  if (e->kind != MemberKind::Property) return CallStatus::NotAProperty;
  if (e->set == nullptr) return CallStatus::ReadOnly;
  Value converted;
  // The setter only ever sees the declared type; on a failed conversion nothing is set.
  if (!value.convertTo(e->type, converted)) return CallStatus::TypeMismatch;
  e->set(*this, converted);
  return CallStatus::Ok;
}

CallStatus Control::invoke(DispId id, std::span<const Value> args, Value* result) {
  const DispatchEntry* e = findMember(id);
  if (e == nullptr) return CallStatus::UnknownMember;
  // A property entry, or a method without invoke, reports NotAMethod.
  if (e->kind != MemberKind::Method || e->invoke == nullptr) return CallStatus::NotAMethod;
  // The count must match exactly: a method declared with one Short and called with two values
  // fails here, before any conversion.
  if (args.size() != e->params.count) return CallStatus::WrongArgumentCount;
  std::array<Value, kMaxArguments> converted;
  for (size_t i = 0; i < args.size(); ++i)
    if (!args[i].convertTo(e->params.types[i], converted[i])) return CallStatus::TypeMismatch;
  Value r = e->invoke(*this, converted.data());
  // A void method yields an empty Value; a null result pointer discards it.
  if (result != nullptr) *result = std::move(r);
  return CallStatus::Ok;
}

CallStatus Control::getProperty(std::string_view name, Value& out) {
  const DispatchEntry* e = findMember(name);
  // The name is turned into an id and the id path runs, so both paths share one set of checks.
  return e != nullptr ? getProperty(e->id, out) : CallStatus::UnknownMember;
}

CallStatus Control::setProperty(std::string_view name, const Value& value) {
  const DispatchEntry* e = findMember(name);
  return e != nullptr ? setProperty(e->id, value) : CallStatus::UnknownMember;
}

CallStatus Control::invoke(std::string_view name, std::span<const Value> args, Value* result) {
  const DispatchEntry* e = findMember(name);
  return e != nullptr ? invoke(e->id, args, result) : CallStatus::UnknownMember;
}

void* Control::queryExtension(std::string_view) {
  return nullptr;
}

std::vector<ValueChoice> Control::valueList(DispId) {
  return {};
}

std::optional<std::string> Control::displayText(DispId) {
  return std::nullopt;
}

// --- Host connection -------------------------------------------------------------

void Control::setAmbientUserMode(bool runMode) {
  // Setting the same mode again neither redraws nor notifies; the back colour below notifies every
  // time.
  if (runMode_ == runMode) return;
  runMode_ = runMode;
  onAmbientPropertyChange();
}

void Control::setAmbientBackColor(const QColor& color) {
  backColor_ = color;
  onAmbientPropertyChange();
}

void Control::fireEvent(DispId id, std::span<const Value> args) {
  const EventEntry* e = findEvent(id);
  // An event whose id is not in the table, or one fired with no site, is dropped silently.
  if (e == nullptr || site_ == nullptr) return;
  site_->controlEvent(*this, *e, args);
}

void Control::fireEvent(DispId id, std::initializer_list<Value> args) {
  // The initializer_list's array lives until the full expression ends, so the span stays valid
  // through the synchronous delivery.
  fireEvent(id, std::span<const Value>(args.begin(), args.size()));
}

void Control::propertyWritten() {
  setModifiedFlag(true);
  // The modified flag is set in both modes; the site is told only in design mode.
  if (!runMode_ && site_ != nullptr) site_->controlPropertiesChanged(*this);
}

// --- Extent ------------------------------------------------------------------------

void Control::setInitialExtent(QSize himetric) {
  // Storing the class-adjusted size means a reset returns to what onSetExtent allowed.
  initialExtent_ = onSetExtent(himetric);
  applyExtent(initialExtent_);
}

void Control::setExtent(QSize himetric) {
  applyExtent(onSetExtent(himetric));
}

void Control::applyExtent(QSize himetric) {
  extent_ = himetric;
  // In floating point: an extent from a damaged record may be near the 32-bit
  // limit, and times the resolution it would overflow an int. The pixel size
  // is kept within what a widget can take.
  auto pixels = [](int himetricLength, int dpi) {
    // 2646 HIMETRIC at 96 dpi gives 2646 * 96 / 2540 = 100.01, plus 0.5, truncated to 100. The
    // lower bound of 1 keeps a zero extent from giving an empty widget.
    const double p = static_cast<double>(himetricLength) * dpi / kHimetricPerInch + 0.5;
    return static_cast<int>(std::clamp(p, 1.0, static_cast<double>(QWIDGETSIZE_MAX)));
  };
  resize(pixels(himetric.width(), logicalDpiX()), pixels(himetric.height(), logicalDpiY()));
}

// --- Persistence ----------------------------------------------------------------------

std::vector<uint8_t> Control::save() {
  // The header layout is offsets 0, 4, 8, 12 and 16, each a little-endian 32-bit word;
  // doPropExchange then works through px, which is built on out.
  std::vector<uint8_t> out(kHeaderSize);
  platform::writeLe32(out.data(), 0);
  platform::writeLe32(out.data() + 4, propertySetVersion());
  // Width and height are stored as raw bits, and load reads them back as int32.
  platform::writeLe32(out.data() + 8, static_cast<uint32_t>(extent_.width()));
  platform::writeLe32(out.data() + 12, static_cast<uint32_t>(extent_.height()));
  platform::writeLe32(out.data() + 16, 0);  // no stock properties
  PropertyExchange px(out);
  doPropExchange(px);
  return out;
}

LoadStatus Control::load(std::span<const uint8_t> record) {
  // The header is checked whole before anything is applied. The reserved word
  // is written as 0 and not looked at when read. A record of another version
  // is read as far as it goes, and its version kept.
  if (record.size() < kHeaderSize) return LoadStatus::HeaderTooShort;
  if (platform::readLe32(record.data() + 16) != 0) return LoadStatus::BadStockMask;
  loadedVersion_ = platform::readLe32(record.data() + 4);
  // Reading as int32 brings a stored negative back as negative.
  const QSize extent(static_cast<int32_t>(platform::readLe32(record.data() + 8)),
                     static_cast<int32_t>(platform::readLe32(record.data() + 12)));
  // A non-positive width or height keeps the current extent; a positive one still passes through
  // onSetExtent.
  if (extent.width() > 0 && extent.height() > 0) setExtent(extent);
  PropertyExchange px(record.subspan(kHeaderSize));
  doPropExchange(px);
  // The flag is cleared after the exchange, so any marking done while the properties were applied
  // does not remain.
  setModifiedFlag(false);
  update();
  // TooShort is reported after the properties present have already been applied.
  return px.ok() ? LoadStatus::Ok : LoadStatus::TooShort;
}

void Control::resetState() {
  // The modified flag is left alone here; initNew clears it.
  applyExtent(initialExtent_);
  PropertyExchange px;
  doPropExchange(px);
  update();
}

void Control::initNew() {
  resetState();
  setModifiedFlag(false);
}

// --- Window -----------------------------------------------------------------------------

platform::EventLoop& Control::defaultEventLoop() {
  // A function-local static: one loop per process, built on first use with thread-safe
  // initialisation.
  static platform::QtEventLoop loop;
  return loop;
}

void Control::createWindow() {
  // Calling it again does nothing, so onCreate runs once per window.
  if (window_ != nullptr) return;
  window_ = loop_->createWindow(*this);
  onCreate();
}

void Control::destroyWindow() {
  if (window_ == nullptr) return;
  // onDestroy runs while the window still exists, so the class can still use it.
  onDestroy();
  window_.reset();
}

void Control::onWindowMessage(uint32_t message, uintptr_t wParam, intptr_t lParam) {
  onMessage(message, wParam, lParam);
}

void Control::onWindowTimer(int timerId) {
  onTimer(timerId);
}

// --- Drawing ------------------------------------------------------------------------------

void Control::onDraw(QPainter& painter, const QRect& bounds) {
  painter.fillRect(bounds, backColor_);
}

void Control::drawDesignFace(QPainter& painter, const QRect& bounds, const QColor& back,
                             const QPixmap& icon) {
  painter.fillRect(bounds, back);
  painter.setBackgroundMode(Qt::TransparentMode);
  // The icon is drawn before the frame, so the frame's pixels are painted over it.
  painter.drawPixmap(3, 3, icon);
  const int left = bounds.x();
  const int top = bounds.y();
  const int right = bounds.x() + bounds.width();
  const int bottom = bounds.y() + bounds.height();
  // With antialiasing off and a zero-width (cosmetic) pen, each line is exactly one device pixel.
  painter.setRenderHint(QPainter::Antialiasing, false);
  painter.setPen(QPen(QColor(0x40, 0x40, 0x40), 0));
  // right - 1 and bottom - 1 keep the frame inside the bounds: for 0,0 by 100x50 the dark lines
  // run at x = 99 and y = 49, and the white ones at x = 0 and y = 0.
  painter.drawLine(right - 1, top, right - 1, bottom - 1);
  painter.drawLine(right - 1, bottom - 1, left, bottom - 1);
  painter.setPen(QPen(Qt::white, 0));
  painter.drawLine(left, bottom - 1, left, top);
  painter.drawLine(left, top, right - 1, top);
}

void Control::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  // The event's region is ignored, and the whole widget rectangle is drawn each time.
  onDraw(painter, rect());
}

}  // namespace stationhub::control
