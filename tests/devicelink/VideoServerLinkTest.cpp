#include "devicelink/VideoServerLink.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/ManualEventLoop.h"
#include "tests/support/FakeVideoServer.h"
#include "tests/support/FreePorts.h"

namespace stationhub::devicelink {
namespace {

using namespace std::chrono_literals;
using stationhub::testing::freeUdpPort;
using testing::FakeVideoServer;
using Seen = FakeVideoServer::Seen;

// Records every event as a line, with copies of the data.
class Recorder : public VideoServerLinkOwner {
 public:
  std::vector<std::string> events;
  std::vector<std::vector<uint8_t>> frames;  // DataStreamReady data, in order
  std::vector<uint8_t> lastHeader;
  std::string lastText;
  int serverDowns = 0;
  int binaryBytes = 0;

  void ServerDown() override {
    ++serverDowns;
    events.push_back("down");
  }
  void FrameDrop(int32_t channel) override { events.push_back("drop " + std::to_string(channel)); }
  void HeadStreamReady(int32_t channel, bool video, const uint8_t* data, int32_t size) override {
    events.push_back(std::string("head ") + (video ? "v" : "a") + std::to_string(channel));
    lastHeader.assign(data, data + size);
  }
  void DataStreamReady(int32_t channel, bool video, int32_t frameNumber, bool key,
                       const uint8_t* data, int32_t size) override {
    events.push_back(std::string("data ") + (video ? "v" : "a") + std::to_string(channel) + " f" +
                     std::to_string(frameNumber) + " k" + std::to_string(key));
    frames.emplace_back(data, data + size);
  }
  void MotionDetected(int32_t channel) override {
    events.push_back("motion " + std::to_string(channel));
  }
  void ReceiveRS232String(const char* data, int32_t size) override {
    lastText = data;
    events.push_back("text " + std::to_string(size));
  }
  void ReceiveRS232Binary(int32_t length) override {
    binaryBytes += length;
    events.push_back("binary " + std::to_string(length));
  }
};

class VideoServerLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.ok()) << "no free address in 127.2.0.0/16";
    engine = std::make_unique<VideoServerLink>(loop, owner);
    ASSERT_TRUE(engine->SetIP_Address(server.address().c_str()));
    const uint16_t localPort = freeUdpPort();
    uint16_t streamPort = freeUdpPort();
    while (streamPort == localPort) streamPort = freeUdpPort();
    ASSERT_NE(localPort, 0);
    ASSERT_NE(streamPort, 0);
    engine->SetLocalPort(localPort);
    engine->SetAV_LocalPort(streamPort);
  }

  void link() {
    ASSERT_EQ(engine->VS_Link(), 0);
    ASSERT_TRUE(engine->linked());
  }

  // Fires the keep-alive tick once, as the window's timer does.
  void tick() { ASSERT_TRUE(loop.fireTimer(VideoServerLink::kKeepAliveTimerId)); }

  // Ticks until one tick has found a keep-alive reply (the miss count then
  // stands at 1). The reply is already queued on loopback; the bound only
  // guards against a slow delivery.
  void tickUntilReplyFound() {
    for (int i = 0; i < 3; ++i) tick();  // the count stands above 1 now
    server.sendKeepAliveReply();
    for (int i = 0; i < 20 && engine->missCount() != 1; ++i) tick();
    ASSERT_EQ(engine->missCount(), 1);
  }

  bool pumpUntil(const std::function<bool()>& done) { return loop.pumpUntil(done, 5s); }

  platform::ManualEventLoop loop;
  Recorder owner;
  FakeVideoServer server;
  std::unique_ptr<VideoServerLink> engine;
};

TEST_F(VideoServerLinkTest, LinkRequestCarriesPortsRecordAndAReachableHostAddress) {
  engine->SetVideoEnable(1, true);
  engine->SetAudioEnable(1, true);
  engine->SetVideoQuantization(9);
  link();
  const Seen seen = server.seen();
  EXPECT_EQ(seen.linkRequests, 1);
  EXPECT_EQ(seen.lastLink.localPort, engine->GetLocalPort());
  EXPECT_EQ(seen.lastLink.avLocalPort, engine->GetAV_LocalPort());
  EXPECT_EQ(seen.lastLink.record, engine->configuration());
  EXPECT_EQ(seen.lastLink.record.enables, 0x22);
  // The host address is the local address toward the server: on loopback a
  // 127.x address, and the server's reply reached it (the link stands).
  EXPECT_EQ(seen.lastLink.hostAddress, engine->hostAddress());
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(&seen.lastLink.hostAddress)[0], 127);
  EXPECT_TRUE(server.waitFor([](const Seen& s) { return s.serialAccepted; }));
  EXPECT_TRUE(engine->serialConnected());

  // A second VS_Link changes nothing and sends nothing; settings of the
  // endpoints are ignored while linked.
  EXPECT_EQ(engine->VS_Link(), 1);
  EXPECT_FALSE(engine->SetLocalPort(1));
  EXPECT_FALSE(engine->SetAV_LocalPort(1));
  EXPECT_FALSE(engine->SetIP_Address("127.0.0.9"));
  EXPECT_EQ(engine->GetIP_Address(), server.address());
  EXPECT_EQ(engine->VS_unLink(), 0);
  EXPECT_TRUE(server.waitFor([](const Seen& s) { return s.unlinks == 1; }));
  EXPECT_EQ(server.seen().linkRequests, 1);
  EXPECT_FALSE(engine->linked());
}

TEST_F(VideoServerLinkTest, MissingSettingsReturnTwoWithoutTraffic) {
  const uint16_t localPort = engine->GetLocalPort();
  EXPECT_FALSE(engine->SetIP_Address("255.255.255.255"));
  EXPECT_FALSE(engine->SetIP_Address("not an address"));
  EXPECT_EQ(engine->GetIP_Address(), server.address());
  engine->SetLocalPort(0);
  EXPECT_EQ(engine->VS_Link(), 2);
  EXPECT_FALSE(engine->ServerReady());
  engine->SetLocalPort(localPort);
  EXPECT_TRUE(engine->SetIP_Address("0.0.0.0"));
  EXPECT_EQ(engine->GetIP_Address(), "0.0.0.0");
  EXPECT_EQ(engine->VS_Link(), 2);
  EXPECT_EQ(engine->ConfigurationChange(), 1);
  uint8_t frame[417] = {};
  EXPECT_EQ(engine->SendMP3Stream(frame, 417), 1);
  EXPECT_EQ(server.seen().linkRequests + server.seen().probes, 0);
}

// How the video server answers a link request, and what VS_Link returns.
struct LinkAnswer {
  const char* name;
  bool silent;
  int status;
  int replyLength;
  int32_t result;
};

class LinkResult : public VideoServerLinkTest, public ::testing::WithParamInterface<LinkAnswer> {};

TEST_P(LinkResult, ComesBackFromVS_Link) {
  const LinkAnswer& a = GetParam();
  server.linkSilent = a.silent;
  server.linkStatus = a.status;
  server.linkReplyLength = a.replyLength;
  EXPECT_EQ(engine->VS_Link(), a.result);
  EXPECT_FALSE(engine->linked());
  // Half-open: nothing ticks, and VS_unLink sends no unlink command.
  tick();
  EXPECT_EQ(engine->VS_unLink(), 0);
  EXPECT_EQ(engine->ResetServer(), 0);
  ASSERT_TRUE(server.waitFor([](const Seen& s) { return s.resets == 1; }));
  EXPECT_EQ(server.seen().unlinks, 0);
  EXPECT_EQ(server.seen().keepAlives, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, LinkResult,
    ::testing::Values(LinkAnswer{"RefusalSeven", false, 7, 5, 7},
                      LinkAnswer{"RefusalOne", false, 1, 5, 1},
                      LinkAnswer{"Refusal255", false, 255, 5, 255},
                      LinkAnswer{"NoReplyIsFive", true, 0, 5, 5},
                      // Status 2 reads as a keep-alive reply: the wait goes on and times out.
                      LinkAnswer{"StatusTwoTimesOut", false, 2, 5, 5},
                      LinkAnswer{"SixByteReplyIsSix", false, 0, 6, 6},
                      LinkAnswer{"TooLongReplyIsFive", false, 0, 21, 5}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(VideoServerLinkTest, ServerDownFiresOnceAtTheFiftiethTickWithoutReply) {
  server.answerKeepAlives = false;
  link();
  tickUntilReplyFound();
  for (int i = 0; i < 49; ++i) tick();
  EXPECT_EQ(owner.serverDowns, 0);
  EXPECT_TRUE(engine->linked());
  tick();
  EXPECT_EQ(owner.serverDowns, 1);
  EXPECT_FALSE(engine->linked());
  EXPECT_TRUE(server.waitFor([](const Seen& s) { return s.unlinks == 1; }));
  for (int i = 0; i < 60; ++i) tick();
  EXPECT_EQ(owner.serverDowns, 1);
  EXPECT_GE(server.seen().keepAlives, 50);
}

TEST_F(VideoServerLinkTest, ServerDownOnTheFiftyFirstTickWhenNoReplyEverCame) {
  server.answerKeepAlives = false;
  link();
  for (int i = 0; i < 50; ++i) tick();
  EXPECT_EQ(owner.serverDowns, 0);
  tick();
  EXPECT_EQ(owner.serverDowns, 1);
}

TEST_F(VideoServerLinkTest, AnsweredKeepAlivesKeepTheLink) {
  link();
  // The server answers each keep-alive; the next tick collects the answer.
  for (int i = 0; i < 120; ++i) {
    tick();
    const int sent = i + 1;
    ASSERT_TRUE(server.waitFor([&](const Seen& s) { return s.keepAlives == sent; }));
  }
  EXPECT_EQ(owner.serverDowns, 0);
  EXPECT_TRUE(engine->linked());
}

// Threads of this process, as the system lists them.
int threadCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    ++n;
  return n;
}

// Whether the thread count comes down to `count` within a short bound: a joined
// thread may stay listed for a moment after its join returns.
bool threadCountReaches(int count) {
  const auto deadline = std::chrono::steady_clock::now() + 200ms;
  while (threadCount() != count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A way a link (or a half-open link) ends.
struct LinkEnd {
  const char* name;
  int linkStatus;  // the server's answer to the link request
  enum How { kUnlink, kReset, kServerDown, kDestroy } how;
};

class LinkEnding : public VideoServerLinkTest, public ::testing::WithParamInterface<LinkEnd> {};

TEST_P(LinkEnding, LeavesNoReceiveThreadRunning) {
  const LinkEnd& e = GetParam();
  server.answerKeepAlives = e.how != LinkEnd::kServerDown;
  server.linkStatus = e.linkStatus;
  const int before = threadCount();
  ASSERT_EQ(engine->VS_Link(), e.linkStatus);
  EXPECT_EQ(threadCount(), before + 2);  // the stream thread and the serial thread
  switch (e.how) {
    case LinkEnd::kUnlink:
      EXPECT_EQ(engine->VS_unLink(), 0);
      break;
    case LinkEnd::kReset:
      EXPECT_EQ(engine->ResetServer(), 0);
      break;
    case LinkEnd::kServerDown:
      for (int i = 0; i < 51; ++i) tick();
      EXPECT_EQ(owner.serverDowns, 1);
      break;
    case LinkEnd::kDestroy:
      engine.reset();
      break;
  }
  EXPECT_TRUE(threadCountReaches(before)) << threadCount() - before << " threads left running";
}

INSTANTIATE_TEST_SUITE_P(Ways, LinkEnding,
                         ::testing::Values(LinkEnd{"Unlink", 0, LinkEnd::kUnlink},
                                           LinkEnd{"Reset", 0, LinkEnd::kReset},
                                           LinkEnd{"ServerDown", 0, LinkEnd::kServerDown},
                                           LinkEnd{"Destruction", 0, LinkEnd::kDestroy},
                                           LinkEnd{"HalfOpenUnlink", 7, LinkEnd::kUnlink},
                                           LinkEnd{"HalfOpenDestruction", 7, LinkEnd::kDestroy}),
                         [](const auto& info) { return std::string(info.param.name); });

// A stranger on 127.6.0.1 that sends a 5-byte status 0 reply to a loopback
// port about every 200 microseconds, until stopped or its time is up.
class StrangerFlood {
 public:
  StrangerFlood(uint16_t port, std::chrono::milliseconds limit) {
    ok_ = socket_.Create(0, link::UdpEndpoint::kDatagram, "127.6.0.1");
    if (!ok_) return;
    thread_ = std::thread([this, port, limit] {
      const auto end = std::chrono::steady_clock::now() + limit;
      const uint8_t accepted[kStatusReplySize] = {};
      while (!stop_.load() && std::chrono::steady_clock::now() < end) {
        socket_.SendTo(accepted, sizeof(accepted), port, "127.0.0.1");
        std::this_thread::sleep_for(200us);
      }
      ended_.store(true);
    });
  }
  ~StrangerFlood() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  bool ok() const { return ok_; }
  bool ended() const { return ended_.load(); }

 private:
  bool ok_ = false;
  link::UdpEndpoint socket_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

TEST_F(VideoServerLinkTest, StrangerFloodingTheReplyPortNeitherAnswersNorStretchesAWait) {
  // Nothing answers on this address, so the probe waits its whole half second
  // while the stranger's datagrams arrive well under a millisecond apart.
  ASSERT_TRUE(engine->SetIP_Address("127.6.0.2"));
  // The flood lasts three times the wait.
  StrangerFlood flood(engine->GetLocalPort(), 1500ms);
  ASSERT_TRUE(flood.ok());
  EXPECT_FALSE(engine->ServerReady());
  EXPECT_FALSE(flood.ended()) << "the half-second wait went on as long as the datagrams came";
}

TEST_F(VideoServerLinkTest, ConfigurationChangeAndQueryRoundTripTheRecord) {
  link();
  engine->SetVideoEnable(0, true);
  engine->SetVideoEnable(2, true);
  engine->SetAudioEnable(2, true);
  EXPECT_TRUE(engine->SetVideoQuantization(12));
  EXPECT_TRUE(engine->SetMDSense(20));
  EXPECT_TRUE(engine->SetVideoFrameRate(3));
  EXPECT_TRUE(engine->SetVideoIPInterval(6));
  const ConfigurationRecord sent = engine->configuration();
  EXPECT_EQ(engine->ConfigurationChange(), 0);
  EXPECT_EQ(server.seen().configured, sent);

  // A read while linked takes the server's record, edits not sent are lost.
  ConfigurationRecord held;
  held.enables = 0x18;
  held.mode = 0x07;  // mode 3, sensitivity 1
  held.frameRate = 5;
  held.quantization = 31;
  held.ipInterval = 0;
  server.setServerRecord(held);
  engine->SetVideoQuantization(2);
  EXPECT_EQ(engine->GetVideoQuantization(), 31);
  EXPECT_EQ(engine->configuration(), held);
  EXPECT_EQ(engine->GetVideoMode(), 3);
  EXPECT_EQ(engine->GetMDSense(), 1);
  EXPECT_TRUE(engine->GetVideoEnable(3));
  EXPECT_TRUE(engine->GetAudioEnable(0));
  EXPECT_FALSE(engine->GetAudioEnable(3));
  EXPECT_EQ(engine->GetVideoFrameRate(), 5);
  EXPECT_EQ(engine->GetVideoIPInterval(), 0);
  EXPECT_EQ(server.seen().queries, 8);
}

// How the video server answers a configuration command, and the result.
struct ConfigAnswer {
  const char* name;
  bool silent;
  int status;
  int replyLength;
  int32_t result;
};

class ConfigResult : public VideoServerLinkTest,
                     public ::testing::WithParamInterface<ConfigAnswer> {};

TEST_P(ConfigResult, ComesBackFromConfigurationChange) {
  const ConfigAnswer& a = GetParam();
  link();
  server.configSilent = a.silent;
  server.configStatus = a.status;
  server.configReplyLength = a.replyLength;
  const ConfigurationRecord before = engine->configuration();
  EXPECT_EQ(engine->ConfigurationChange(), a.result);
  EXPECT_EQ(engine->configuration(), before);
}

INSTANTIATE_TEST_SUITE_P(Answers, ConfigResult,
                         ::testing::Values(ConfigAnswer{"Applied", false, 0, 6, 0},
                                           ConfigAnswer{"RefusalIsSigned", false, -3, 6, -3},
                                           ConfigAnswer{"Refusal127", false, 127, 6, 127},
                                           ConfigAnswer{"NoReply", true, 0, 6, 2},
                                           ConfigAnswer{"ShortReply", false, 0, 5, 3},
                                           ConfigAnswer{"LongReply", false, 0, 7, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(VideoServerLinkTest, KeepAliveReplyDuringAWaitResetsTheMissCountAndWaitsOn) {
  server.answerKeepAlives = false;
  link();
  for (int i = 0; i < 3; ++i) tick();
  EXPECT_GE(engine->missCount(), 3);
  server.keepAliveBeforeAnswers = true;
  EXPECT_EQ(engine->ConfigurationChange(), 0);
  EXPECT_EQ(engine->missCount(), 0);
}

TEST_F(VideoServerLinkTest, UnansweredQueryKeepsTheLocalRecord) {
  link();
  server.answerQueries = false;
  engine->SetVideoMode(1);
  EXPECT_EQ(engine->GetVideoMode(), 1);  // after the 2.5 s wait
  EXPECT_EQ(server.seen().queries, 1);
}

struct ProbeAnswer {
  const char* name;
  int status;
  bool ready;
};

class Probe : public VideoServerLinkTest, public ::testing::WithParamInterface<ProbeAnswer> {};

TEST_P(Probe, ServerReadyReadsTheStatus) {
  server.probeStatus = GetParam().status;
  EXPECT_EQ(engine->ServerReady(), GetParam().ready);
  const Seen seen = server.seen();
  EXPECT_EQ(seen.probes, 1);
  EXPECT_EQ(seen.lastLink.avLocalPort, 0);
  EXPECT_EQ(seen.lastLink.localPort, engine->GetLocalPort());
  EXPECT_FALSE(engine->linked());
}

INSTANTIATE_TEST_SUITE_P(Answers, Probe,
                         ::testing::Values(ProbeAnswer{"Zero", 0, true},
                                           ProbeAnswer{"TwoFiftyFive", 255, true},
                                           ProbeAnswer{"One", 1, false},
                                           ProbeAnswer{"TwoIsAKeepAlive", 2, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(VideoServerLinkTest, ProbeInDesignModeSendsNothingAndWorksWhileLinked) {
  EXPECT_FALSE(engine->ServerReady(false));
  link();
  EXPECT_TRUE(engine->ServerReady());
  EXPECT_TRUE(engine->linked());
  EXPECT_EQ(server.seen().probes, 1);
}

TEST_F(VideoServerLinkTest, ResetServerSendsResetWithoutUnlink) {
  link();
  EXPECT_EQ(engine->ResetServer(), 0);
  EXPECT_FALSE(engine->linked());
  ASSERT_TRUE(server.waitFor([](const Seen& s) { return s.resets == 1; }));
  EXPECT_EQ(server.seen().unlinks, 0);
  // The engine links again after a reset.
  link();
}

TEST_F(VideoServerLinkTest, SerialBytesArriveByBothDeliveries) {
  link();
  ASSERT_TRUE(server.waitFor([](const Seen& s) { return s.serialAccepted; }));
  const uint8_t block[4] = {0x41, 0x42, 0x00, 0x43};
  ASSERT_TRUE(server.sendSerial(block, 4));
  ASSERT_TRUE(pumpUntil([&] { return owner.binaryBytes == 4; }));
  EXPECT_EQ(engine->ReadRS232Data(), 65);
  EXPECT_EQ(engine->ReadRS232Data(), 66);
  EXPECT_EQ(engine->ReadRS232Data(), 0);
  EXPECT_EQ(engine->ReadRS232Data(), 67);
  EXPECT_EQ(engine->ReadRS232Data(), -1);

  const uint8_t high[1] = {0xFF};
  ASSERT_TRUE(server.sendSerial(high, 1));
  ASSERT_TRUE(pumpUntil([&] { return owner.binaryBytes == 5; }));
  EXPECT_EQ(engine->ReadRS232Data(), 255);
  EXPECT_EQ(engine->ReadRS232Data(), -1);

  engine->SetRS232DataType(1);
  ASSERT_TRUE(server.sendSerial(block, 4));
  ASSERT_TRUE(pumpUntil([&] { return !owner.events.empty() && owner.events.back() == "text 4"; }));
  EXPECT_EQ(owner.lastText, "AB");
  EXPECT_EQ(engine->ReadRS232Data(), -1);  // text delivery leaves the ring alone
}

TEST_F(VideoServerLinkTest, ReceiveRingKeepsTheNewest2048BytesInOrder) {
  link();
  ASSERT_TRUE(server.waitFor([](const Seen& s) { return s.serialAccepted; }));
  // Move both indexes on first, so that the next 2048 bytes wrap them.
  std::vector<uint8_t> bytes(100);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
  ASSERT_TRUE(server.sendSerial(bytes.data(), bytes.size()));
  ASSERT_TRUE(pumpUntil([&] { return owner.binaryBytes == 100; }));
  for (int i = 0; i < 100; ++i) ASSERT_EQ(engine->ReadRS232Data(), i);

  // 2048 + 10 bytes without a read: the oldest 10 give way.
  bytes.resize(2058);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
  ASSERT_TRUE(server.sendSerial(bytes.data(), bytes.size()));
  ASSERT_TRUE(pumpUntil([&] { return owner.binaryBytes == 2158; }));
  for (size_t i = 10; i < bytes.size(); ++i) ASSERT_EQ(engine->ReadRS232Data(), bytes[i]) << i;
  EXPECT_EQ(engine->ReadRS232Data(), -1);
}

TEST_F(VideoServerLinkTest, SendRS232SendsUpTo255BytesOfTheSendBuffer) {
  link();
  ASSERT_TRUE(server.waitFor([](const Seen& s) { return s.serialAccepted; }));
  for (int i = 0; i < 300; ++i) engine->SetRS232SendBuffer(static_cast<int16_t>(i), 0x100 + i);
  engine->SetRS232SendBuffer(0, 0x141);
  engine->SetRS232SendBuffer(-1, 0x55);    // outside the buffer: ignored
  engine->SetRS232SendBuffer(2048, 0x55);  // likewise
  EXPECT_EQ(engine->SendRS232(256), 0);
  EXPECT_EQ(engine->SendRS232(0), 0);
  EXPECT_EQ(engine->SendRS232(-5), 0);
  EXPECT_EQ(engine->SendRS232(255), 0);
  EXPECT_EQ(engine->SendRS232(2), 0);  // the buffer keeps its contents
  ASSERT_TRUE(server.waitFor([](const Seen& s) { return s.serialReceived.size() >= 257; }));
  const std::vector<uint8_t> got = server.seen().serialReceived;
  ASSERT_EQ(got.size(), 257u);
  EXPECT_EQ(got[0], 0x41);
  for (int i = 1; i < 255; ++i) EXPECT_EQ(got[i], static_cast<uint8_t>(i));
  EXPECT_EQ(got[255], 0x41);
  EXPECT_EQ(got[256], 1);
}

TEST_F(VideoServerLinkTest, SendRS232DoesNotBlockWhenTheServerStopsReading) {
  link();
  ASSERT_TRUE(server.waitFor([](const Seen& s) { return s.serialAccepted; }));
  server.readSerial = false;
  for (int i = 0; i < 255; ++i) engine->SetRS232SendBuffer(static_cast<int16_t>(i), i);
  // 10 MB: far more than the socket buffers on both ends of the channel hold.
  std::atomic<bool> done{false};
  std::thread caller([&] {
    for (int i = 0; i < 40000; ++i) engine->SendRS232(255);
    done.store(true);
  });
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done.load() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(done.load()) << "SendRS232 blocked on a server that does not read";
  server.readSerial = true;  // lets a blocked send go on, so the caller ends
  caller.join();
}

TEST_F(VideoServerLinkTest, Mp3SequenceGoesOnAcrossUnlinkAndRelink) {
  uint8_t frame[418];
  for (size_t i = 0; i < sizeof(frame); ++i) frame[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(engine->SendMP3Stream(frame, 418), 1);  // not linked
  link();
  EXPECT_EQ(engine->SendMP3Stream(frame, 416), 2);
  EXPECT_EQ(engine->SendMP3Stream(frame, 419), 2);
  EXPECT_EQ(engine->SendMP3Stream(nullptr, 417), 2);
  EXPECT_EQ(engine->SendMP3Stream(frame, 417), 0);
  EXPECT_EQ(engine->SendMP3Stream(frame, 418), 0);
  engine->VS_unLink();
  EXPECT_EQ(engine->SendMP3Stream(frame, 417), 1);
  link();
  EXPECT_EQ(engine->SendMP3Stream(frame, 417), 0);
  ASSERT_TRUE(server.waitFor([](const Seen& s) { return s.mp3Sequences.size() == 3; }));
  const Seen seen = server.seen();
  EXPECT_EQ(seen.mp3Sequences, (std::vector<uint16_t>{0, 1, 2}));
  EXPECT_EQ(seen.mp3Sizes, (std::vector<size_t>{417, 418, 417}));
  EXPECT_EQ(engine->mp3Sequence(), 3);
}

// Sends a frame as fragments of at most `piece` bytes, leaving out fragment `skip`.
size_t sendFrame(FakeVideoServer& server, uint8_t kind, uint8_t number, int channel, bool key,
                 const std::vector<uint8_t>& frame, size_t piece, int skip = -1) {
  const size_t count = (frame.size() + piece - 1) / piece;
  uint8_t datagram[kStreamDatagramMax];
  size_t bytes = 0;
  for (size_t i = 0; i < count; ++i) {
    const size_t size = std::min(piece, frame.size() - i * piece);
    const size_t n =
        buildFragment(datagram, sizeof(datagram), kind, number, static_cast<uint8_t>(i),
                      static_cast<uint8_t>(count), fragmentFlags(channel, key, false),
                      frame.data() + i * piece, size);
    if (static_cast<int>(i) == skip) continue;
    server.sendStream(datagram, n);
    bytes += n;
  }
  return bytes;
}

TEST_F(VideoServerLinkTest, StreamsReassembleDropOnceAndResumeAtTheNextKeyFrame) {
  VideoServerLink::ResetSharedRateCounter();
  engine->SetVideoEnable(0, true);
  engine->SetAudioEnable(0, true);
  engine->SetVideoEnable(1, true);
  link();
  size_t bytes = 0;

  // A stranger's datagrams are discarded, whatever they hold.
  {
    link::UdpEndpoint stranger;
    ASSERT_TRUE(stranger.Create(0, link::UdpEndpoint::kDatagram, "127.0.0.1"));
    uint8_t datagram[64];
    const uint8_t data[4] = {9, 9, 9, 9};
    const size_t n = buildFragment(datagram, sizeof(datagram), kKindVideo, 0, 0, 1,
                                   fragmentFlags(0, true, false), data, 4);
    stranger.SendTo(datagram, static_cast<int>(n), engine->GetAV_LocalPort(), "127.0.0.1");
  }

  uint8_t header[16];
  size_t n = buildVideoHeader(header, sizeof(header),
                              {.width = 352, .height = 288, .frameRateDivisor = 1});
  server.sendStream(header, n);
  bytes += n;
  n = buildAudioHeader(header, sizeof(header), {.sampleRate = 8000, .bitRate = 32000});
  server.sendStream(header, n);
  bytes += n;

  std::vector<uint8_t> frame(4000);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 13 + 1);
  bytes += sendFrame(server, kKindVideo, 1, 0, true, frame, 1400);
  std::vector<uint8_t> audio(508, 0x3C);
  bytes += sendFrame(server, kKindAudio, 1, 0, false, audio, 1400);
  ASSERT_TRUE(pumpUntil([&] { return owner.frames.size() == 2; }));
  EXPECT_EQ(owner.events, (std::vector<std::string>{"head v0", "head v1", "head a0",
                                                    "data v0 f1 k1", "data a0 f1 k0"}));
  EXPECT_EQ(owner.frames[0], frame);
  EXPECT_EQ(owner.frames[1], audio);
  EXPECT_EQ(owner.lastHeader, std::vector<uint8_t>(header + 4, header + 13));

  // Frame 2 loses its middle fragment: one FrameDrop; frame 3 is no key frame
  // and is withheld; frame 4 is a key frame and video goes on.
  owner.events.clear();
  bytes += sendFrame(server, kKindVideo, 2, 0, false, frame, 1400, 1);
  bytes += sendFrame(server, kKindVideo, 3, 0, false, frame, 1400);
  bytes += sendFrame(server, kKindVideo, 4, 0, true, frame, 1400);
  ASSERT_TRUE(pumpUntil([&] { return owner.frames.size() == 3; }));
  EXPECT_EQ(owner.events, (std::vector<std::string>{"drop 0", "data v0 f4 k1"}));

  // BitRate: the 21st linked tick takes the bytes counted since the engine
  // began and divides them by the time since the clock's start.
  for (int i = 0; i < 20; ++i) loop.advance(100ms);
  EXPECT_EQ(engine->BitRate(), 0);
  loop.advance(100ms);
  const uint32_t rate = static_cast<uint32_t>(static_cast<uint32_t>(bytes) / (2100 * 0.001));
  EXPECT_EQ(engine->BitRate(), static_cast<int32_t>(rate * 8));
  EXPECT_EQ(engine->datagramPool().freeCount(), DatagramPool::kBuffers);
}

TEST_F(VideoServerLinkTest, CallsFromAnotherThreadAreSerialisedWithTheWindowThread) {
  link();
  std::atomic<bool> done{false};
  std::thread worker([&] {
    uint8_t frame[417] = {};
    for (size_t i = 0; i < 200; ++i) {
      engine->SendMP3Stream(frame, 417);
      engine->ReadRS232Data();
      // Paced by the server, whose socket would otherwise overflow.
      server.waitFor([&](const Seen& s) { return s.mp3Sequences.size() > i; });
    }
    done = true;
  });
  // The window thread keeps ticking and pumping meanwhile (fewer than 50
  // ticks, so that an unanswered run of them cannot end the link).
  for (int i = 0; i < 40; ++i) {
    tick();
    loop.pump();
  }
  while (!done.load()) loop.pumpUntil([&] { return done.load(); }, 5s);
  worker.join();
  ASSERT_TRUE(server.waitFor([](const Seen& s) { return s.mp3Sequences.size() == 200; }))
      << server.seen().mp3Sequences.size() << " " << server.seen().mp3Sizes.size();
  const Seen seen = server.seen();
  for (uint16_t i = 0; i < 200; ++i) ASSERT_EQ(seen.mp3Sequences[i], i);
  EXPECT_EQ(owner.serverDowns, 0);
}

// A station whose server does not answer must not hold up the window thread,
// which carries every other station's stream: while another thread waits for
// the server's answer (a link request, or a configuration command of a linked
// station), the keep-alive tick returns at once instead of waiting for it.
TEST_F(VideoServerLinkTest, KeepAliveTickNeverWaitsForAnExchangeOnAnotherThread) {
  struct Case {
    const char* name;
    bool linkedFirst;
  };
  for (const Case& c : {Case{"link request", false}, Case{"configuration command", true}}) {
    SCOPED_TRACE(c.name);
    if (c.linkedFirst) {
      server.linkSilent = false;
      link();
      server.configSilent = true;
    } else {
      server.linkSilent = true;
    }
    const int missesBefore = engine->missCount();
    std::atomic<bool> exchangeDone{false};
    std::thread other([&] {
      if (c.linkedFirst)
        engine->ConfigurationChange();
      else
        engine->VS_Link();
      exchangeDone = true;
    });
    // The request has reached the server: the other thread now waits for an
    // answer that never comes, holding the link's work lock.
    ASSERT_TRUE(server.waitFor([&](const Seen& s) {
      return c.linkedFirst ? s.configurations == 1 : s.linkRequests == 1;
    }));
    for (int i = 0; i < 3; ++i) tick();
    EXPECT_FALSE(exchangeDone.load()) << "a tick waited for the exchange";
    other.join();
    EXPECT_EQ(engine->missCount(), missesBefore) << "a skipped tick counted a miss";
    EXPECT_EQ(owner.serverDowns, 0);
    engine->VS_unLink();
  }
}

}  // namespace
}  // namespace stationhub::devicelink
