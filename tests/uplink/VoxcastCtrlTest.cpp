// Voxcast on the manual window thread with a manual wave input and the real
// encoder, sending to listeners on a loopback address of its own at the
// relay's real ports.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QImage>
#include <QLabel>
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "audio/ManualWaveIn.h"
#include "platform/ManualEventLoop.h"
#include "platform/MessageBox.h"
#include "platform/control/ModuleLoader.h"
#include "platform/control/PropertyPage.h"
#include "recorder/ReelkeepInterface.h"
#include "tests/support/TestSound.h"
#include "tests/uplink/Mp3Frames.h"
#include "tests/uplink/UplinkTestSupport.h"
#include "uplink/CVoxcastCtrl.h"
#include "uplink/VoxcastInterface.h"

namespace stationhub::voxcast {
namespace {

using control::Value;
using uplink::testing::Listener;
using Bytes = std::vector<uint8_t>;

// Reads four bytes starting at `at` as an unsigned little-endian value, low byte first: bytes 01
// 02 00 00 give 0x0201 = 513. `b` must hold at least at + 4 bytes.
uint32_t le32(const Bytes& b, size_t at) {
  return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 |
         uint32_t{b[at + 3]} << 24;
}

// Counts the entries equal to `call`. The tests use it on ManualWaveIn's log of calls to count how
// often the device was opened or reset.
size_t countOf(const std::vector<std::string>& calls, const std::string& call) {
  return static_cast<size_t>(std::count(calls.begin(), calls.end(), call));
}

// Loopback addresses of this process: 127.78.<n>.1 and .2.
std::string relayAddress(int host) {
  // The process id sets the third octet, which runs from 20 to 219. For example, pid 1234 gives
  // 1234 % 200 = 34, plus 20 is 54, so host 1 is 127.78.54.1. Two processes whose ids differ
  // modulo 200 therefore listen at the same ports without clashing.
  return "127.78." + std::to_string(20 + ::getpid() % 200) + "." + std::to_string(host);
}

// Owns the listeners and the control under test. SetUp binds the relay request port and the uplink
// ports before any control exists. make() builds the control around a ManualWaveIn, and feed()
// hands it tone data while pumping the manual loop so the control's handling runs on the test
// thread.
class VoxcastCtrlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Bound before Start can send anything, so the request datagram is already queued when
    // nextRequest reads it rather than dropped at an unbound port.
    ASSERT_TRUE(requests_.bind(ip_, kRelayPort));
    // These are the only stations whose uplinks are read. Station 300 lands at index 3, which
    // uplink() maps back.
    for (int station : {0, 1, 2, 300}) {
      auto& l = uplinks_.emplace_back(std::make_unique<Listener>());
      ASSERT_TRUE(l->bind(ip_, static_cast<uint16_t>(kUplinkPort + station))) << station;
    }
  }

  // The defaults are the control's own engine options. One test passes options naming a library
  // that cannot be loaded.
  void make(mp3::Mp3EncoderOptions options = CVoxcastCtrl::engineOptions()) {
    auto in = std::make_unique<audio::ManualWaveIn>();
    // A raw view of the device the control takes ownership of. It is only valid while the engine
    // holding the device lives, and the ownership test sets it to null once that engine is gone.
    in_ = in.get();
    ctrl_ = std::make_unique<CVoxcastCtrl>(nullptr, &loop_, std::move(in), std::move(options));
    ctrl_->initNew();
    // The window step is where the control makes its socket, as the death test below shows by
    // making sockets impossible first.
    ctrl_->createWindow();
  }

  Listener& uplink(int station) {
    // Stations 0, 1 and 2 are their own indexes, and 300 is index 3. Any other station would read
    // past uplinks_.
    const int index = station == 300 ? 3 : station;
    return *uplinks_[static_cast<size_t>(index)];
  }

  // The device captures `buffers` full buffers of a tone; the loop runs between.
  void feed(size_t buffers) {
    const auto samples = uplink::testing::toneSamples(523, 1.0);
    // Exactly `buffers` whole capture buffers of 16-bit samples, so each buffer the device fills
    // is complete.
    Bytes bytes(buffers * mp3::Mp3Encoder::kCaptureBufferBytes);
    for (size_t i = 0; i < bytes.size() / 2; ++i) {
      const int16_t s = samples[(toneAt_ + i) % samples.size()];
      // Each sample is stored as two bytes, low byte first, which is little-endian 16-bit PCM.
      bytes[2 * i] = static_cast<uint8_t>(s & 0xFF);
      bytes[2 * i + 1] = static_cast<uint8_t>((s >> 8) & 0xFF);
    }
    // Later feeds continue the tone from where this one stopped instead of restarting the
    // waveform.
    toneAt_ += bytes.size() / 2;
    for (size_t at = 0; at < bytes.size();) {
      // The device may take only part of what is offered. The rest is offered again after the loop
      // has run, so the control can consume what was captured.
      const size_t taken = in_->capture(bytes.data() + at, bytes.size() - at);
      loop_.pump();
      // A take of zero means the device accepts nothing more, for example when it is closed.
      // Stopping here keeps the loop from spinning forever.
      if (taken == 0) break;
      at += taken;
    }
  }

  // The next request; checks its layout and returns its token.
  uint32_t nextRequest(int stationByte) {
    // Waits up to the Listener's default of 2000 ms.
    const Bytes r = requests_.receive();
    EXPECT_EQ(r.size(), 8u);
    // On a wrong size it returns 0 after the failed expectation, so the test goes on with a token
    // that matches nothing.
    if (r.size() != 8) return 0;
    EXPECT_EQ(r[0], 4);  // audio out
    EXPECT_EQ(r[1], 0);
    // The station byte is the station id modulo 256, as the instantiation for 300 shows.
    EXPECT_EQ(r[2], stationByte);
    EXPECT_EQ(r[3], 0);  // channel
    // The token sits in bytes 4 to 7, little-endian. The same value leads every uplink datagram of
    // this Start.
    return le32(r, 4);
  }

  void set(const char* name, const Value& value) {
    // A failed ASSERT in a helper only returns from the helper. The test itself continues.
    ASSERT_EQ(ctrl_->setProperty(name, value), control::CallStatus::Ok) << name;
  }
  void call(const char* name) {
    ASSERT_EQ(ctrl_->invoke(name, {}), control::CallStatus::Ok) << name;
  }

  std::string ip_ = relayAddress(1);
  Listener requests_;
  std::vector<std::unique_ptr<Listener>> uplinks_;
  // Declared before ctrl_, so members are destroyed in reverse order: the control goes first while
  // its loop still exists.
  platform::ManualEventLoop loop_;
  audio::ManualWaveIn* in_ = nullptr;
  std::unique_ptr<CVoxcastCtrl> ctrl_;
  // The sample position of the tone across successive feed() calls.
  size_t toneAt_ = 0;
};

// The station id given to the control, and the byte the request is expected to carry for it.
struct StationCase {
  int16_t station;
  int stationByte;
};

class VoxcastStations : public VoxcastCtrlTest,
                        public ::testing::WithParamInterface<StationCase> {};

// One Start gives exactly one request. Each of four fed buffers then gives one uplink datagram
// headed by that request's token.
TEST_P(VoxcastStations, StartRequestsAudioOutAndEveryChunkFollowsBehindItsToken) {
  make();
  set(kStationhubIP, Value::ofString(ip_));
  set(kStationID, Value::ofShort(GetParam().station));
  call(kStart);
  const uint32_t token = nextRequest(GetParam().stationByte);
  EXPECT_EQ(token, ctrl_->token());
  loop_.pump();
  feed(4);
  for (int i = 0; i < 4; ++i) {
    const Bytes d = uplink(GetParam().station).receive();
    ASSERT_GE(d.size(), 4u) << "datagram " << i;
    EXPECT_EQ(le32(d, 0), token);
    // The first datagram may carry only the 4-byte token, with no frame yet. Every later one
    // carries one frame behind the token: 4 + 417 = 421 bytes, or 422 when the frame has its
    // padding byte.
    if (i > 0 || d.size() > 4) {
      EXPECT_TRUE(d.size() == 421 || d.size() == 422) << d.size();
      EXPECT_TRUE(uplink::testing::isUplinkFrameHeader(&d[4]));
    }
  }
  // Nothing sent on the loopback arrives late, so 50 ms of quiet means no second request exists.
  EXPECT_FALSE(requests_.pending()) << "one request a Start";
  // The count includes a token-only datagram if one came first, so it is 4 either way.
  EXPECT_EQ(ctrl_->packetsSent(), 4u);
}

// Station 2 sends to 25503; station 300 puts 44 (300 mod 256) in the request
// and sends to 25801.
INSTANTIATE_TEST_SUITE_P(Ids, VoxcastStations,
                         ::testing::Values(StationCase{2, 2}, StationCase{300, 44}));

TEST_F(VoxcastCtrlTest, StartWhileCapturingSwitchesToANewTokenAtOnceWithoutRestartingCapture) {
  make();
  set(kStationhubIP, Value::ofString(ip_));
  call(kStart);
  const uint32_t first = nextRequest(0);
  loop_.pump();
  feed(2);
  // Two buffers fed give two datagrams, both under the first token.
  EXPECT_EQ(le32(uplink(0).receive(), 0), first);
  EXPECT_EQ(le32(uplink(0).receive(), 0), first);

  call(kStart);
  const uint32_t second = nextRequest(0);
  EXPECT_NE(second, first);
  // Only one open across both Starts: the second Start changed the token but not the device.
  EXPECT_EQ(countOf(in_->calls(), "open"), 1u) << "capture is not restarted";
  feed(2);
  EXPECT_EQ(le32(uplink(0).receive(), 0), second);
  EXPECT_EQ(le32(uplink(0).receive(), 0), second);

  // Every Start draws anew.
  std::set<uint32_t> tokens{first, second};
  // Thirty more Starts, each read back so the request queue stays empty between them.
  for (int i = 0; i < 30; ++i) {
    call(kStart);
    tokens.insert(nextRequest(0));
  }
  // 32 distinct entries means no two of the 32 Starts drew the same token.
  EXPECT_EQ(tokens.size(), 32u);
}

TEST_F(VoxcastCtrlTest, PropertyChangesReachTheNextPacketWithoutANewRequest) {
  Listener other;
  const std::string otherIp = relayAddress(2);
  // Bound on host 2 at the uplink port of station 1. Station 1 is set before the address changes,
  // so the third packet comes here.
  ASSERT_TRUE(other.bind(otherIp, kUplinkPort + 1));
  make();
  set(kStationhubIP, Value::ofString(ip_));
  call(kStart);
  const uint32_t token = nextRequest(0);
  loop_.pump();
  feed(1);
  EXPECT_EQ(le32(uplink(0).receive(), 0), token);

  set(kStationID, Value::ofShort(1));
  // Any property set through setProperty marks the control modified.
  EXPECT_TRUE(ctrl_->isModified());
  feed(1);
  // The station change redirects the very next packet to station 1's port, still under the old
  // token.
  EXPECT_EQ(le32(uplink(1).receive(), 0), token);
  set(kStationhubIP, Value::ofString(otherIp));
  feed(1);
  EXPECT_EQ(le32(other.receive(), 0), token);
  EXPECT_FALSE(requests_.pending()) << "no request until the next Start";
  // Nothing went to station 0's port after the station changed.
  EXPECT_FALSE(uplink(0).pending());
}

TEST_F(VoxcastCtrlTest, EmptyChunkIsAFourBytePacketAndOversizedOutputGoesFrameByFrame) {
  make();
  set(kStationhubIP, Value::ofString(ip_));
  call(kStart);
  const uint32_t token = nextRequest(0);
  loop_.pump();

  // A null pointer with length 0 is a valid chunk and gives a datagram holding the token alone.
  ctrl_->sendChunk(nullptr, 0);
  const Bytes empty = uplink(0).receive();
  ASSERT_EQ(empty.size(), 4u);
  EXPECT_EQ(le32(empty, 0), token);

  // Three frames of the encoder's own in one chunk: 1,254 bytes, more than a
  // datagram holds behind the token.
  feed(5);
  std::vector<Bytes> frames;
  for (int i = 0; i < 5; ++i) {
    const Bytes d = uplink(0).receive();
    // Token-only datagrams are skipped, so `frames` keeps only real frames, without their token.
    if (d.size() > 4) frames.emplace_back(d.begin() + 4, d.end());
  }
  ASSERT_GE(frames.size(), 3u);
  Bytes three;
  for (int i = 0; i < 3; ++i) three.insert(three.end(), frames[i].begin(), frames[i].end());
  // Confirms the three frames together exceed what one datagram holds behind the token, so the
  // splitting path is what gets exercised.
  ASSERT_GT(three.size(), 1020u);
  ctrl_->sendChunk(three.data(), static_cast<uint32_t>(three.size()));
  for (int i = 0; i < 3; ++i) {
    const Bytes d = uplink(0).receive();
    // Each frame comes back as a datagram of its own, in order, byte for byte behind the token.
    ASSERT_EQ(d.size(), frames[i].size() + 4) << "frame " << i;
    EXPECT_EQ(le32(d, 0), token);
    EXPECT_TRUE(std::equal(frames[i].begin(), frames[i].end(), d.begin() + 4));
  }
  // Bytes that are no whole frames are not sent in pieces.
  const Bytes noise(1100, 0x55);
  ctrl_->sendChunk(noise.data(), static_cast<uint32_t>(noise.size()));
  // 1100 bytes of 0x55 hold no frame header, so nothing at all is sent. Quiet is checked over 100
  // ms.
  EXPECT_FALSE(uplink(0).pending(100));
}

TEST_F(VoxcastCtrlTest, StopTwiceSendsNothingMoreAndAStartAfterTheCloseOpensAgain) {
  make();
  set(kStationhubIP, Value::ofString(ip_));
  call(kStart);
  const uint32_t first = nextRequest(0);
  loop_.pump();
  feed(2);
  uplink(0).receive();
  uplink(0).receive();
  // Reads off the peak of the tone fed so far, so the final takePeak reflects only what is encoded
  // after this point.
  CVoxcastCtrl::moduleEngine()->takePeak();

  // A full buffer on its way back at the stop is neither encoded nor sent.
  const Bytes full(mp3::Mp3Encoder::kCaptureBufferBytes, 0x30);
  // The buffer is captured but the loop is not pumped, so it is still on its way back when Stop
  // comes.
  in_->capture(full.data(), full.size());
  call(kStop);
  call(kStop);
  loop_.pump();
  // Two Stops give a single reset, so the second Stop does nothing to the device.
  EXPECT_EQ(countOf(in_->calls(), "reset"), 1u);
  EXPECT_FALSE(in_->isOpen()) << "the device closed";
  EXPECT_FALSE(uplink(0).pending(100));
  // A peak of 0 shows the 0x30-filled buffer never reached the encoder.
  EXPECT_EQ(CVoxcastCtrl::moduleEngine()->takePeak(), 0) << "the buffer was not encoded";

  call(kStart);
  const uint32_t second = nextRequest(0);
  EXPECT_NE(second, first);
  // The second open shows a Start after a full stop reopens the device rather than reusing it.
  EXPECT_EQ(countOf(in_->calls(), "open"), 2u);
  loop_.pump();
  feed(1);
  EXPECT_EQ(le32(uplink(0).receive(), 0), second);
}

TEST_F(VoxcastCtrlTest, UnresolvableRelayIsReportedOncePerStart) {
  platform::ScopedMessageCapture messages;
  // No address is set, so resolution fails as soon as data is to be sent.
  make();  // StationhubIP "" resolves to nothing
  call(kStart);
  loop_.pump();
  feed(5);
  // Five buffers give one message, not one per buffer. The report is made once for the Start.
  ASSERT_EQ(messages.count(), 1u);
  EXPECT_TRUE(messages.messages()[0].ends_with("): gethostbyname()")) << messages.messages()[0];
  EXPECT_EQ(ctrl_->relayAddressProblem(), "no relay address is set for the uplink of station 0");
  // No datagram was sent, not even a token-only one.
  EXPECT_EQ(ctrl_->packetsSent(), 0u);
  call(kStart);
  feed(3);
  // A new Start reports again once, bringing the total to 2.
  EXPECT_EQ(messages.count(), 2u);
}

TEST_F(VoxcastCtrlTest, WithoutTheEncoderStartStillRequestsButNoDataFollows) {
  platform::ScopedMessageCapture messages;
  mp3::Mp3EncoderOptions options = CVoxcastCtrl::engineOptions();
  // A library name that cannot be found, so the encoder fails to load when the control is made.
  options.libraryName = "libstationhub-no-such-lame.so.0";
  make(options);
  // The loading error is reported once, at creation, before any Start.
  EXPECT_EQ(messages.messages(), std::vector<std::string>{"Error loading libmp3lame.so.0"});
  set(kStationhubIP, Value::ofString(ip_));
  call(kStart);
  // The request is still sent, so the relay side sees a normal Start.
  nextRequest(0);
  loop_.pump();
  // The device was never opened: no capture happens without an encoder.
  EXPECT_TRUE(in_->calls().empty()) << "nothing captured";
  EXPECT_FALSE(uplink(0).pending(100));
  // Start adds no further message to the loading error.
  EXPECT_EQ(messages.count(), 1u);
}

TEST_F(VoxcastCtrlTest, TheLastControlMadeOwnsTheOneEngineWhichIsReleasedOnce) {
  make();
  set(kStationhubIP, Value::ofString(ip_));
  call(kStart);
  nextRequest(0);
  loop_.pump();
  feed(1);
  uplink(0).receive();

  // A second control takes the module's engine; the first one's capture ends.
  auto secondIn = std::make_unique<audio::ManualWaveIn>();
  audio::ManualWaveIn* second = secondIn.get();
  // Making a second control takes over the module's single engine. The first control's capture
  // ends at this point.
  auto other = std::make_unique<CVoxcastCtrl>(nullptr, &loop_, std::move(secondIn),
                                              CVoxcastCtrl::engineOptions());
  other->initNew();
  other->createWindow();
  in_ = nullptr;  // went with the first engine
  // Nothing is left queued on the loop by the handover.
  EXPECT_EQ(loop_.pendingMessages(), 0u);
  ASSERT_NE(CVoxcastCtrl::moduleEngine(), nullptr);
  EXPECT_FALSE(CVoxcastCtrl::moduleEngine()->capturing());

  // Either control's Start drives the one engine, whose chunks go out through
  // the control that made it.
  ASSERT_EQ(other->setProperty(kStationhubIP, Value::ofString(ip_)), control::CallStatus::Ok);
  // call() goes through the first control (ctrl_), yet the open is counted on the second control's
  // device, because both drive the same engine.
  call(kStart);
  nextRequest(0);
  EXPECT_EQ(countOf(second->calls(), "open"), 1u);

  // Destroying a control that did not make the engine leaves it running.
  ctrl_.reset();  // not the engine's maker: the engine stays
  ASSERT_NE(CVoxcastCtrl::moduleEngine(), nullptr);
  EXPECT_TRUE(CVoxcastCtrl::moduleEngine()->capturing());
  other.reset();
  // Destroying the maker releases the engine, after which moduleEngine() is null.
  EXPECT_EQ(CVoxcastCtrl::moduleEngine(), nullptr);
}

TEST_F(VoxcastCtrlTest, PersistsStationIdThenAddressAndResetsToDefaults) {
  make();
  EXPECT_FALSE(ctrl_->isModified());
  set(kStationID, Value::ofShort(2));
  set(kStationhubIP, Value::ofString("10.1.2.3"));
  const Bytes record = ctrl_->save();
  ASSERT_EQ(record.size(), 20u + 2 + 1 + 8);
  EXPECT_EQ(le32(record, 4), control::Control::kVersion10);
  const Bytes tail(record.begin() + 20, record.end());
  // Station 2 is stored little-endian as 2, 0. The length byte 8 is followed by the address
  // characters with no terminator.
  EXPECT_EQ(tail, (Bytes{2, 0, 8, '1', '0', '.', '1', '.', '2', '.', '3'}));

  ctrl_->resetState();
  EXPECT_EQ(ctrl_->GetStationID(), 0);
  EXPECT_EQ(ctrl_->GetStationhubIP(), "");
  // load() takes back the exact bytes save() produced, restoring both properties and leaving the
  // control unmodified.
  ASSERT_EQ(ctrl_->load(record), control::LoadStatus::Ok);
  EXPECT_EQ(ctrl_->GetStationID(), 2);
  EXPECT_EQ(ctrl_->GetStationhubIP(), "10.1.2.3");
  EXPECT_FALSE(ctrl_->isModified());
}

// From here on this process can open no file, socket included, until it ends:
// the limit is lifted again at exit (before the sanitizers' leak check, which
// was set up first and so runs last, and needs to read /proc).
rlimit limitBeforeNoMoreFiles{};
// The soft limit drops to 0 while the hard limit stays. Raising the soft limit back up to the hard
// limit at exit needs no privilege, and with a soft limit of 0 every later open or socket call
// fails.
void noMoreFiles() {
  ::getrlimit(RLIMIT_NOFILE, &limitBeforeNoMoreFiles);
  std::atexit([] { ::setrlimit(RLIMIT_NOFILE, &limitBeforeNoMoreFiles); });
  const rlimit none{0, limitBeforeNoMoreFiles.rlim_max};
  ::setrlimit(RLIMIT_NOFILE, &none);
}

TEST(VoxcastWindowTest, SocketThatCannotBeMadeAtWindowCreationEndsTheHostWithZero) {
  // In threadsafe style the death-test child runs this test alone in a fresh process, so the file
  // limit set inside the statement never reaches the parent test process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The control is built before the limit falls, so only createWindow's socket fails. The host
  // must then exit with status 0 and write the message on standard error.
  EXPECT_EXIT(
      {
        platform::ManualEventLoop loop;
        auto in = std::make_unique<audio::ManualWaveIn>();
        CVoxcastCtrl ctrl(nullptr, &loop, std::move(in), CVoxcastCtrl::engineOptions());
        noMoreFiles();
        ctrl.createWindow();
      },
      ::testing::ExitedWithCode(0), "Failed to Create Socket!!");
}

TEST(VoxcastModuleTest, ListsTheControlWithItsIdentitiesAndPage) {
  platform::ManualEventLoop loop;
  control::ModuleLoader loader;
  // The module file is looked up next to the test binary, and loadModule's error is printed if it
  // fails.
  ASSERT_TRUE(loader.loadModule(uplink::testing::binFolder() / kModuleFile)) << loader.lastError();
  const control::ControlClass* cls = loader.findClass(kProgramId);
  ASSERT_NE(cls, nullptr);
  // The program id and the class id both lead to one and the same class entry.
  EXPECT_EQ(loader.findClass(kClassId), cls);
  EXPECT_STREQ(cls->typeName, "Voxcast Control");
  EXPECT_STREQ(cls->dispatchInterfaceId, "{8DFD6483-0814-4E6C-B1ED-5107FB5D933A}");
  EXPECT_STREQ(cls->eventInterfaceId, "{7495E330-39E5-47F9-820F-EA20496539BE}");
  EXPECT_EQ(cls->miscStatus, 0x20191u);
  ASSERT_EQ(cls->pageCount, 1u);
  EXPECT_STREQ(cls->pages[0].classId, "{3BC5DF36-B4BC-475E-8E82-BC0F7D4EDDB9}");
  EXPECT_STREQ(cls->pages[0].programId, "VOXCAST.VoxcastPropPage.1");
  EXPECT_STREQ(cls->pages[0].name, "Voxcast Property Page");
  const control::LoadedModule* module = loader.moduleOf(cls);
  ASSERT_NE(module, nullptr);
  EXPECT_STREQ(module->listing->typeLibraryId, "{B43730B7-7DE0-401D-AF5C-B649BB1058A8}");

  // The loader makes a control that shares this test's loop.
  auto ctrl = loader.create(kProgramId, {nullptr, &loop});
  ASSERT_NE(ctrl, nullptr);
  // The status for a program's user is the control's extension, and the only one.
  auto* status = ctrl->extension<VoxcastStatus>();
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->packetsSent(), 0u);
  // Before any Start, the status reports no packets sent, a last start result of -1, and no
  // capture.
  EXPECT_EQ(status->lastStartResult(), -1);
  EXPECT_FALSE(status->capturing());
  // Only the status extension is offered. Asking for the recorder's access interface gives null.
  EXPECT_EQ(ctrl->extension<recorder::reelkeep::RecorderAccess>(), nullptr);
  EXPECT_TRUE(ctrl->eventTable().empty());
  // There are no events and exactly four dispatch members, whose ids 1 to 4 are checked by name
  // below.
  ASSERT_EQ(ctrl->dispatchTable().size(), 4u);
  const std::pair<int, const char*> members[] = {
      {1, "StationID"}, {2, "StationhubIP"}, {3, "Start"}, {4, "Stop"}};
  for (const auto& [id, name] : members) EXPECT_STREQ(ctrl->findMember(id)->name, name);
  EXPECT_EQ(ctrl->findMember(1)->type, control::ValueType::Short);
  // Exactly one property page, captioned "General", holding a single label.
  auto pages = control::createPropertyPages(*ctrl);
  ASSERT_EQ(pages.size(), 1u);
  auto* page = dynamic_cast<control::PropertyPage*>(pages[0].get());
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->caption(), "General");
  const auto labels = page->findChildren<QLabel*>();
  ASSERT_EQ(labels.size(), 1);
  EXPECT_EQ(labels[0]->text(),
            "TODO: Place controls to manipulate properties of Voxcast Control on this dialog.");
}

}  // namespace
}  // namespace stationhub::voxcast
