#include "relaystream/RelayStream.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "link/RelayProtocol.h"
#include "link/UdpEndpoint.h"
#include "platform/ManualEventLoop.h"
#include "platform/PeriodicTimer.h"
#include "tests/support/Wait.h"

namespace stationhub::relaystream {
namespace {

using media::MediaOwner;
using media::MediaSink;
using media::VideoWindow;

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

constexpr const char* kRelayHost = "127.5.2.1";

struct NullVideoWindow : VideoWindow {
  void open(int, int) override {}
  void setPosition(int, int, int, int) override {}
  uint8_t* pictureBuffer(int&) override { return nullptr; }
  void present() override {}
  void close() override {}
};

struct Owner : MediaOwner {
  NullVideoWindow video;
  bool windowExists() const override { return true; }
  bool windowVisible() const override { return true; }
  void windowClientSize(int& w, int& h) const override {
    w = 320;
    h = 240;
  }
  void invalidateWindow() override {}
  VideoWindow* videoWindow() override { return &video; }
};

// A relay stream attached as a control attaches it, its client and sink with
// their windows on the manual window thread, and a fake relay on loopback.
class RelayStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(relay_.Create(0, link::UdpEndpoint::kDatagram, nullptr));
    ASSERT_TRUE(relay_.Bind(0, kRelayHost));
    stream_ = std::make_unique<RelayStream>(loop_, owner_,
                                            std::make_unique<platform::ManualRepeatingTimer>());
    stream_->attach();
    stream_->client().setRelayAddress(kRelayHost);
    stream_->client().setRelayPort(relay_.localPort());
  }

  Bytes relayReceive() {
    if (relay_.Wait(link::UdpEndpoint::kWaitReadable, 2000000) != 1) return {};
    Bytes b(64);
    socklen_t len = sizeof(client_);
    const ssize_t n = ::recvfrom(relay_.handle(), b.data(), b.size(), 0,
                                 reinterpret_cast<sockaddr*>(&client_), &len);
    b.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return b;
  }

  // The relay's video header (QCIF, divisor 1) to the client, read by its
  // receive thread and delivered through the window's slot message.
  void sendVideoHeader() {
    uint8_t packet[link::kMaxDatagram];
    const uint8_t header[5] = {176, 0, 144, 0, 1};
    const size_t size =
        link::buildHeaderPacket(packet, sizeof(packet), link::kMediaVideo, header, 5);
    const uint64_t readBefore = stream_->client().datagramsRead();
    ASSERT_EQ(relay_.SendToAddress(packet, static_cast<int>(size),
                                   reinterpret_cast<const sockaddr*>(&client_), sizeof(client_)),
              static_cast<int>(size));
    ASSERT_TRUE(stationhub::testing::waitFor(
        [&] { return stream_->client().datagramsRead() > readBefore; }));
    loop_.pump();
  }

  Owner owner_;
  platform::ManualEventLoop loop_;
  std::unique_ptr<RelayStream> stream_;
  link::UdpEndpoint relay_;
  sockaddr_in client_{};
};

TEST_F(RelayStreamTest, ViewerRunOpensTheSinkLiveWithSoundAndDetachingLogsOut) {
  ASSERT_TRUE(stream_->socketCreated());
  int watchTicks = 0;
  stream_->setWatchHandler([&] { ++watchTicks; });
  stream_->Start();
  ASSERT_EQ(relayReceive().at(0), 1);  // login
  MediaSink& sink = stream_->sink();
  EXPECT_TRUE(sink.isOpen());
  EXPECT_TRUE(sink.audioPlaybackEnabled());
  EXPECT_EQ(sink.savedFileName(), "");

  // A header reaches the sink through the window's slot message.
  sendVideoHeader();
  EXPECT_TRUE(sink.videoFormatKnown());
  EXPECT_EQ(sink.frameRateDivisor(), 1);

  // The client's own timers: the keep-alive, and the watch twice a second,
  // whose every tick the control hears.
  loop_.advance(1000ms);
  EXPECT_EQ(relayReceive().at(0), 2);
  EXPECT_EQ(watchTicks, 2);

  stream_->detach();
  EXPECT_EQ(relayReceive().at(0), 3);  // logout
  EXPECT_FALSE(stream_->running());
  EXPECT_FALSE(sink.isOpen());
  // Detached (the control's window gone), Start does nothing.
  stream_->Start();
  EXPECT_FALSE(stream_->running());
  EXPECT_FALSE(sink.isOpen());
  EXPECT_NE(relay_.Wait(link::UdpEndpoint::kWaitReadable, 200000), 1);  // no login
  loop_.advance(1000ms);
  EXPECT_EQ(watchTicks, 2);
}

TEST_F(RelayStreamTest, RecorderRunNamesItsFileWithoutSoundAndReleasesTheNameAtStop) {
  const std::string file = "/nonexistent-dir/recording.avi";
  stream_->setPlaybackEnabled(false);
  stream_->setSavedFileName(file);
  stream_->Start();
  ASSERT_EQ(relayReceive().at(0), 1);
  EXPECT_FALSE(stream_->sink().audioPlaybackEnabled());
  EXPECT_EQ(stream_->sink().savedFileName(), file);
  stream_->Stop();
  EXPECT_EQ(relayReceive().at(0), 3);
  EXPECT_EQ(stream_->sink().savedFileName(), "");
  EXPECT_FALSE(stream_->sink().isOpen());
  // The name stays the stream's for the next Start.
  EXPECT_EQ(stream_->savedFileName(), file);
}

// The recording's clock, moved by the test.
std::chrono::steady_clock::time_point recordingNow = std::chrono::steady_clock::now();
std::chrono::steady_clock::time_point recordingClock() {
  return recordingNow;
}

// A recording's file is brought up to date at the sink's flush tick (once a
// second while open) when a second has passed since it last was, so a stream
// that stops sending leaves no more than about a second of it unwritten.
TEST_F(RelayStreamTest, FlushTickBringsTheRecordingsFileUpToDate) {
  const auto file = std::filesystem::temp_directory_path() /
                    ("relay_stream_flush_" + std::to_string(::getpid()) + ".avi");
  stream_->setPlaybackEnabled(false);
  stream_->setSavedFileName(file.string());
  stream_->sink().setRecordingClock(&recordingClock);
  stream_->Start();
  ASSERT_EQ(relayReceive().at(0), 1);
  MediaSink& sink = stream_->sink();
  ASSERT_TRUE(sink.recording());
  const uint8_t header[5] = {176, 0, 144, 0, 1};
  ASSERT_EQ(sink.PutHeader(true, header, 5), 0);
  // The file starts at a key frame, which goes to the file at once.
  const Bytes keyFrame(2000, 0x44);
  sink.PutData(true, 0, 1, keyFrame.data(), static_cast<uint32_t>(keyFrame.size()));
  const auto before = std::filesystem::file_size(file);
  // A frame that is no key frame waits in the writer's buffer...
  const Bytes frame(3000, 0x55);
  sink.PutData(true, 1, 0, frame.data(), static_cast<uint32_t>(frame.size()));
  EXPECT_EQ(std::filesystem::file_size(file), before);
  // ...a tick within the second leaves it there...
  recordingNow += 500ms;
  loop_.advance(1000ms);
  EXPECT_EQ(std::filesystem::file_size(file), before);
  // ...and the first tick a second after the last update writes it.
  recordingNow += 600ms;
  loop_.advance(1000ms);
  EXPECT_GE(std::filesystem::file_size(file), before + frame.size());
  stream_->Stop();
  std::filesystem::remove(file);
}

// An observer sees each header and frame before the sink takes it.
TEST_F(RelayStreamTest, ObserverSeesEachHeaderBeforeTheSink) {
  struct Observer : FrameObserver {
    MediaSink* sink = nullptr;
    int headers = 0;
    bool formatKnownBefore = true;
    void beforeHeader(bool video, const uint8_t*, uint32_t size) override {
      ++headers;
      formatKnownBefore = video && size == 5 && sink->videoFormatKnown();
    }
    void beforeFrame(bool, uint32_t, uint8_t, const uint8_t*, uint32_t) override {}
  } observer;
  observer.sink = &stream_->sink();
  stream_->setFrameObserver(&observer);
  stream_->Start();
  ASSERT_EQ(relayReceive().at(0), 1);
  sendVideoHeader();
  EXPECT_EQ(observer.headers, 1);
  EXPECT_FALSE(observer.formatKnownBefore);
  EXPECT_TRUE(stream_->sink().videoFormatKnown());
  stream_->Stop();
  stream_->setFrameObserver(nullptr);
}

}  // namespace
}  // namespace stationhub::relaystream
