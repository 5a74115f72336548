// The station interface over a hosted control, reached by dispatch identifier
// only, and the control's events turned into the relay's station events.
#include "tools/stationhub/ControlStation.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <string>
#include <vector>

namespace stationhub::relay {
namespace {

using control::DispatchEntry;
using control::EventEntry;
using control::Value;

// A control with VSLinkCtrl's interface that records what it is asked.
class FakeLinkControl : public control::Control {
 public:
  // Defined below, once kDispatch and kEvents exist; it hands both tables to Control so that calls
  // by dispatch identifier land on the member functions they list.
  FakeLinkControl();

  // Every setter and method appends one entry in call order, as "Name=value" or the bare member
  // name, so a test can compare the whole sequence that reached the control.
  std::vector<std::string> calls;
  // GetServerReady returns this; the first test flips it between two reads and expects both reads
  // in calls.
  bool ready = true;
  // Link returns this unchanged, so a test can check that the station passes VS_Link's result
  // through; the first test uses 6.
  int32_t linkResult = 0;
  // Filled by SendMp3 with the bytes it read from the block it was given.
  std::vector<uint8_t> mp3;

  // Fires an event through Control exactly as given, so tests can send well-formed argument lists
  // and also ones of the wrong count or type.
  void raise(control::DispId id, std::initializer_list<Value> args) { fireEvent(id, args); }

  // The comma operator records the read first, then yields ready.
  bool GetServerReady() { return calls.push_back("ServerReady"), ready; }
  // One template serves all four channels, with the channel fixed at instantiation: Video_1_Enable
  // reaches SetVideo<1> and records "Video_1=1".
  template <int Ch>
  void SetVideo(bool v) {
    calls.push_back("Video_" + std::to_string(Ch) + "=" + std::to_string(v));
  }
  template <int Ch>
  void SetAudio(bool v) {
    calls.push_back("Audio_" + std::to_string(Ch) + "=" + std::to_string(v));
  }
  // Getters for properties the tests only write; they return fixed empty values and record
  // nothing, so reads never appear in calls.
  bool GetFlag() { return false; }
  int32_t GetLong() { return 0; }
  int16_t GetShort() { return 0; }
  std::string GetText() { return {}; }
  void SetFrameRate(int32_t v) { calls.push_back("VideoFrameRate=" + std::to_string(v)); }
  void SetQuantization(int32_t v) { calls.push_back("VideoQuantization=" + std::to_string(v)); }
  void SetAddress(const std::string& v) { calls.push_back("IP_Address=" + v); }
  // The cast undoes int16_t's wrap for ports above 32767: 40000 arrives as -25536 and is printed
  // as 40000 again.
  void SetLocalPort(int16_t v) { calls.push_back("LocalPort=" + std::to_string(uint16_t(v))); }
  void SetAvLocalPort(int16_t v) { calls.push_back("AV_LocalPort=" + std::to_string(uint16_t(v))); }
  void SetInterval(int32_t v) { calls.push_back("VideoIPInterval=" + std::to_string(v)); }
  void SetMode(int32_t v) { calls.push_back("Video_Mode=" + std::to_string(v)); }
  void SetSense(int32_t v) { calls.push_back("MDSense=" + std::to_string(v)); }
  int32_t Link() { return calls.push_back("VS_Link"), linkResult; }
  int32_t Unlink() { return calls.push_back("VS_unLink"), 0; }
  int32_t Reset() { return calls.push_back("ResetServer"), 0; }
  // Copies size bytes from the block behind data; the first test sends three bytes and expects the
  // same three in mp3.
  int32_t SendMp3(const Value& data, int32_t size) {
    calls.push_back("SendMP3Stream");
    const auto* p = static_cast<const uint8_t*>(data.data());
    mp3.assign(p, p + size);
    return 0;
  }

  static const DispatchEntry kDispatch[];
  static const EventEntry kEvents[];
};

using F = FakeLinkControl;
using control::dispEvent;
using control::dispMethod;
using control::dispProperty;
using enum devicemodule::vslinkctrl::EventId;
namespace members = devicemodule::vslinkctrl::members;
namespace events = devicemodule::vslinkctrl::events;

// The entries of VSLinkCtrl's typed interface that Stationhub uses.
const DispatchEntry FakeLinkControl::kDispatch[] = {
    dispProperty<&F::GetServerReady>(members::ServerReady),
    dispProperty<&F::GetFlag, &F::SetVideo<0>>(members::Video_0_Enable),
    dispProperty<&F::GetFlag, &F::SetVideo<1>>(members::Video_1_Enable),
    dispProperty<&F::GetFlag, &F::SetVideo<2>>(members::Video_2_Enable),
    dispProperty<&F::GetFlag, &F::SetVideo<3>>(members::Video_3_Enable),
    dispProperty<&F::GetFlag, &F::SetAudio<0>>(members::Audio_0_Enable),
    dispProperty<&F::GetFlag, &F::SetAudio<1>>(members::Audio_1_Enable),
    dispProperty<&F::GetFlag, &F::SetAudio<2>>(members::Audio_2_Enable),
    dispProperty<&F::GetFlag, &F::SetAudio<3>>(members::Audio_3_Enable),
    dispProperty<&F::GetLong, &F::SetFrameRate>(members::VideoFrameRate),
    dispProperty<&F::GetLong, &F::SetQuantization>(members::VideoQuantization),
    dispProperty<&F::GetText, &F::SetAddress>(members::IP_Address),
    dispProperty<&F::GetShort, &F::SetLocalPort>(members::LocalPort),
    dispProperty<&F::GetShort, &F::SetAvLocalPort>(members::AV_LocalPort),
    dispProperty<&F::GetLong, &F::SetInterval>(members::VideoIPInterval),
    dispProperty<&F::GetLong, &F::SetMode>(members::Video_Mode),
    dispProperty<&F::GetLong, &F::SetSense>(members::MDSense),
    dispMethod<&F::Link>(members::VS_Link),
    dispMethod<&F::Unlink>(members::VS_unLink),
    dispMethod<&F::SendMp3>(members::SendMP3Stream),
    dispMethod<&F::Reset>(members::ResetServer),
};

// The five events the tests raise on the fake control.
const EventEntry FakeLinkControl::kEvents[] = {
    dispEvent(events::ServerDown),      dispEvent(events::FrameDrop),
    dispEvent(events::HeadStreamReady), dispEvent(events::DataStreamReady),
    dispEvent(events::MotionDetected),
};

FakeLinkControl::FakeLinkControl() : Control(kDispatch, kEvents) {}

// Records each station event as one line that begins with the station number. It also copies the
// latest data block, so tests can compare bytes after the callback has returned.
class RecordingEvents : public StationEvents {
 public:
  std::vector<std::string> seen;
  std::vector<uint8_t> data;
  void onServerDown(int s) override { seen.push_back("ServerDown " + std::to_string(s)); }
  void onFrameDrop(int s, int ch) override {
    seen.push_back("FrameDrop " + std::to_string(s) + " " + std::to_string(ch));
  }
  void onHeadStreamReady(int s, int ch, bool video, const uint8_t* d, int size) override {
    // std::to_string(bool) promotes to int, so the video flag prints as 1 or 0.
    seen.push_back("Head " + std::to_string(s) + " " + std::to_string(ch) + " " +
                   std::to_string(video) + " " + std::to_string(size));
    data.assign(d, d + size);
  }
  void onDataStreamReady(int s, int ch, bool video, uint32_t n, bool key, const uint8_t* d,
                         int size) override {
    seen.push_back("Data " + std::to_string(s) + " " + std::to_string(ch) + " " +
                   std::to_string(video) + " " + std::to_string(n) + " " + std::to_string(key) +
                   " " + std::to_string(size));
    data.assign(d, d + size);
  }
  void onMotionDetected(int s, int ch) override {
    seen.push_back("Motion " + std::to_string(s) + " " + std::to_string(ch));
  }
};

// Creates a QApplication for the suite only when the process has none yet. argc and argv are
// static because QApplication requires them to stay valid for its whole lifetime.
class ControlStationTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static int argc = 1;
    static char name[] = "stationhub_app_tests";
    static char* argv[] = {name, nullptr};
    if (QApplication::instance() == nullptr) app_ = new QApplication(argc, argv);
  }
  static QApplication* app_;
};
QApplication* ControlStationTest::app_ = nullptr;

TEST_F(ControlStationTest, CallsReachTheControlByDispatchIdentifier) {
  RecordingEvents events;
  // Keeps a reference before ownership moves into the station, so the test can still change ready
  // and linkResult and read calls afterwards.
  auto owned = std::make_unique<FakeLinkControl>();
  FakeLinkControl& fake = *owned;
  ControlStation station(2, std::move(owned), events);

  station.setAvLocalPort(24005);
  station.setLocalPort(24006);
  station.setVideoMode(3);
  station.setVideoEnable(1, true);
  station.setAudioEnable(3, false);
  station.setIpAddress("127.1.9.9");
  station.setVideoFrameRate(4);
  station.setVideoQuantization(7);
  station.setVideoIpInterval(3);
  station.setMdSense(63);
  EXPECT_TRUE(station.serverReady());
  fake.ready = false;
  EXPECT_FALSE(station.serverReady());
  fake.linkResult = 6;
  EXPECT_EQ(station.vsLink(), 6);
  station.vsUnlink();
  station.resetServer();
  const uint8_t frame[3] = {0xFF, 0xFB, 0x90};
  station.sendMp3Stream(frame, 3);
  // Station calls must reach the control one for one and in order: setVideoEnable(1, true) arrives
  // as "Video_1=1" and setAudioEnable(3, false) as "Audio_3=0".
  EXPECT_EQ(fake.calls,
            (std::vector<std::string>{
                "AV_LocalPort=24005", "LocalPort=24006", "Video_Mode=3", "Video_1=1", "Audio_3=0",
                "IP_Address=127.1.9.9", "VideoFrameRate=4", "VideoQuantization=7",
                "VideoIPInterval=3", "MDSense=63", "ServerReady", "ServerReady", "VS_Link",
                "VS_unLink", "ResetServer", "SendMP3Stream"}));
  EXPECT_EQ(fake.mp3, std::vector<uint8_t>(frame, frame + 3));
}

TEST_F(ControlStationTest, EventsReachTheRelayWithTheStationsNumber) {
  RecordingEvents events;
  auto owned = std::make_unique<FakeLinkControl>();
  FakeLinkControl& fake = *owned;
  // The control's events carry no station number; every expected line below starts with 3, the
  // number given here.
  ControlStation station(3, std::move(owned), events);
  const uint8_t header[5] = {0x60, 0x01, 0x20, 0x01, 0x01};
  const uint8_t payload[4] = {9, 8, 7, 6};
  fake.raise(eventidServerDown, {});
  fake.raise(eventidFrameDrop, {Value::ofLong(2)});
  // Arguments are channel, video flag, data block and size, expected as "Head 3 1 1 5" with the
  // five header bytes copied.
  fake.raise(eventidHeadStreamReady, {Value::ofLong(1), Value::ofBool(true),
                                      Value::ofAddress(header, 5), Value::ofLong(5)});
  EXPECT_EQ(events.data, std::vector<uint8_t>(header, header + 5));
  // Arguments are channel 0, audio (false), frame number 77, key frame true, block and size 4,
  // expected as "Data 3 0 0 77 1 4".
  fake.raise(eventidDataStreamReady,
             {Value::ofLong(0), Value::ofBool(false), Value::ofLong(77), Value::ofBool(true),
              Value::ofAddress(payload, 4), Value::ofLong(4)});
  EXPECT_EQ(events.data, std::vector<uint8_t>(payload, payload + 4));
  // Motion goes on for the taps that follow it (the motion events).
  fake.raise(eventidMotionDetected, {Value::ofLong(1)});
  EXPECT_EQ(events.seen, (std::vector<std::string>{"ServerDown 3", "FrameDrop 3 2", "Head 3 1 1 5",
                                                   "Data 3 0 0 77 1 4", "Motion 3 1"}));
}

TEST_F(ControlStationTest, EventsWithOtherArgumentsAreIgnored) {
  RecordingEvents events;
  auto owned = std::make_unique<FakeLinkControl>();
  FakeLinkControl& fake = *owned;
  ControlStation station(1, std::move(owned), events);
  const uint8_t header[5] = {0x60, 0x01, 0x20, 0x01, 0x01};
  // One argument short, the data block as a number, a channel as text.
  fake.raise(eventidHeadStreamReady,
             {Value::ofLong(1), Value::ofBool(true), Value::ofAddress(header, 5)});
  // Fails because the data block is passed as a number instead of an address.
  fake.raise(eventidHeadStreamReady,
             {Value::ofLong(1), Value::ofBool(true), Value::ofLong(5), Value::ofLong(5)});
  // Fails because the channel is passed as text instead of a long.
  fake.raise(eventidFrameDrop, {Value::ofString("2")});
  // None of the three malformed events reached the sink.
  EXPECT_TRUE(events.seen.empty());
  // The same event with a numeric channel does get through, so the earlier FrameDrop was dropped
  // only because of its argument type.
  fake.raise(eventidFrameDrop, {Value::ofLong(2)});
  EXPECT_EQ(events.seen, std::vector<std::string>{"FrameDrop 1 2"});
}

}  // namespace
}  // namespace stationhub::relay
