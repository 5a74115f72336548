// Nothing lost across an outage, on loopback with the real programs:
// vidara-sim plays the station, stationhub --headless relays it, reelkeep
// records channel 1 into an AVI file and glimmet plays it into a sound file.
// Then the relay restarts and the station is gone for 90 s. Both clients
// log in again by themselves (after 10 s without a packet, then at growing
// intervals) and the stream comes back when the station does. The recording
// stays one file with one video and one audio stream, every frame received
// before and after the outage decodes, and picture and sound still last as
// long as each other: the outage is kept in both as dropped frames and silence.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/AudioTestSupport.h"
#include "tests/support/AviReaders.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FreePorts.h"
#include "tests/support/StationConfig.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using stationhub::testing::ChildProcess;
using stationhub::testing::countOf;
using stationhub::testing::readFile;
namespace mt = stationhub::media::testing;
namespace sound = stationhub::audio::support;

constexpr const char* kRelayAddress = "127.5.9.1";
constexpr const char* kStationAddress = "127.5.9.2";
constexpr double kChannelOneTone = 554.37;
constexpr auto kOutage = 90s;
// The simulator's group of pictures: a client that misses the first frame
// after the return waits for the next key frame.
constexpr size_t kGroup = 32;

fs::path programFolder() {
  return fs::read_symlink("/proc/self/exe").parent_path();
}

// Where `recorded[from...]` starts in `sent` and how far it runs on frame by
// frame: {start in sent, frames matched}; {-1, 0} when its first frame was
// never sent.
std::pair<long, size_t> runIn(const mt::PacketList& sent, const mt::PacketList& recorded,
                              size_t from) {
  if (from >= recorded.size()) return {-1, 0};
  for (size_t s = 0; s < sent.size(); ++s) {
    if (sent[s] != recorded[from]) continue;
    size_t n = 1;
    while (from + n < recorded.size() && s + n < sent.size() && sent[s + n] == recorded[from + n])
      ++n;
    return {static_cast<long>(s), n};
  }
  return {-1, 0};
}

// Video frames with data in the recording so far (it may be cut off: the
// recorder brings the file up to date once a second).
size_t framesRecorded(const fs::path& file) {
  if (!fs::exists(file)) return 0;
  size_t n = 0;
  for (const auto& chunk : mt::chunksOf(mt::parseAvi(file, true), 0)) n += chunk.size > 0 ? 1 : 0;
  return n;
}

uintmax_t sizeOf(const fs::path& file) {
  std::error_code error;
  const uintmax_t size = fs::file_size(file, error);
  return error ? 0 : size;
}

std::vector<int16_t> recordedSound(const fs::path& file, const fs::path& raw) {
  mt::run("ffmpeg -nostdin -v error -y -i " + mt::quoted(file) + " -map 0:a -f s16le -ac 1 " +
          mt::quoted(raw));
  std::vector<int16_t> samples(sizeOf(raw) / 2);
  if (FILE* in = std::fopen(raw.c_str(), "rb")) {
    samples.resize(std::fread(samples.data(), 2, samples.size(), in));
    std::fclose(in);
  }
  return samples;
}

TEST(RestartEndToEnd, ARelayRestartAndAStationGoneForNinetySecondsLoseNoTimeAndNoFrame) {
  const fs::path bin = programFolder();
  for (const char* program : {"vidara-sim", "stationhub", "reelkeep", "glimmet"})
    ASSERT_TRUE(fs::exists(bin / program)) << program;
  const stationhub::testing::TempDir temp("restart-e2e");
  ASSERT_TRUE(temp.valid());
  const fs::path& dir = temp.path();
  // Station 0: used, PAL at 25 frames a second, only channel 1 (with its sound).
  stationhub::testing::writeStationConfig(dir / "Stationhub.cfg",
                                          {{kStationAddress, "1 2 3 0 1 0 1 0 0"}});
  const int relayPort = stationhub::testing::freePorts(kRelayAddress, 1);
  const int uplinkBase = stationhub::testing::freePorts(kRelayAddress, 16);
  const int localBase = stationhub::testing::freePorts(kRelayAddress, 8);
  ASSERT_GT(relayPort, 0);
  ASSERT_GT(uplinkBase, 0);
  ASSERT_GT(localBase, 0);
  setenv("QT_QPA_PLATFORM", "offscreen", 1);

  auto startSim = [&](const std::string& run) {
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{(bin / "vidara-sim").string(), "--bind", kStationAddress,
                                 "--frame-log", (dir / ("frames-" + run + ".log")).string()},
        dir / ("sim-" + run + ".out"));
  };
  auto startRelay = [&](const std::string& run) {
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{(bin / "stationhub").string(), "--headless", "--config",
                                 (dir / "Stationhub.cfg").string(), "--log",
                                 (dir / ("Stationhub-" + run + ".log")).string(), "--bind",
                                 kRelayAddress, "--relay-port", std::to_string(relayPort),
                                 "--uplink-port", std::to_string(uplinkBase), "--local-port",
                                 std::to_string(localBase), "--module-dir", bin.string()},
        dir / ("relay-" + run + ".out"));
  };
  auto linked = [&](const std::string& run) {
    return stationhub::testing::waitFor(
        [&] {
          return readFile(dir / ("sim-" + run + ".out")).find("linked by") != std::string::npos;
        },
        30s, 100ms);
  };
  const std::vector<std::string> stream = {
      "--relay",   kRelayAddress, "--relay-port", std::to_string(relayPort),
      "--station", "0",           "--channel",    "1"};

  auto sim = startSim("1");
  auto relay = startRelay("1");
  ASSERT_TRUE(linked("1")) << readFile(dir / "sim-1.out") << readFile(dir / "relay-1.out");

  const fs::path avi = dir / "rec.avi";
  const fs::path wav = dir / "glimmet.wav";
  std::vector<std::string> args = {(bin / "reelkeep").string(), "--file", avi.string()};
  args.insert(args.end(), stream.begin(), stream.end());
  ChildProcess reelkeep(args, dir / "reelkeep.out");
  args = {(bin / "glimmet").string(), "--audio-out", "file:'" + wav.string() + "',wav"};
  args.insert(args.end(), stream.begin(), stream.end());
  ChildProcess glimmet(args, dir / "glimmet.out");
  ASSERT_TRUE(reelkeep.started());
  ASSERT_TRUE(glimmet.started());

  // Four seconds of picture in the file and two of sound played.
  ASSERT_TRUE(stationhub::testing::waitFor([&] { return framesRecorded(avi) >= 100; }, 30s, 200ms))
      << readFile(dir / "reelkeep.out");
  ASSERT_TRUE(stationhub::testing::waitFor([&] { return sizeOf(wav) >= 2 * 16000; }, 30s, 200ms))
      << readFile(dir / "glimmet.out");

  // The outage: the station stops, the relay restarts at once.
  const auto outage = std::chrono::steady_clock::now();
  EXPECT_EQ(sim->stop(), 0);
  EXPECT_EQ(relay->stop(), 0);
  relay = startRelay("2");
  const uintmax_t wavBefore = sizeOf(wav);
  // Both clients find the new relay by logging in again on their own, after
  // 10 s without a packet.
  EXPECT_TRUE(stationhub::testing::waitFor(
      [&] { return countOf(readFile(dir / "Stationhub-2.log"), "LOGIN :") >= 2; }, 30s, 200ms))
      << readFile(dir / "Stationhub-2.log");
  // The station stays away for the whole outage; the clients go on.
  std::this_thread::sleep_until(outage + kOutage);
  EXPECT_TRUE(reelkeep.running()) << readFile(dir / "reelkeep.out");
  EXPECT_TRUE(glimmet.running()) << readFile(dir / "glimmet.out");
  // Logins again at growing intervals (10, 20, 40 s, ...), not every 10 s:
  // at most four of each client in the outage.
  const size_t logins = countOf(readFile(dir / "Stationhub-2.log"), "LOGIN :");
  EXPECT_GE(logins, 4u);
  EXPECT_LE(logins, 8u);
  const size_t framesBefore = framesRecorded(avi);

  sim = startSim("2");
  ASSERT_TRUE(linked("2")) << readFile(dir / "sim-2.out") << readFile(dir / "relay-2.out");
  // Picture and sound come back in both clients: four more seconds recorded, two played.
  // (The clients' next login may be a minute away; the stream reaches them
  // at once since the relay knows them.)
  EXPECT_TRUE(stationhub::testing::waitFor(
      [&] { return framesRecorded(avi) >= framesBefore + 100; }, 60s, 200ms))
      << readFile(dir / "reelkeep.out");
  EXPECT_TRUE(stationhub::testing::waitFor([&] { return sizeOf(wav) >= wavBefore + 2 * 16000; },
                                           30s, 200ms))
      << readFile(dir / "glimmet.out");

  // The station ends the stream, and the recorder gets the frames it has on
  // their way (the relay's and its own playout queue: the picture runs a
  // little behind the sound on the road) before it stops.
  EXPECT_EQ(sim->stop(), 0);
  const size_t sentAfter = mt::simulatorFrames(dir / "frames-2.log", 1).size();
  EXPECT_TRUE(stationhub::testing::waitFor(
      [&] { return framesRecorded(avi) + kGroup >= framesBefore + sentAfter; }, 15s, 200ms))
      << framesRecorded(avi) - framesBefore << " of " << sentAfter << " frames recorded";
  // Then until no more come (the file is brought up to date once a second).
  size_t settled = ~size_t{0};
  EXPECT_TRUE(stationhub::testing::waitFor(
      [&] {
        const size_t now = framesRecorded(avi);
        const bool same = now == settled;
        settled = now;
        return same;
      },
      20s, 2s));
  reelkeep.signal(SIGTERM);
  glimmet.signal(SIGTERM);
  EXPECT_EQ(reelkeep.waitExit(20s), 0) << readFile(dir / "reelkeep.out");
  EXPECT_EQ(glimmet.waitExit(20s), 0) << readFile(dir / "glimmet.out");
  relay->stop();

  // One video and one audio stream, every frame decoding.
  const mt::Probe p = mt::probe(avi);
  EXPECT_EQ(mt::parseAvi(avi).streams.size(), 2u);
  EXPECT_EQ(mt::streamField(p, 0, "codec_type"), "video");
  EXPECT_EQ(mt::streamField(p, 1, "codec_type"), "audio");
  EXPECT_EQ(mt::streamField(p, 2, "codec_type"), "(none)");
  const auto decoded = mt::decodeAll(avi);
  EXPECT_EQ(decoded.status, 0) << decoded.output;
  const size_t withData = framesRecorded(avi);
  EXPECT_EQ(mt::streamField(p, 0, "nb_read_frames"), std::to_string(withData))
      << "every frame received decodes";

  // The frames are the station's before the outage, an unbroken run up to
  // about its end, and after it an unbroken run from about the new start.
  const auto packets = mt::packetsByStream(avi);
  ASSERT_EQ(packets.count(0), 1u);
  mt::PacketList recorded;
  for (const auto& packet : packets.at(0))
    if (packet.first > 0) recorded.push_back(packet);
  ASSERT_EQ(recorded.size(), withData);
  const auto sent1 = mt::simulatorFrames(dir / "frames-1.log", 1);
  const auto sent2 = mt::simulatorFrames(dir / "frames-2.log", 1);
  const auto [start1, run1] = runIn(sent1, recorded, 0);
  const auto [start2, run2] = runIn(sent2, recorded, run1);
  ASSERT_GE(start1, 0);
  ASSERT_GE(start2, 0) << "the frames after the outage are not the new station's";
  EXPECT_EQ(run1 + run2, recorded.size()) << "a frame is missing or out of order";
  EXPECT_GE(run1, 100u);
  EXPECT_GE(run2, 100u);
  // Only the frames on their way when the station stopped and the relay
  // restarted may be lost; after the outage every frame the station sent.
  EXPECT_LE(sent1.size() - (static_cast<size_t>(start1) + run1), 10u) << "lost before the outage";
  EXPECT_LE(static_cast<size_t>(start2), kGroup) << "lost at the station's return";
  EXPECT_EQ(static_cast<size_t>(start2) + run2, sent2.size()) << "lost after the outage";

  // The outage is in both tracks, as long in the one as in the other: dropped
  // frames in the picture (with any frames lost at the return), silence in
  // the sound (within what the picture's
  // lag behind the sound on the road changed over it, and a block of sound).
  // Over the whole file picture and sound last as long as each other within
  // that lag; without the outage kept, the picture would be 90 s short.
  const double video = mt::streamSeconds(p, 0), audio = mt::streamSeconds(p, 1);
  size_t dropped = 0, run = 0;
  for (const auto& chunk : mt::chunksOf(mt::parseAvi(avi), 0)) {
    run = chunk.size == 0 ? run + 1 : 0;
    dropped = std::max(dropped, run);
  }
  const double outageSeconds = std::chrono::duration<double>(kOutage).count();
  const auto samples = recordedSound(avi, dir / "sound.raw");
  const double silence = static_cast<double>(sound::longestQuietRun(samples)) / 8000;
  EXPECT_GE(dropped / 25.0, outageSeconds);
  EXPECT_NEAR(dropped / 25.0, silence + static_cast<double>(start2) / 25.0, 0.3);
  // The sound leads the picture by the picture's playout lag from the file's
  // start (sound before the first key frame is recorded), which varies with load.
  EXPECT_NEAR(video, audio, 1.5);
  EXPECT_GE(video, outageSeconds + (run1 + run2) / 25.0 - 1.0);

  // The sound in both clients: the channel's tone before and after the
  // outage.
  ASSERT_GE(samples.size(), 8000u * 90);
  const std::vector<int16_t> first(samples.begin(), samples.begin() + 16000);
  const std::vector<int16_t> last(samples.end() - 16000, samples.end());
  EXPECT_NEAR(sound::pitchOf(first, 8000), kChannelOneTone, 2.0);
  EXPECT_NEAR(sound::pitchOf(last, 8000), kChannelOneTone, 2.0);
  const sound::WavFile played = sound::readWav(wav);
  ASSERT_TRUE(played.ok) << readFile(dir / "glimmet.out");
  ASSERT_GE(played.samples.size(), 8000u * 4);
  EXPECT_EQ(played.rate, 8000);
  const std::vector<int16_t> playedFirst(played.samples.begin(), played.samples.begin() + 16000);
  const std::vector<int16_t> playedLast(played.samples.end() - 16000, played.samples.end());
  EXPECT_NEAR(sound::pitchOf(playedFirst, 8000), kChannelOneTone, 2.0);
  EXPECT_NEAR(sound::pitchOf(playedLast, 8000), kChannelOneTone, 2.0);
}

}  // namespace
