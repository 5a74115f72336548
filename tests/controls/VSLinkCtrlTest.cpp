// VSLinkCtrl as a host sees it: created through the module loader from the
// Vidara module beside the test program, on a manual window thread so that no
// keep-alive tick runs unless a test asks for one.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QImage>
#include <QPixmap>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "devicemodule/VSLinkCtrlInterface.h"
#include "link/UdpEndpoint.h"
#include "platform/ManualEventLoop.h"
#include "platform/control/Control.h"
#include "platform/control/ModuleLoader.h"
#include "platform/control/PropertyPage.h"
#include "tests/support/FreePorts.h"

namespace stationhub::control {
namespace {

using stationhub::testing::freeUdpPort;

// The record the relay's window stores for each of its four instances.
const std::vector<uint8_t> kDefaultRecord = {
    0x00, 0x00, 0x00, 0x00,                          // reserved
    0x00, 0x00, 0x01, 0x00,                          // version 1.0
    0xE8, 0x03, 0x00, 0x00, 0xE8, 0x03, 0x00, 0x00,  // extent 1000 x 1000
    0x00, 0x00, 0x00, 0x00,                          // no stock properties
    0,    0,    0,    0,    0,    0,    0,    0,     // video and audio enables
    0x02, 0x00, 0x00, 0x00,                          // VideoMode
    0x04, 0x00, 0x00, 0x00,                          // VideoIPInterval
    0x00, 0x00, 0x00, 0x00,                          // VideoFrameRate
    0x05, 0x00, 0x00, 0x00,                          // VideoQuantization
    0x00, 0x00,                                      // LocalPort
    0x00, 0x00,                                      // AV_LocalPort
    0x07, '0',  '.',  '0',  '.',  '0',  '.',  '0',   // IP_Address
};
constexpr size_t kVideoEnableOffset = 20;
constexpr size_t kVideoModeOffset = 28;

class VSLinkCtrlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    control_ = loader_.create(devicemodule::vslinkctrl::kClassId, {nullptr, &loop_});
    ASSERT_NE(control_, nullptr) << loader_.lastError();
  }

  Value get(const char* name) {
    Value v;
    EXPECT_EQ(control_->getProperty(name, v), CallStatus::Ok) << name;
    return v;
  }
  void set(const char* name, const char* text) {
    Value v;
    ASSERT_TRUE(parseValue(text, control_->findMember(name)->type, v)) << name << "=" << text;
    ASSERT_EQ(control_->setProperty(name, v), CallStatus::Ok) << name;
  }
  std::string text(const char* name) { return get(name).toText(); }

  platform::ManualEventLoop loop_;
  ModuleLoader loader_;
  std::unique_ptr<Control> control_;
};

TEST_F(VSLinkCtrlTest, HostCreatesItByClassIdentifierWithItsRegistration) {
  const ControlClass* cls = control_->controlClass();
  ASSERT_NE(cls, nullptr);
  // Written out here, not taken from the interface header: hosts elsewhere
  // know the control by these values.
  EXPECT_STREQ(cls->classId, "{A76BEFA2-F072-4318-AA16-791C83187304}");
  EXPECT_STREQ(cls->programId, "Vidara.VSLinkCtrlCtrl.1");
  EXPECT_STREQ(cls->typeName, "VSLinkCtrl Control");
  EXPECT_EQ(cls->miscStatus, 0x20191u);
  ASSERT_EQ(cls->pageCount, 1u);
  EXPECT_STREQ(cls->pages[0].classId, "{7E772ABB-DA1C-456A-9B1A-BA4D59AF2BC1}");
  EXPECT_STREQ(cls->pages[0].programId, "Vidara.VSLinkCtrlPropPage.1");
  EXPECT_STREQ(loader_.moduleOf(cls)->listing->typeLibraryId,
               "{9135DD0B-BF81-4CD2-BCEA-F81F44A6305D}");

  auto pages = createPropertyPages(*control_);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0]->windowTitle(), "General");

  EXPECT_STREQ(cls->pages[0].name, "VSLinkCtrl Property Page");
  EXPECT_STREQ(cls->dispatchInterfaceId, "{9B036657-A5AA-4B1D-96B9-9B657D71CADE}");
  EXPECT_STREQ(cls->eventInterfaceId, "{0813843C-DA6A-4895-B0A4-195528D7F289}");
  EXPECT_EQ(loader_.moduleOf(cls)->listing->typeLibraryMajor, 1);
  EXPECT_EQ(loader_.moduleOf(cls)->listing->typeLibraryMinor, 0);

  // Every member and event with its identifier and types, in interface order.
  // A property has its type and no arguments; a method its result type (None:
  // no result) and its argument types.
  constexpr ValueType B = ValueType::Bool, S = ValueType::Short, L = ValueType::Long,
                      T = ValueType::String, A = ValueType::Address, None = ValueType::Empty;
  struct Member {
    const char* name;
    MemberKind kind;
    ValueType type;
    std::vector<ValueType> args;
  };
  constexpr MemberKind P = MemberKind::Property, M = MemberKind::Method;
  const Member members[] = {
      {"ServerReady", P, B, {}},       {"Video_0_Enable", P, B, {}},
      {"Video_1_Enable", P, B, {}},    {"Video_2_Enable", P, B, {}},
      {"Video_3_Enable", P, B, {}},    {"Audio_0_Enable", P, B, {}},
      {"Audio_1_Enable", P, B, {}},    {"Audio_2_Enable", P, B, {}},
      {"Audio_3_Enable", P, B, {}},    {"VideoFrameRate", P, L, {}},
      {"VideoQuantization", P, L, {}}, {"BitRate", P, L, {}},
      {"IP_Address", P, T, {}},        {"LocalPort", P, S, {}},
      {"AV_LocalPort", P, S, {}},      {"VideoIPInterval", P, L, {}},
      {"Video_Mode", P, L, {}},        {"RS232DataType", P, L, {}},
      {"MDSense", P, L, {}},           {"VS_Link", M, L, {}},
      {"VS_unLink", M, L, {}},         {"SendMP3Stream", M, L, {A, L}},
      {"ResetServer", M, L, {}},       {"ConfigurationChange", M, L, {}},
      {"ReadRS232Data", M, S, {}},     {"SetRS232SendBuffer", M, None, {S, S}},
      {"SendRS232", M, L, {L}},
  };
  ASSERT_EQ(control_->dispatchTable().size(), std::size(members));
  for (DispId id = 1; id <= 27; ++id) {
    const Member& want = members[id - 1];
    const DispatchEntry* e = control_->findMember(id);
    ASSERT_NE(e, nullptr) << id;
    EXPECT_STREQ(e->name, want.name);
    EXPECT_EQ(e->kind, want.kind) << want.name;
    EXPECT_EQ(e->type, want.type) << want.name;
    EXPECT_EQ(std::vector<ValueType>(e->params.span().begin(), e->params.span().end()), want.args)
        << want.name;
    // Readable properties all; the read-only ones (ServerReady, BitRate) take
    // writes and ignore them.
    if (want.kind == P) {
      EXPECT_TRUE(e->get != nullptr && e->set != nullptr) << want.name;
    }
  }
  struct Event {
    const char* name;
    std::vector<ValueType> args;
  };
  const Event events[] = {
      {"ServerDown", {}},
      {"FrameDrop", {L}},
      {"HeadStreamReady", {L, B, A, L}},
      {"DataStreamReady", {L, B, L, B, A, L}},
      {"ReceiveRS232String", {T, L}},
      {"ReceiveRS232Binary", {L}},
      {"MotionDetected", {L}},
  };
  ASSERT_EQ(control_->eventTable().size(), std::size(events));
  for (DispId id = 1; id <= 7; ++id) {
    const EventEntry* e = control_->findEvent(id);
    ASSERT_NE(e, nullptr) << id;
    EXPECT_STREQ(e->name, events[id - 1].name);
    EXPECT_EQ(std::vector<ValueType>(e->params.span().begin(), e->params.span().end()),
              events[id - 1].args)
        << e->name;
  }
}

TEST_F(VSLinkCtrlTest, NewControlReadsTheDefaults) {
  EXPECT_EQ(text("Video_Mode"), "2");
  EXPECT_EQ(text("VideoIPInterval"), "4");
  EXPECT_EQ(text("VideoFrameRate"), "0");
  EXPECT_EQ(text("VideoQuantization"), "5");
  EXPECT_EQ(text("MDSense"), "10");
  EXPECT_EQ(text("IP_Address"), "0.0.0.0");
  for (const char* name : {"Video_0_Enable", "Video_1_Enable", "Video_2_Enable", "Video_3_Enable",
                           "Audio_0_Enable", "Audio_1_Enable", "Audio_2_Enable", "Audio_3_Enable"})
    EXPECT_EQ(get(name), Value::ofBool(false)) << name;
  EXPECT_FALSE(control_->isModified());
}

TEST_F(VSLinkCtrlTest, DefaultRecordIsTheFiftySixBytesAndLoadsBack) {
  EXPECT_EQ(control_->save(), kDefaultRecord);

  set("Video_2_Enable", "1");
  set("VideoQuantization", "20");
  set("IP_Address", "127.7.0.9");
  set("LocalPort", "24004");
  EXPECT_NE(control_->save(), kDefaultRecord);

  EXPECT_EQ(control_->load(kDefaultRecord), LoadStatus::Ok);
  EXPECT_EQ(control_->save(), kDefaultRecord);
  EXPECT_EQ(text("IP_Address"), "0.0.0.0");
  EXPECT_FALSE(control_->isModified());
}

TEST_F(VSLinkCtrlTest, LoadingAppliesTheModeAfterTheEnables) {
  struct Case {
    const char* what;
    bool video0, video1;
    uint8_t mode;
    bool wantVideo0, wantVideo1;
  };
  const Case cases[] = {
      // The full mode keeps only the lowest enabled channel.
      {"channels 0 and 1, full PAL", true, true, 3, true, false},
      // One channel alone stays with its full mode.
      {"channel 1 alone, full PAL", false, true, 3, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> record = kDefaultRecord;
    record[kVideoEnableOffset + 0] = c.video0;
    record[kVideoEnableOffset + 1] = c.video1;
    record[kVideoModeOffset] = c.mode;
    ASSERT_EQ(control_->load(record), LoadStatus::Ok);
    EXPECT_EQ(get("Video_0_Enable").toBool(), c.wantVideo0);
    EXPECT_EQ(get("Video_1_Enable").toBool(), c.wantVideo1);
    EXPECT_EQ(text("Video_Mode"), "3");
  }
}

TEST_F(VSLinkCtrlTest, DamagedRecordsAreReported) {
  set("VideoQuantization", "20");
  // A stock-property mask this control cannot read: nothing is applied.
  std::vector<uint8_t> stock = kDefaultRecord;
  stock[16] = 1;
  EXPECT_EQ(control_->load(stock), LoadStatus::BadStockMask);
  EXPECT_EQ(text("VideoQuantization"), "20");
  EXPECT_EQ(
      control_->load(std::vector<uint8_t>(kDefaultRecord.begin(), kDefaultRecord.begin() + 12)),
      LoadStatus::HeaderTooShort);

  // Cut inside the address: what is there is read, the address takes its default.
  std::vector<uint8_t> cut = kDefaultRecord;
  cut[kVideoModeOffset + 12] = 9;  // VideoQuantization
  cut.resize(cut.size() - 3);
  set("IP_Address", "127.7.0.9");
  EXPECT_EQ(control_->load(cut), LoadStatus::TooShort);
  EXPECT_EQ(text("VideoQuantization"), "9");
  EXPECT_EQ(text("IP_Address"), "0.0.0.0");

  // Every shorter record, each in a block of exactly its size (so that a read
  // past it shows under the address sanitizer), and an address length beyond
  // the end of the record.
  for (size_t n = 0; n < kDefaultRecord.size(); ++n) {
    const std::vector<uint8_t> part(kDefaultRecord.begin(),
                                    kDefaultRecord.begin() + static_cast<ptrdiff_t>(n));
    EXPECT_EQ(control_->load(part), n < 20 ? LoadStatus::HeaderTooShort : LoadStatus::TooShort)
        << n << " bytes";
  }
  std::vector<uint8_t> longName = kDefaultRecord;
  longName[kDefaultRecord.size() - 8] = 0xFF;
  EXPECT_EQ(control_->load(longName), LoadStatus::TooShort);
  EXPECT_EQ(text("IP_Address"), "0.0.0.0");
}

TEST_F(VSLinkCtrlTest, WritesMarkTheControlModifiedByTheirRules) {
  struct Case {
    const char* name;
    const char* value;
    bool marks;
  };
  const Case cases[] = {
      {"BitRate", "1000", false},          // writes ignored
      {"ServerReady", "1", false},         // writes ignored
      {"VideoQuantization", "0", false},   // out of range
      {"VideoQuantization", "32", false},  // out of range
      {"VideoQuantization", "31", true},
      {"Video_Mode", "4", false},
      {"Video_Mode", "1", true},
      {"MDSense", "64", false},
      {"MDSense", "63", true},
      {"VideoFrameRate", "6", false},
      {"VideoFrameRate", "5", true},
      {"VideoIPInterval", "8", false},
      {"VideoIPInterval", "0", true},
      {"Audio_2_Enable", "1", true},  // no range check, even when nothing changes
      {"RS232DataType", "7", true},
      {"IP_Address", "not.an.address", true},   // marked even when ignored
      {"IP_Address", "255.255.255.255", true},  // likewise
      {"LocalPort", "40001", true},
      {"AV_LocalPort", "40000", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    control_->setModifiedFlag(false);
    set(c.name, c.value);
    EXPECT_EQ(control_->isModified(), c.marks);
  }
  EXPECT_EQ(text("IP_Address"), "0.0.0.0");
  EXPECT_EQ(text("LocalPort"), "40001");
  EXPECT_EQ(text("BitRate"), "0");
  EXPECT_EQ(get("Audio_2_Enable"), Value::ofBool(false));

  // An ignored write leaves a set flag set, too.
  control_->setModifiedFlag(true);
  set("BitRate", "5");
  set("ServerReady", "0");
  EXPECT_TRUE(control_->isModified());
}

class ChangeCountingSite : public ControlSite {
 public:
  void controlEvent(Control&, const EventEntry&, std::span<const Value>) override {}
  void controlPropertiesChanged(Control&) override { ++changes; }
  int changes = 0;
};

TEST_F(VSLinkCtrlTest, DesignModeWritesTellTheHostThatPropertiesMayHaveChanged) {
  ChangeCountingSite site;
  control_->setSite(&site);
  control_->setAmbientUserMode(false);
  set("VideoQuantization", "12");
  EXPECT_EQ(site.changes, 1);
  set("VideoQuantization", "40");  // out of range: no notice
  set("BitRate", "5");             // ignored: no notice
  EXPECT_EQ(site.changes, 1);
  set("LocalPort", "24002");
  EXPECT_EQ(site.changes, 2);
  set("IP_Address", "127.7.3.1");  // ignored or not, an address write gives notice
  EXPECT_EQ(site.changes, 3);

  control_->setAmbientUserMode(true);  // run mode: the flag only
  control_->setModifiedFlag(false);
  set("VideoQuantization", "13");
  EXPECT_EQ(site.changes, 3);  // unchanged
  EXPECT_TRUE(control_->isModified());
}

// A UDP socket on a loopback address and port of the test's own, closed with it.
class LoopbackListener {
 public:
  LoopbackListener(const char* address, uint16_t port) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in a = link::ipv4Address(address, port);
    bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) == 0;
  }
  ~LoopbackListener() {
    if (fd_ >= 0) close(fd_);
  }
  bool bound() const { return bound_; }
  // Whether a datagram is waiting now.
  bool received() const {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
  }
  // The next datagram within the time given, with its sender; -1 when none came.
  ssize_t receive(int timeoutMs, uint8_t* buffer, size_t size, sockaddr_in* from = nullptr) const {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) != 1) return -1;
    socklen_t length = sizeof(sockaddr_in);
    return recvfrom(fd_, buffer, size, 0, reinterpret_cast<sockaddr*>(from),
                    from != nullptr ? &length : nullptr);
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

TEST_F(VSLinkCtrlTest, ServerReadyProbesOnlyAtRunTime) {
  // The probe goes to the link port of the video server; here nobody answers it.
  LoopbackListener server("127.7.3.2", 8001);
  ASSERT_TRUE(server.bound());
  set("IP_Address", "127.7.3.2");
  set("LocalPort", std::to_string(freeUdpPort()).c_str());

  control_->setAmbientUserMode(false);
  EXPECT_EQ(get("ServerReady"), Value::ofBool(false));
  EXPECT_FALSE(server.received()) << "design mode sent a probe";

  control_->setAmbientUserMode(true);
  EXPECT_EQ(get("ServerReady"), Value::ofBool(false));  // after the 0.5 s wait
  EXPECT_TRUE(server.received()) << "run mode sent no probe";
}

TEST_F(VSLinkCtrlTest, SendMP3StreamChecksTheLinkFirstAndNeverReadsPastTheBlock) {
  const std::vector<uint8_t> frame(417, 0x5A);
  auto send = [this](const uint8_t* data, uint32_t block, int32_t size) {
    Value result;
    const Value args[] = {Value::ofAddress(data, block), Value::ofLong(size)};
    EXPECT_EQ(control_->invoke("SendMP3Stream", args, &result), CallStatus::Ok);
    return result.toLong();
  };
  // Not linked comes before a Size the block cannot hold.
  EXPECT_EQ(send(frame.data(), 2, 417), 1);

  // A video server that accepts one link request, answering where it says.
  const char* kServer = "127.7.2.1";
  LoopbackListener linkPort(kServer, 8001);
  LoopbackListener audioPort(kServer, 8000);
  ASSERT_TRUE(linkPort.bound() && audioPort.bound());
  const uint16_t localPort = freeUdpPort();
  uint16_t avLocalPort = freeUdpPort();
  while (avLocalPort == localPort) avLocalPort = freeUdpPort();
  set("IP_Address", kServer);
  set("LocalPort", std::to_string(localPort).c_str());
  set("AV_LocalPort", std::to_string(avLocalPort).c_str());
  std::thread server([&linkPort] {
    uint8_t request[64];
    if (linkPort.receive(5000, request, sizeof(request)) != 13) return;
    uint32_t host = 0;
    std::memcpy(&host, request, 4);
    const sockaddr_in to =
        link::ipv4Address(host, static_cast<uint16_t>(request[4] | request[5] << 8));
    const uint8_t accepted[5] = {0, 0, 0, 0, 0};
    sendto(linkPort.fd(), accepted, sizeof(accepted), 0, reinterpret_cast<const sockaddr*>(&to),
           sizeof(to));
  });
  Value linked;
  const CallStatus status = control_->invoke("VS_Link", {}, &linked);
  server.join();
  ASSERT_EQ(status, CallStatus::Ok);
  ASSERT_EQ(linked.toLong(), 0);

  uint8_t packet[1024];
  EXPECT_EQ(send(frame.data(), 2, 417), 2);  // the block holds 2 bytes, not 417
  EXPECT_FALSE(audioPort.received()) << "a frame left from a block too small for it";
  EXPECT_EQ(send(frame.data(), 417, 417), 0);
  EXPECT_EQ(audioPort.receive(2000, packet, sizeof(packet)), 2 + 417);
  EXPECT_EQ(send(frame.data(), 0, 417), 0);  // a block of unknown size is taken as it is
  EXPECT_EQ(audioPort.receive(2000, packet, sizeof(packet)), 2 + 417);

  ASSERT_EQ(control_->invoke("VS_unLink", {}, &linked), CallStatus::Ok);
}

TEST_F(VSLinkCtrlTest, OffersNameListsAndDisplayTexts) {
  const DispId ipInterval = control_->findMember("VideoIPInterval")->id;
  EXPECT_EQ(control_->displayText(ipInterval), "4: IP interval = 32");
  const std::vector<ValueChoice> choices = control_->valueList(ipInterval);
  ASSERT_EQ(choices.size(), 8u);
  EXPECT_EQ(choices[7].text, "7: IP interval = 256");
  EXPECT_EQ(choices[7].value, Value::ofLong(7));

  const DispId mode = control_->findMember("Video_Mode")->id;
  EXPECT_EQ(control_->displayText(mode), "2: PAL CIF,   352*288");
  EXPECT_EQ(control_->valueList(mode).size(), 4u);
  const DispId rate = control_->findMember("VideoFrameRate")->id;
  EXPECT_EQ(control_->displayText(rate), "0: 30 (NTSC) , 25 (PAL) frame/sec, default");
  EXPECT_EQ(control_->valueList(rate).size(), 6u);
  EXPECT_EQ(control_->displayText(control_->findMember("MDSense")->id), std::nullopt);
}

TEST_F(VSLinkCtrlTest, ExtentStaysTenMillimetresSquare) {
  control_->setExtent(QSize(5000, 300));
  EXPECT_EQ(control_->extent(), QSize(1000, 1000));
  std::vector<uint8_t> wide = kDefaultRecord;
  wide[9] = 0x13;  // cx 0x13E8
  ASSERT_EQ(control_->load(wide), LoadStatus::Ok);
  EXPECT_EQ(control_->save(), kDefaultRecord);
}

TEST_F(VSLinkCtrlTest, RunModeHidesTheWindow) {
  control_->setAmbientUserMode(true);
  control_->show();
  ASSERT_TRUE(control_->isVisible());
  control_->grab();  // a drawing request
  EXPECT_FALSE(control_->isVisible());
}

TEST_F(VSLinkCtrlTest, DesignModeDrawsItsIconInATwoToneFrame) {
  const QColor back(10, 200, 30);
  control_->setAmbientUserMode(false);
  control_->setAmbientBackColor(back);
  control_->show();
  const QImage image = control_->grab().toImage();
  EXPECT_TRUE(control_->isVisible());
  const int w = image.width();
  const int h = image.height();
  ASSERT_GE(w, 36);
  ASSERT_GE(h, 36);
  const QColor dark(0x40, 0x40, 0x40);
  EXPECT_EQ(image.pixelColor(w - 1, h / 2), dark);           // right edge
  EXPECT_EQ(image.pixelColor(w / 2, h - 1), dark);           // bottom edge
  EXPECT_EQ(image.pixelColor(0, h / 2), QColor(Qt::white));  // left edge
  EXPECT_EQ(image.pixelColor(w / 2, 0), QColor(Qt::white));  // top edge
  EXPECT_EQ(image.pixelColor(w - 2, h - 2), back);           // background
  EXPECT_NE(image.pixelColor(3 + 12, 3 + 16), back);         // the icon's lens
}

}  // namespace
}  // namespace stationhub::control
