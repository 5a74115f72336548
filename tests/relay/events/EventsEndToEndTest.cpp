// stationhub --events end to end on loopback: vidara-sim flags motion in
// bursts, the relay keeps a clip of each, and the tests read the clips with
// ffprobe and ffmpeg, the thumbnails with djpeg, and the index through the
// status server, as an operator's tools would.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <regex>

#include "relay/events/ClipName.h"
#include "tests/support/AviReaders.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Djpeg.h"
#include "tests/support/FreePorts.h"
#include "tests/support/StationConfig.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

namespace stationhub::relay::events {
namespace {

using namespace std::chrono_literals;
namespace mt = media::testing;
using stationhub::testing::ChildProcess;
using stationhub::testing::readFile;
using stationhub::testing::TempDir;
using stationhub::testing::waitFor;

constexpr int kHttpPort = 8550;
constexpr int64_t kFrameMs = 40;  // PAL, every frame

// A video frame of the simulator's log (vidara-sim --frame-log).
struct SentFrame {
  int channel = 0;
  bool key = false;
  bool motion = false;
  int64_t sentMs = 0;
  std::pair<int, std::string> md5;
};

std::vector<SentFrame> sentFrames(const std::string& log, int channel) {
  std::vector<SentFrame> out;
  std::ifstream lines(log);
  std::string line;
  while (std::getline(lines, line)) {
    int ch = 0, key = 0, motion = 0;
    unsigned number = 0;
    size_t size = 0;
    long long ms = 0;
    char md5[40] = {};
    if (std::sscanf(line.c_str(), "%d %u %d %zu %39s %d %lld", &ch, &number, &key, &size, md5,
                    &motion, &ms) == 7 &&
        ch == channel)
      out.push_back({ch, key != 0, motion != 0, ms, {static_cast<int>(size), md5}});
  }
  return out;
}

// The runs of flagged frames: [first, last] indexes.
std::vector<std::pair<size_t, size_t>> motionRuns(const std::vector<SentFrame>& frames) {
  std::vector<std::pair<size_t, size_t>> runs;
  for (size_t i = 0; i < frames.size(); ++i) {
    if (!frames[i].motion) continue;
    if (runs.empty() || runs.back().second + 1 != i)
      runs.emplace_back(i, i);
    else
      runs.back().second = i;
  }
  return runs;
}

// One number of a JSON text by its key, the n-th time it occurs.
std::vector<std::string> jsonValues(const std::string& json, const std::string& key) {
  std::vector<std::string> out;
  const std::regex pattern("\"" + key + "\":(\"[^\"]*\"|[-0-9]+|null)");
  for (auto it = std::sregex_iterator(json.begin(), json.end(), pattern);
       it != std::sregex_iterator(); ++it) {
    std::string v = (*it)[1].str();
    if (!v.empty() && v.front() == '"') v = v.substr(1, v.size() - 2);
    out.push_back(v);
  }
  return out;
}

class EventsEndToEndTest : public ::testing::Test {
 protected:
  void setUpBlock(int block) {
    prefix_ = "127.1." + std::to_string(block) + ".";
    relayIp_ = prefix_ + "1";
    // Station 0: PAL, 25 frames a second, a key frame every 8, channel 0 with its sound.
    stationhub::testing::writeStationConfig(dir_.file("Stationhub.cfg"),
                                            {{prefix_ + "2", "1 0 3 0 1 1 0 0 0"}});
  }
  void startSim(const std::vector<std::string>& bursts) {
    std::vector<std::string> args{STATIONHUB_VIDARA_SIM,  "--bind", prefix_ + "2",
                                  "--header-period",      "0.5",    "--frame-log",
                                  dir_.file("frames.log")};
    for (const std::string& b : bursts) {
      args.push_back("--motion-burst");
      args.push_back(b);
    }
    sim_ = std::make_unique<ChildProcess>(args, std::filesystem::path(dir_.file("sim.out")));
    ASSERT_TRUE(sim_->started());
  }
  void startRelay() {
    const int localBase = stationhub::testing::freePorts("0.0.0.0", 8);
    ASSERT_GT(localBase, 0);
    relay_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{STATIONHUB_PROGRAM, "--headless", "--config",
                                 dir_.file("Stationhub.cfg"), "--log", dir_.file("Stationhub.log"),
                                 "--bind", relayIp_, "--local-port", std::to_string(localBase),
                                 "--http", relayIp_ + ":" + std::to_string(kHttpPort), "--events",
                                 events(), "--event-quiet", "1", "--event-preroll", "1"},
        std::filesystem::path(dir_.file("stationhub.out")));
    ASSERT_TRUE(relay_->started());
    http_ = std::make_unique<httplib::Client>(relayIp_, kHttpPort);
    http_->set_connection_timeout(2, 0);
    http_->set_read_timeout(10, 0);
    ASSERT_TRUE(waitFor([&] { return static_cast<bool>(http_->Get("/metrics")); }, 15s))
        << output();
  }
  std::string events() const { return dir_.file("events"); }
  std::string get(const std::string& path, int* status = nullptr) {
    auto res = http_->Get(path.c_str());
    if (status) *status = res ? res->status : 0;
    return res ? res->body : std::string();
  }
  std::string output() const {
    return "\n--- stationhub:\n" + readFile(dir_.file("stationhub.out")) + "\n--- log:\n" +
           readFile(dir_.file("Stationhub.log")) + "\n--- sim:\n" + readFile(dir_.file("sim.out"));
  }

  TempDir dir_;
  std::string prefix_;
  std::string relayIp_;
  std::unique_ptr<ChildProcess> sim_;
  std::unique_ptr<ChildProcess> relay_;
  std::unique_ptr<httplib::Client> http_;
};

TEST_F(EventsEndToEndTest, ThreeBurstsGiveThreeClipsWithTheirFramesAndPictures) {
  setUpBlock(230);
  startSim({"0:3:1", "0:6:1.5", "0:10:1"});
  startRelay();
  // Three events, all ended: the last burst ends 11 s after the link, its quiet time 1 s later.
  std::string json;
  ASSERT_TRUE(waitFor(
      [&] {
        json = get("/events.json");
        const auto states = jsonValues(json, "state");
        return states.size() == 3 &&
               std::count(states.begin(), states.end(), std::string("complete")) == 3;
      },
      60s))
      << json << output();
  sim_->stop();

  const std::vector<SentFrame> sent = sentFrames(dir_.file("frames.log"), 0);
  const auto runs = motionRuns(sent);
  ASSERT_EQ(runs.size(), 3u);
  // Oldest first.
  auto ids = jsonValues(json, "id");
  auto starts = jsonValues(json, "start_ms");
  auto ends = jsonValues(json, "end_ms");
  auto files = jsonValues(json, "file");
  std::reverse(ids.begin(), ids.end());
  std::reverse(starts.begin(), starts.end());
  std::reverse(ends.begin(), ends.end());
  std::reverse(files.begin(), files.end());
  for (size_t e = 0; e < 3; ++e) {
    SCOPED_TRACE("event " + std::to_string(e));
    const auto [firstFlag, lastFlag] = runs[e];
    EXPECT_NEAR(std::stoll(starts[e]), sent[firstFlag].sentMs, kFrameMs);
    EXPECT_NEAR(std::stoll(ends[e]), sent[lastFlag].sentMs, kFrameMs);
    EXPECT_EQ(files[e], clipFileName({0, 0, std::stoll(starts[e])}));

    // The clip's video is a run of the frames sent, each once and byte-equal:
    // from a key frame at least the pre-roll before the motion past its end.
    const std::string clip = events() + "/" + files[e];
    const auto packets = mt::packetsByStream(clip);
    ASSERT_EQ(packets.count(0), 1u);
    const mt::PacketList& video = packets.at(0);
    ASSERT_FALSE(video.empty());
    size_t first = 0;
    while (first < sent.size() && !(sent[first].key && sent[first].md5 == video.front() &&
                                    sent[first].sentMs <= sent[firstFlag].sentMs))
      ++first;
    for (size_t i = first; i < sent.size() && i < firstFlag; ++i)
      if (sent[i].key && sent[i].md5 == video.front())
        first = i;  // the last such before the motion
    ASSERT_LT(first, sent.size());
    ASSERT_LE(first + video.size(), sent.size());
    mt::PacketList expected;
    for (size_t i = first; i < first + video.size(); ++i) expected.push_back(sent[i].md5);
    EXPECT_EQ(video, expected);
    EXPECT_LE(sent[first].sentMs, sent[firstFlag].sentMs - 1000) << "the pre-roll";
    EXPECT_GT(sent[first].sentMs, sent[firstFlag].sentMs - 1000 - 8 * kFrameMs - kFrameMs)
        << "from the newest such key frame";
    EXPECT_GE(first + video.size() - 1, lastFlag) << "to the end of the motion and past it";
    ASSERT_EQ(packets.count(1), 1u) << "the channel's sound";
    EXPECT_EQ(mt::decodeAll(clip).status, 0);

    // The thumbnail is the first flagged frame's picture: nearer to it, as
    // the clip decodes, than to the frames beside it.
    int status = 0;
    const std::string jpeg = get("/events/" + ids[e] + ".jpg", &status);
    ASSERT_EQ(status, 200);
    std::ofstream(dir_.file("thumb.jpg"), std::ios::binary) << jpeg;
    const auto picture = stationhub::testing::decodeWithDjpeg(dir_.file("thumb.jpg"));
    ASSERT_FALSE(picture.rgb.empty());
    const size_t k = firstFlag - first;
    const mt::CommandResult raw =
        mt::run("ffmpeg -nostdin -v error -i " + mt::quoted(clip) +
                " -map 0:v -vf \"select='between(n," + std::to_string(k - 1) + "," +
                std::to_string(k + 1) + ")'\" -fps_mode passthrough -f rawvideo -pix_fmt rgb24 -");
    const size_t pictureBytes = picture.rgb.size();
    ASSERT_EQ(raw.output.size(), 3 * pictureBytes);
    double difference[3] = {};
    for (int n = 0; n < 3; ++n)
      for (size_t i = 0; i < pictureBytes; ++i)
        difference[n] +=
            std::abs(static_cast<int>(static_cast<uint8_t>(raw.output[n * pictureBytes + i])) -
                     static_cast<int>(picture.rgb[i]));
    EXPECT_LT(difference[1], difference[0]);
    EXPECT_LT(difference[1], difference[2]);

    // The clip as served is the file.
    EXPECT_EQ(get("/events/" + ids[e] + ".avi", &status), readFile(clip));
    EXPECT_EQ(status, 200);
  }

  // Paged for scripts, filtered on the page, counted in the metrics.
  const std::string page1 = get("/events.json?per_page=2");
  const std::string page2 = get("/events.json?per_page=2&page=2");
  EXPECT_EQ(jsonValues(page1, "total"), std::vector<std::string>{"3"});
  EXPECT_EQ(jsonValues(page1, "pages"), std::vector<std::string>{"2"});
  EXPECT_EQ(jsonValues(page1, "id"), (std::vector<std::string>{ids[2], ids[1]}));
  EXPECT_EQ(jsonValues(page2, "id"), std::vector<std::string>{ids[0]});
  const std::string today = localDay(std::stoll(starts[0]));
  const std::string html = get("/events?station=0&channel=0&day=" + today);
  for (const std::string& id : ids)
    EXPECT_NE(html.find("/events/" + id + ".jpg"), std::string::npos) << id;
  std::ofstream(dir_.file("events.html")) << html;
  EXPECT_EQ(mt::run(std::string("python3 ") + STATIONHUB_CHECK_PAGE + " " +
                    dir_.file("events.html") + " 'Motion events' 'Station 0'")
                .status,
            0);
  EXPECT_NE(get("/events?channel=1").find("No events."), std::string::npos);
  int status = 0;
  for (const char* bad : {"/events?station=9", "/events.json?day=2026-13-01",
                          "/events.json?per_page=0", "/events?channel=x"}) {
    get(bad, &status);
    EXPECT_EQ(status, 400) << bad;
  }
  get("/events/999999.avi", &status);
  EXPECT_EQ(status, 404);
  // vidara-view plays a clip as it plays any recording.
  const std::string png = dir_.file("play.png");
  ChildProcess view({STATIONHUB_VIDARA_VIEW, "--play", events() + "/" + files[1], "--duration", "2",
                     "--snapshot", png, "--after", "1", "--audio-out", "null"},
                    std::filesystem::path(dir_.file("view.out")));
  ASSERT_TRUE(view.waitExit(30s)) << readFile(dir_.file("view.out"));
  EXPECT_EQ(view.exitCode(), 0) << readFile(dir_.file("view.out"));
  EXPECT_EQ(readFile(png).substr(1, 3), "PNG");
  const std::string metrics = get("/metrics");
  EXPECT_NE(metrics.find("stationhub_events{station=\"0\",channel=\"0\"} 3\n"), std::string::npos)
      << metrics;
  EXPECT_NE(metrics.find("stationhub_events{station=\"0\",channel=\"1\"} 0\n"), std::string::npos);
}

// SIGKILL in the middle of an event: after a restart the index lists the
// clip as cut short, and it reads to about its last second.
TEST_F(EventsEndToEndTest, AClipCutShortByAKillIsListedSoAndPlays) {
  setUpBlock(231);
  startSim({"0:2:60"});
  startRelay();
  std::string json;
  ASSERT_TRUE(waitFor(
      [&] {
        json = get("/events.json");
        const auto bytes = jsonValues(json, "bytes");
        return bytes.size() == 1 && std::stoll(bytes[0]) > 0;
      },
      30s))
      << json << output();
  // Some seconds into the event, with the header on disk up to date.
  std::this_thread::sleep_for(4s);
  const int64_t killedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  relay_->signal(SIGKILL);
  ASSERT_TRUE(relay_->waitExit(10s));
  relay_.reset();
  sim_->stop();

  startRelay();
  ASSERT_TRUE(waitFor(
      [&] {
        json = get("/events.json");
        return jsonValues(json, "state") == std::vector<std::string>{"cut short"};
      },
      15s))
      << json << output();
  const std::string clip = events() + "/" + jsonValues(json, "file")[0];
  const mt::Probe probe = mt::probe(clip, "-count_packets");
  const double frames = std::atof(mt::streamField(probe, 0, "nb_read_packets").c_str());
  // From a key frame about a second before the motion to the kill, less the last second.
  const double expected =
      static_cast<double>(killedMs - (std::stoll(jsonValues(json, "start_ms")[0]) - 1000)) /
      kFrameMs;
  EXPECT_GE(frames, expected - 25 - 8) << "to about its last second";
  EXPECT_LE(frames, expected + 8);
  EXPECT_EQ(mt::decodeAll(clip).status, 0);
  EXPECT_EQ(relay_->stop(), 0);
}

}  // namespace
}  // namespace stationhub::relay::events
