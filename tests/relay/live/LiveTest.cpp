// The live pages' engine without the program: the transcoder's output as
// ffprobe and ffmpeg read it, the hub's sharing and stopping of encoders as
// HTTP viewers see it, and "Hold to talk" as the station receives it.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "relay/EventLog.h"
#include "relay/StationSupervisor.h"
#include "relay/http/HttpServer.h"
#include "relay/live/LiveEncoder.h"
#include "relay/live/LiveHub.h"
#include "tests/relay/RelayTestSupport.h"
#include "tests/support/AudioTestSupport.h"
#include "tests/support/Mpeg4TestStream.h"
#include "tests/support/Wait.h"
#include "tools/vidara-sim/ImaAdpcmEncoder.h"

namespace stationhub::relay::live {
namespace {

using namespace std::chrono_literals;
using media::testing::EncodedFrame;
using relay::testing::FakeStationControl;
using relay::testing::TempDir;
using stationhub::testing::waitFor;

// The same width and height go into the encoder's open(), into the station's video header below
// and into ffprobe's expected width of 352.
constexpr int kWidth = 352;
constexpr int kHeight = 288;

// The station's headers: PAL CIF at 25 frames a second; 8 kHz mono IMA ADPCM.
const uint8_t kVideoHeader[5] = {kWidth & 0xff, kWidth >> 8, kHeight & 0xff, kHeight >> 8, 1};
const uint8_t kAudioHeader[9] = {0x40, 0x1f, 0, 0, 0xd8, 0x7d, 0, 0, 0};

// ADPCM blocks of a 440 Hz tone, as a station sends them.
std::vector<std::vector<uint8_t>> toneBlocks(int count) {
  vidarasim::ImaAdpcmEncoder encoder;
  std::vector<std::vector<uint8_t>> blocks;
  std::vector<int16_t> samples(vidarasim::ImaAdpcmEncoder::kSamplesPerBlock);
  int n = 0;
  // The sample counter n carries on across blocks, so the tone's phase runs on unbroken from one
  // block to the next; at an 8000 Hz rate and 440 Hz each sample advances the phase by 440/8000 of
  // a turn, with a peak of 8000 that stays well inside int16.
  for (int b = 0; b < count; ++b) {
    for (int16_t& s : samples)
      s = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * n++ / 8000));
    blocks.emplace_back(vidarasim::ImaAdpcmEncoder::kBlockAlign);
    encoder.encodeBlock(samples.data(), blocks.back().data());
  }
  return blocks;
}

// The exit status from pclose is discarded, so callers judge a command only by what it printed; an
// empty string also covers a popen that failed.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), pipe)) > 0) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

// An MP4 box starts with a 4-byte size followed by its 4-byte type. This returns the type at
// offset at, or an empty string when fewer than 8 bytes remain; for example, bytes beginning with
// a size and then "ftyp" give "ftyp".
std::string boxType(const std::vector<uint8_t>& bytes, size_t at = 0) {
  return bytes.size() >= at + 8 ? std::string(bytes.begin() + at + 4, bytes.begin() + at + 8) : "";
}

TEST(LiveEncoderTest, FragmentsAreLowDelayH264AndAacThatFfprobeReadsFrameForFrame) {
  const std::vector<EncodedFrame> frames =
      media::testing::encodeTestFrames(kWidth, kHeight, 61, 20);
  ASSERT_EQ(frames.size(), 61u);
  const auto blocks = toneBlocks(20);
  LiveEncoder encoder;
  ASSERT_TRUE(encoder.open(kWidth, kHeight, 25, 1, 8000, 1));
  EXPECT_EQ(encoder.codecs().substr(0, 5), "avc1.");
  EXPECT_NE(encoder.codecs().find(",mp4a.40.2"), std::string::npos);
  EXPECT_EQ(boxType(encoder.initSegment()), "ftyp");

  TempDir dir;
  std::ofstream file(dir.file("live.mp4"), std::ios::binary);
  file.write(reinterpret_cast<const char*>(encoder.initSegment().data()),
             static_cast<std::streamsize>(encoder.initSegment().size()));
  std::vector<bool> keys;
  std::vector<uint8_t> fragment;
  // Each fragment is written straight after the init segment already in the file, so ffprobe and
  // ffmpeg read a fragmented MP4; the last fragment is also kept so its first box can be checked.
  const LiveEncoder::FragmentSink sink = [&](const uint8_t* data, size_t size, bool key) {
    fragment.assign(data, data + size);
    EXPECT_EQ(boxType(fragment), "moof");
    keys.push_back(key);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  };
  // From the second frame: nothing comes out before the first key frame (20).
  int64_t ns = 1'000'000'000;
  size_t block = 0;
  for (int i = 1; i < 61; ++i) {
    ns += 40'000'000;
    // The key frame is requested just before frame 45. Output starts at frame 20, so this request
    // shows up as keys[25].
    if (i == 45) encoder.requestKeyFrame();
    EXPECT_TRUE(
        encoder.video(frames[i].data.data(), frames[i].data.size(), frames[i].key, ns, sink));
    // One ADPCM block goes in every third frame. Over i = 3, 6, … 60 that is exactly 20 blocks,
    // and the block-count guard stops any read past the end.
    if (i % 3 == 0 && block < blocks.size())
      encoder.audio(blocks[block].data(), blocks[block].size(), ns), ++block;
  }
  file.close();
  // One fragment a picture from frame 20 on; key frames where the encoder
  // starts and where a viewer asked for one, none between (no fixed GOP hit).
  ASSERT_EQ(keys.size(), 41u);
  EXPECT_TRUE(keys[0]);
  EXPECT_TRUE(keys[45 - 20]);
  for (size_t i = 1; i < keys.size(); ++i)
    if (i != 45 - 20) {
      EXPECT_FALSE(keys[i]) << i;
    }

  const std::string probe =
      run("ffprobe -v error -count_frames -show_entries "
          "stream=codec_name,width,height,has_b_frames,nb_read_frames,sample_rate -of flat " +
          dir.file("live.mp4"));
  EXPECT_NE(probe.find("streams.stream.0.codec_name=\"h264\""), std::string::npos) << probe;
  EXPECT_NE(probe.find("streams.stream.0.width=352"), std::string::npos) << probe;
  EXPECT_NE(probe.find("streams.stream.0.has_b_frames=0"), std::string::npos) << probe;
  EXPECT_NE(probe.find("streams.stream.0.nb_read_frames=\"41\""), std::string::npos) << probe;
  EXPECT_NE(probe.find("streams.stream.1.codec_name=\"aac\""), std::string::npos) << probe;
  // The station's audio comes in at 8 kHz, yet the test expects the AAC stream at 48 kHz.
  EXPECT_NE(probe.find("streams.stream.1.sample_rate=\"48000\""), std::string::npos) << probe;

  // The sound is the station's tone.
  const std::string pcm =
      run("ffmpeg -v error -i " + dir.file("live.mp4") + " -map 0:a -f s16le -ac 1 -ar 48000 -");
  std::vector<int16_t> samples(pcm.size() / 2);
  std::memcpy(samples.data(), pcm.data(), samples.size() * 2);
  // The decoded audio must be longer than half a second before its pitch is measured.
  ASSERT_GT(samples.size(), 48000u / 2);
  EXPECT_NEAR(stationhub::audio::support::pitchOf(samples, 48000), 440, 10);
}

// The hub behind a real HTTP front, fed on this thread's stand-in for the window thread.
class LiveHubTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so dir_ exists before log_ uses its path, and bank_
  // and settings_ exist before supervisor_. The server and the hub are optional so that they are
  // built only after station 0's settings are stored and its fake control is attached. Port 0 lets
  // the server pick a free port, which server_->port() reports later.
  LiveHubTest() : log_(dir_.file("log")), supervisor_(bank_, settings_, log_, quit_) {
    StationSettings s;
    std::snprintf(s.address, sizeof(s.address), "127.0.0.2");
    s.used = 1;
    s.channelEnable[0] = 1;
    settings_.set(0, s);
    bank_.attach(0, &station_);
    server_.emplace();
    hub_.emplace(settings_, supervisor_, bank_);
    hub_->registerRoutes(*server_);
    int error = 0;
    EXPECT_TRUE(server_->start("127.0.0.1", 0, error));
  }
  // The feeder is joined first so that no thread still calls into the hub while the server and the
  // hub stop.
  ~LiveHubTest() override {
    stopFeed();
    server_->stop();
    hub_->stop();
  }
  // 25 frames a second of station 0, channel 0, with its headers, until stopFeed().
  void startFeed() {
    // Both headers go out before any data. The 50 test frames then loop for as long as the feed
    // runs, with an audio block on every third frame and a 40 ms pause, which gives 25 frames a
    // second. The loop counter i is passed to the hub alongside each frame and block.
    feeder_ = std::thread([this] {
      const auto frames = media::testing::encodeTestFrames(kWidth, kHeight, 50, 10);
      const auto blocks = toneBlocks(4);
      hub_->onHeadStreamReady(0, 0, true, kVideoHeader, 5);
      hub_->onHeadStreamReady(0, 0, false, kAudioHeader, 9);
      for (uint32_t i = 0; !stopFeed_.load(); ++i) {
        const EncodedFrame& f = frames[i % frames.size()];
        hub_->onDataStreamReady(0, 0, true, i, f.key, f.data.data(),
                                static_cast<int>(f.data.size()));
        if (i % 3 == 0) {
          const auto& b = blocks[(i / 3) % blocks.size()];
          hub_->onDataStreamReady(0, 0, false, i, false, b.data(), static_cast<int>(b.size()));
        }
        std::this_thread::sleep_for(40ms);
      }
    });
  }
  void stopFeed() {
    stopFeed_.store(true);
    if (feeder_.joinable()) feeder_.join();
  }
  httplib::Client client() {
    httplib::Client c("127.0.0.1", server_->port());
    c.set_read_timeout(5, 0);
    return c;
  }
  // A report with one enabled channel on one station is built and passed to the hub, which fills
  // in its live figures; only station 0, channel 0 is returned.
  http::ChannelStatus figures() {
    http::StatusReport report;
    report.stations.push_back({});
    report.stations.back().channels.push_back({});
    report.stations.back().channels.back().enabled = true;
    hub_->addTo(report);
    return report.stations[0].channels[0];
  }

  TempDir dir_;
  EventLog log_;
  std::atomic<bool> quit_{false};
  StationBank bank_;
  SettingsTable settings_;
  StationSupervisor supervisor_;
  FakeStationControl station_;
  std::optional<http::HttpServer> server_;
  std::optional<LiveHub> hub_;
  std::thread feeder_;
  std::atomic<bool> stopFeed_{false};
};

// A viewer on its own thread: reads the stream until told to stop.
struct Watcher {
  std::atomic<bool> stop{false};
  std::atomic<int> status{0};
  std::mutex mutex;
  std::vector<uint8_t> bytes;
  std::thread thread;

  // stop is checked only when a chunk arrives, so end() returns after the next chunk or once the
  // 15 s read timeout runs out. The status is -1 when no response came back.
  void watch(int port, const std::string& path) {
    thread = std::thread([this, port, path] {
      httplib::Client c("127.0.0.1", port);
      c.set_read_timeout(15, 0);
      auto res = c.Get(path.c_str(), [this](const char* data, size_t size) {
        std::lock_guard lock(mutex);
        bytes.insert(bytes.end(), data, data + size);
        return !stop.load();
      });
      status.store(res ? res->status : -1);
    });
  }
  // This looks for the 4-byte box type anywhere in the bytes received so far, not only at box
  // boundaries.
  bool has(const char* box) {
    std::lock_guard lock(mutex);
    return std::search(bytes.begin(), bytes.end(), box, box + 4) != bytes.end();
  }
  std::vector<uint8_t> received() {
    std::lock_guard lock(mutex);
    return bytes;
  }
  void end() {
    stop.store(true);
    if (thread.joinable()) thread.join();
  }
};

TEST_F(LiveHubTest, TwoViewersShareOneEncoderThatStopsAfterTheLastLeaves) {
  startFeed();
  Watcher a, b;
  a.watch(server_->port(), "/live/0/0/stream.mp4");
  ASSERT_TRUE(waitFor([&] { return a.has("moof"); }, 10s));
  b.watch(server_->port(), "/live/0/0/stream.mp4");
  ASSERT_TRUE(waitFor([&] { return b.has("moof"); }, 10s));
  // Each began with the init segment; both come from the one encoder.
  EXPECT_EQ(boxType(a.received()), "ftyp");
  EXPECT_EQ(boxType(b.received()), "ftyp");
  EXPECT_EQ(hub_->viewers(0, 0), 2);
  EXPECT_TRUE(hub_->encoding(0, 0));
  EXPECT_EQ(figures().liveViewers, 2);
  EXPECT_EQ(figures().liveEncoders, 1);

  a.end();
  ASSERT_TRUE(waitFor([&] { return hub_->viewers(0, 0) == 1; }, 3s));
  EXPECT_TRUE(hub_->encoding(0, 0));
  b.end();
  ASSERT_TRUE(waitFor([&] { return hub_->viewers(0, 0) == 0; }, 3s));
  // It lingers, then stops.
  EXPECT_TRUE(hub_->encoding(0, 0));
  // The encoder is expected to stop within the hub's linger time plus 3 s of slack after the last
  // viewer leaves.
  EXPECT_TRUE(waitFor([&] { return !hub_->encoding(0, 0); }, LiveHub::kLinger + 3s));
  EXPECT_EQ(figures().liveEncoders, 0);

  // A new viewer starts it again.
  Watcher c;
  c.watch(server_->port(), "/live/0/0/stream.mp4");
  EXPECT_TRUE(waitFor([&] { return c.has("moof"); }, 10s));
  c.end();
}

TEST_F(LiveHubTest, PagesAndStreamsOfChannelsWithoutAStreamAre404) {
  auto c = client();
  struct Case {
    const char* path;
    int status;
  };
  // Only station 0, channel 0 has an address and an enabled channel. Channel 1, station 1 and the
  // out-of-range station 9 all get 404, while the shared scripts and the wall page get 200.
  for (const Case& k :
       {Case{"/live/0/0", 200}, Case{"/live/0/1", 404}, Case{"/live/1/0", 404},
        Case{"/live/0/1/stream.mp4", 404}, Case{"/live/9/0/stream.mp4", 404},
        Case{"/live/player.js", 200}, Case{"/live/talk-capture.js", 200}, Case{"/live", 200}}) {
    auto res = c.Get(k.path);
    ASSERT_TRUE(res) << k.path;
    EXPECT_EQ(res->status, k.status) << k.path;
  }
  auto page = c.Get("/live/0/0");
  EXPECT_NE(page->body.find("/live/0/0/stream.mp4"), std::string::npos);
  EXPECT_NE(page->body.find("Hold to talk"), std::string::npos);
  EXPECT_NE(page->get_header_value("Content-Security-Policy").find("script-src 'self'"),
            std::string::npos);
}

TEST_F(LiveHubTest, TalkReachesTheStationAsUplinkMp3FramesOfTheSameTone) {
  auto c = client();
  // Two seconds of a 440 Hz tone at 48 kHz, posted as the page does (100 ms a post).
  std::vector<int16_t> tone(4800);
  // n runs across the posts, so the 20 posts of 4800 samples at 48 kHz form one continuous
  // 2-second tone, 100 ms per post; each post must answer 204.
  int n = 0;
  for (int post = 0; post < 20; ++post) {
    for (int16_t& s : tone)
      s = static_cast<int16_t>(10000 * std::sin(2 * M_PI * 440 * n++ / 48000));
    auto res = c.Post("/live/0/0/talk?rate=48000", reinterpret_cast<const char*>(tone.data()),
                      tone.size() * 2, "application/octet-stream");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 204);
  }
  const auto frames = station_.mp3();
  // 2 s at 44.1 kHz is 76 frames of 1152 samples; the encoder holds back a few.
  EXPECT_GE(frames.size(), 70u);
  TempDir dir;
  {
    std::ofstream out(dir.file("talk.mp3"), std::ios::binary);
    for (size_t i = 0; i < frames.size(); ++i) {
      // The first frame is exempt from the size check; every later frame must be 417 or 418 bytes.
      if (i > 0) {
        EXPECT_TRUE(frames[i].size() == 417 || frames[i].size() == 418) << i;
      }
      out.write(reinterpret_cast<const char*>(frames[i].data()),
                static_cast<std::streamsize>(frames[i].size()));
    }
  }
  const std::string pcm =
      run("ffmpeg -v error -i " + dir.file("talk.mp3") + " -f s16le -ac 1 -ar 44100 -");
  std::vector<int16_t> samples(pcm.size() / 2);
  std::memcpy(samples.data(), pcm.data(), samples.size() * 2);
  ASSERT_GT(samples.size(), 44100u);
  EXPECT_NEAR(stationhub::audio::support::pitchOf(samples, 44100), 440, 5);

  // Another address while this one talks; a bad rate; an unused station.
  struct Case {
    int station;
    const char* from;
    int rate;
    size_t bytes;
    int status;
  };
  // The cases are: a second address while one is already talking gives 409, a rate of 100 gives
  // 400, 201 bytes (not a whole number of 16-bit samples) gives 400, and unused station 1 gives
  // 404.
  for (const Case& k :
       {Case{0, "127.0.0.9", 48000, 200, 409}, Case{0, "127.0.0.1", 100, 200, 400},
        Case{0, "127.0.0.1", 48000, 201, 400}, Case{1, "127.0.0.1", 48000, 200, 404}})
    EXPECT_EQ(hub_->talk(k.station, k.from, k.rate, reinterpret_cast<const uint8_t*>(tone.data()),
                         k.bytes),
              k.status)
        << k.station << " " << k.from << " " << k.rate;
}

}  // namespace
}  // namespace stationhub::relay::live
