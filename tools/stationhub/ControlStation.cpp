/*
 * Adapts a hosted link control to StationControl by reaching its members through dispatch
 * identifiers. Each setter sends setProperty with a typed Value and drops the status. Each command
 * goes through call(), which returns the control's result as a long or -1 when the call fails. The
 * object is also the control's site from construction to destruction. In that time controlEvent
 * decodes the event arguments and passes them to StationEvents with the station's number.
 */
#include "tools/stationhub/ControlStation.h"

namespace stationhub::relay {

using control::Value;
using devicemodule::vslinkctrl::audioEnableId;
using devicemodule::vslinkctrl::videoEnableId;
using enum devicemodule::vslinkctrl::DispatchId;
using enum devicemodule::vslinkctrl::EventId;
namespace events = devicemodule::vslinkctrl::events;

ControlStation::ControlStation(int station, std::unique_ptr<control::Control> control,
                               StationEvents& events)
    : station_(station), control_(std::move(control)), events_(events) {
  // Registering as the site is what routes the control's events to controlEvent; the destructor
  // undoes it.
  control_->setSite(this);
}

ControlStation::~ControlStation() {
  // The site is cleared before control_ is destroyed, so no event reaches this object while it is
  // being torn down.
  if (control_) control_->setSite(nullptr);
}

int32_t ControlStation::call(control::DispId id, std::span<const Value> args) {
  Value result;
  // Results of the calls Stationhub ignores are read all the same; a call the
  // control does not answer counts as a failure (-1).
  if (control_->invoke(id, args, &result) != control::CallStatus::Ok) return -1;
  // With a failing call, `args` may be empty: it defaults to no arguments for the link, unlink and
  // reset commands.
  return result.toLong();
}

bool ControlStation::serverReady() {
  Value value;
  // False both when the property cannot be read and when the server reports that it is not ready.
  if (control_->getProperty(dispidServerReady, value) != control::CallStatus::Ok) return false;
  return value.toBool();
}

void ControlStation::setVideoEnable(int channel, bool enable) {
  // Like every setter here, the status of setProperty is not checked.
  control_->setProperty(videoEnableId(channel), Value::ofBool(enable));
}

void ControlStation::setAudioEnable(int channel, bool enable) {
  control_->setProperty(audioEnableId(channel), Value::ofBool(enable));
}

void ControlStation::setVideoFrameRate(int32_t value) {
  control_->setProperty(dispidVideoFrameRate, Value::ofLong(value));
}

void ControlStation::setVideoQuantization(int32_t value) {
  control_->setProperty(dispidVideoQuantization, Value::ofLong(value));
}

void ControlStation::setIpAddress(const char* address) {
  control_->setProperty(dispidIP_Address, Value::ofString(address));
}

void ControlStation::setLocalPort(int port) {
  control_->setProperty(dispidLocalPort, Value::ofShort(port));
}

void ControlStation::setAvLocalPort(int port) {
  control_->setProperty(dispidAV_LocalPort, Value::ofShort(port));
}

void ControlStation::setVideoIpInterval(int32_t value) {
  control_->setProperty(dispidVideoIPInterval, Value::ofLong(value));
}

void ControlStation::setVideoMode(int32_t value) {
  control_->setProperty(dispidVideo_Mode, Value::ofLong(value));
}

void ControlStation::setMdSense(int32_t value) {
  control_->setProperty(dispidMDSense, Value::ofLong(value));
}

int32_t ControlStation::vsLink() {
  return call(dispidVS_Link);
}
int32_t ControlStation::vsUnlink() {
  return call(dispidVS_unLink);
}
int32_t ControlStation::resetServer() {
  return call(dispidResetServer);
}

int32_t ControlStation::sendMp3Stream(const uint8_t* data, int32_t size) {
  // The stream goes as an address value carrying the pointer and its length, followed by the same
  // size as a long.
  const Value args[2] = {Value::ofAddress(data, static_cast<uint32_t>(size)), Value::ofLong(size)};
  return call(dispidSendMP3Stream, args);
}

void ControlStation::controlEvent(control::Control& /*control*/, const control::EventEntry& event,
                                  std::span<const Value> args) {
  // An event whose arguments are not those of VSLinkCtrl's interface is ignored.
  switch (event.id) {
    case eventidServerDown:
      events_.onServerDown(station_);
      break;
    case eventidFrameDrop:
      // decode gives nothing when the arguments do not match the event's declared types, and the
      // event is then dropped.
      if (const auto a = events::FrameDrop.decode(args)) {
        const auto [channel] = *a;
        events_.onFrameDrop(station_, channel);
      }
      break;
    case eventidHeadStreamReady:
      if (const auto a = events::HeadStreamReady.decode(args)) {
        const auto& [channel, video, data, size] = *a;
        events_.onHeadStreamReady(station_, channel, video, data.bytes(), size);
      }
      break;
    case eventidDataStreamReady:
      if (const auto a = events::DataStreamReady.decode(args)) {
        const auto& [channel, video, frameNumber, key, data, size] = *a;
        // The decoded frame number is passed on as unsigned 32 bits.
        events_.onDataStreamReady(station_, channel, video, static_cast<uint32_t>(frameNumber), key,
                                  data.bytes(), size);
      }
      break;
    case eventidMotionDetected:
      if (const auto a = events::MotionDetected.decode(args)) {
        const auto [channel] = *a;
        events_.onMotionDetected(station_, channel);
      }
      break;
    default:
      break;  // serial data is not Stationhub's concern
  }
}

}  // namespace stationhub::relay
