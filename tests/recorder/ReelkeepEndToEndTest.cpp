// The whole road on loopback: vidara-sim plays a video server (logging every
// video frame it sends), stationhub --headless relays its stream, and the
// reelkeep program records channel 1. ffprobe and ffmpeg read the files back:
// the frames must be the simulator's, byte for byte and in order, and the
// sound its tone for that channel.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/AudioTestSupport.h"
#include "tests/support/AviReaders.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FileSizeLimit.h"
#include "tests/support/FreePorts.h"
#include "tests/support/StationConfig.h"
#include "tests/support/Wait.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using stationhub::testing::ChildProcess;
namespace mt = stationhub::media::testing;

// A program with its arguments, its output written to a file.
std::unique_ptr<ChildProcess> startProgram(const std::string& program,
                                           const std::vector<std::string>& args,
                                           const std::string& outputPath) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  return std::make_unique<ChildProcess>(argv, fs::path(outputPath));
}

constexpr double kChannelOneTone = 554.37;

fs::path programFolder() {
  return fs::read_symlink("/proc/self/exe").parent_path();
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

using stationhub::testing::freePorts;

// One line of the simulator's frame log.
struct SentFrame {
  int channel = 0;
  bool key = false;
  std::pair<int, std::string> packet;  // size and MD5, as ffmpeg's framemd5 gives them
};

std::vector<SentFrame> sentFrames(const fs::path& log, int channel) {
  std::vector<SentFrame> out;
  std::istringstream lines(readFile(log));
  std::string line;
  while (std::getline(lines, line)) {
    SentFrame f;
    unsigned number = 0;
    int key = 0;
    size_t size = 0;
    char md5[40] = {};
    if (std::sscanf(line.c_str(), "%d %u %d %zu %39s", &f.channel, &number, &key, &size, md5) != 5)
      continue;
    if (f.channel != channel) continue;
    f.key = key != 0;
    f.packet = {static_cast<int>(size), md5};
    out.push_back(f);
  }
  return out;
}

// Where `recorded` starts in `sent` as one unbroken run (every frame once, in
// order); -1 when it is no such run.
long runStart(const std::vector<SentFrame>& sent, const mt::PacketList& recorded) {
  if (recorded.empty()) return -1;
  for (size_t s = 0; s + recorded.size() <= sent.size(); ++s) {
    if (sent[s].packet != recorded[0]) continue;
    bool all = true;
    for (size_t i = 1; i < recorded.size() && all; ++i) all = sent[s + i].packet == recorded[i];
    if (all) return static_cast<long>(s);
  }
  return -1;
}

// The video packets' key flags as ffprobe reads them from the index.
std::vector<bool> keyFlags(const fs::path& file) {
  const auto r = mt::run(
      "ffprobe -v error -select_streams v -show_entries packet=flags -of "
      "csv=p=0 " +
      mt::quoted(file));
  std::vector<bool> out;
  std::istringstream lines(r.output);
  std::string line;
  while (std::getline(lines, line))
    if (!line.empty()) out.push_back(line[0] == 'K');
  return out;
}

// The recording's sound, decoded by ffmpeg to 16-bit samples at 8000 a second.
std::vector<int16_t> decodedSound(const fs::path& file, const fs::path& raw) {
  mt::run("ffmpeg -nostdin -v error -y -i " + mt::quoted(file) + " -map 0:a -f s16le -ac 1 " +
          mt::quoted(raw));
  std::ifstream in(raw, std::ios::binary);
  std::vector<int16_t> samples;
  uint8_t b[2];
  while (in.read(reinterpret_cast<char*>(b), 2))
    samples.push_back(static_cast<int16_t>(b[0] | (b[1] << 8)));
  return samples;
}

// vidara-sim with station 0 at its address (PAL at 25 frames a second, only
// channel 1 enabled), on addresses of each test's own (127.5.7.x), so that
// tests run side by side do not meet and stationhub relaying it, both on loopback.
class ReelkeepEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // A number from the test's name, the same in every process that runs it.
    unsigned hash = 0;
    for (char c : test) hash = hash * 31 + static_cast<unsigned char>(c);
    const int pair = static_cast<int>(hash % 100) * 2;
    relayAddress_ = "127.5.7." + std::to_string(pair + 1);
    stationAddress_ = "127.5.7." + std::to_string(pair + 2);
    bin_ = programFolder();
    for (const char* program : {"vidara-sim", "stationhub", "reelkeep", "libreelkeep.so"})
      ASSERT_TRUE(fs::exists(bin_ / program)) << program;
    dir_ = fs::temp_directory_path() /
           ("reelkeep_e2e_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    stationhub::testing::writeStationConfig(dir_ / "Stationhub.cfg",
                                            {{stationAddress_, "1 2 3 0 1 0 1 0 0"}});
    relayPort_ = freePorts(relayAddress_.c_str(), 1);
    const int uplinkBase = freePorts(relayAddress_.c_str(), 16);
    const int localBase = freePorts(relayAddress_.c_str(), 8);
    ASSERT_GT(relayPort_, 0);
    ASSERT_GT(uplinkBase, 0);
    ASSERT_GT(localBase, 0);
    sim_ = startProgram((bin_ / "vidara-sim").string(),
                        std::vector<std::string>{"--bind", stationAddress_, "--duration", "90",
                                                 "--frame-log", (dir_ / "frames.log").string()},
                        (dir_ / "sim.out").string());
    relay_ = startProgram(
        (bin_ / "stationhub").string(),
        std::vector<std::string>{"--headless", "--config", (dir_ / "Stationhub.cfg").string(),
                                 "--log", (dir_ / "Stationhub.log").string(), "--bind",
                                 relayAddress_, "--relay-port", std::to_string(relayPort_),
                                 "--uplink-port", std::to_string(uplinkBase), "--local-port",
                                 std::to_string(localBase), "--module-dir", bin_.string()},
        (dir_ / "relay.out").string());
    ASSERT_TRUE(stationhub::testing::waitFor(
        [&] { return readFile(dir_ / "sim.out").find("linked by") != std::string::npos; }, 20s,
        100ms))
        << readFile(dir_ / "sim.out") << readFile(dir_ / "relay.out");
  }
  void TearDown() override {
    relay_.reset();
    sim_.reset();
    if (!HasFailure()) fs::remove_all(dir_);
  }

  std::unique_ptr<ChildProcess> reelkeep(std::vector<std::string> extra) {
    std::vector<std::string> args = {
        "--relay",   relayAddress_, "--relay-port", std::to_string(relayPort_),
        "--station", "0",           "--channel",    "1"};
    args.insert(args.end(), extra.begin(), extra.end());
    return startProgram((bin_ / "reelkeep").string(), args, (dir_ / "reelkeep.out").string());
  }

  std::string relayAddress_, stationAddress_;
  fs::path bin_, dir_;
  int relayPort_ = 0;
  std::unique_ptr<ChildProcess> sim_, relay_;
};

TEST_F(ReelkeepEndToEnd, RecordsEightSecondsAsTheSimulatorSentThem) {
  const fs::path file = dir_ / "rec.avi";
  auto rec = reelkeep({"--file", file.string(), "--duration", "8"});
  ASSERT_TRUE(rec->waitExit(30s));
  EXPECT_EQ(rec->exitCode(), 0) << readFile(dir_ / "reelkeep.out");

  const mt::Probe p = mt::probe(file);
  // Recording does not wait for a key frame: the file may start with a frame
  // that depends on an earlier one, which is all a reader may say about it.
  if (p.count("errors")) {
    std::string other = p.at("errors");
    const std::string allowed = "first frame is no keyframe";
    for (size_t at; (at = other.find(allowed)) != std::string::npos;)
      other.erase(at, allowed.size());
    EXPECT_EQ(other.find("error"), std::string::npos) << p.at("errors");
  }
  EXPECT_EQ(mt::streamField(p, 0, "codec_name"), "mpeg4");
  EXPECT_EQ(mt::streamField(p, 0, "codec_tag_string"), "divx");
  // One channel enabled in PAL: the full 704 x 576.
  EXPECT_EQ(mt::streamField(p, 0, "width"), "704");
  EXPECT_EQ(mt::streamField(p, 0, "height"), "576");
  EXPECT_NEAR(mt::fraction(mt::streamField(p, 0, "r_frame_rate")), 25.0, 0.001);
  EXPECT_EQ(mt::streamField(p, 1, "codec_name"), "adpcm_ima_wav");
  EXPECT_EQ(mt::streamField(p, 1, "sample_rate"), "8000");
  EXPECT_EQ(mt::streamField(p, 1, "channels"), "1");
  const auto decoded = mt::decodeAll(file);
  EXPECT_EQ(decoded.status, 0) << decoded.output;

  // The frames are the simulator's channel 1 frames, an unbroken run, with
  // their key flags indexed.
  const auto sent = sentFrames(dir_ / "frames.log", 1);
  const auto packets = mt::packetsByStream(file);
  ASSERT_EQ(packets.count(0), 1u);
  const mt::PacketList& video = packets.at(0);
  EXPECT_GE(video.size(), 150u);  // 8 s at 25 a second, less the start
  const long start = runStart(sent, video);
  ASSERT_GE(start, 0) << "the recorded frames are not an unbroken run of the sent ones";
  const auto flags = keyFlags(file);
  ASSERT_EQ(flags.size(), video.size());
  size_t keys = 0;
  for (size_t i = 0; i < video.size(); ++i) {
    EXPECT_EQ(flags[i], sent[static_cast<size_t>(start) + i].key) << i;
    keys += flags[i] ? 1 : 0;
  }
  EXPECT_GE(keys, 4u);  // a key frame every 32

  // The sound: the tone of channel 1, every block there, no gap.
  ASSERT_EQ(packets.count(1), 1u);
  const auto sound = decodedSound(file, dir_ / "sound.raw");
  EXPECT_GE(sound.size(), 6u * 8000u);
  EXPECT_NEAR(stationhub::audio::support::pitchOf(sound, 8000), kChannelOneTone, 2.0);
  EXPECT_LT(stationhub::audio::support::longestQuietRun(sound), 10u);
}

TEST_F(ReelkeepEndToEnd, SegmentsStartWithKeyFramesAndTogetherHoldEveryFrameOnce) {
  auto rec = reelkeep(
      {"--file", (dir_ / "seg-%H%M%S.avi").string(), "--duration", "10", "--segment", "3"});
  ASSERT_TRUE(rec->waitExit(30s));
  const std::string out = readFile(dir_ / "reelkeep.out");
  EXPECT_EQ(rec->exitCode(), 0) << out;
  // The files in the order the program started them.
  std::vector<fs::path> files;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    for (const std::string prefix : {"reelkeep: recording into ", "reelkeep: next file "})
      if (line.rfind(prefix, 0) == 0) files.emplace_back(line.substr(prefix.size()));
  }
  ASSERT_GE(files.size(), 2u) << out;
  EXPECT_LE(files.size(), 4u) << out;

  mt::PacketList all;
  for (const fs::path& f : files) {
    SCOPED_TRACE(f.string());
    const auto flags = keyFlags(f);
    ASSERT_FALSE(flags.empty());
    EXPECT_TRUE(flags.front());
    EXPECT_EQ(mt::parseAvi(f).streams.size(), 2u);
    const auto packets = mt::packetsByStream(f);
    ASSERT_EQ(packets.count(0), 1u);
    all.insert(all.end(), packets.at(0).begin(), packets.at(0).end());
    EXPECT_EQ(mt::decodeAll(f).status, 0);
  }
  const auto sent = sentFrames(dir_ / "frames.log", 1);
  EXPECT_GE(all.size(), 150u);
  EXPECT_GE(runStart(sent, all), 0) << "the files' frames are not every frame once, in order";
}

// A recorder killed with SIGKILL leaves a file that ffmpeg reads and decodes
// up to about its last second: its frames are an unbroken run of the sent
// ones that ends at most about a second before the last frame sent.
TEST_F(ReelkeepEndToEnd, AKilledRecorderLeavesAFileReadableToAboutItsLastSecond) {
  const fs::path file = dir_ / "killed.avi";
  auto rec = reelkeep({"--file", file.string(), "--quiet"});
  std::this_thread::sleep_for(6s);
  rec->signal(SIGKILL);
  const auto sentAtKill = sentFrames(dir_ / "frames.log", 1);
  ASSERT_TRUE(rec->waitExit(5s));
  EXPECT_EQ(rec->exitCode(), 128 + SIGKILL);

  const auto decoded = mt::decodeAll(file);
  EXPECT_EQ(decoded.status, 0) << decoded.output;
  const auto packets = mt::packetsByStream(file);
  ASSERT_EQ(packets.count(0), 1u);
  const mt::PacketList& video = packets.at(0);
  const long start = runStart(sentAtKill, video);
  ASSERT_GE(start, 0);
  const size_t lastRecorded = static_cast<size_t>(start) + video.size();
  // A second is 25 frames; the relay's and the client's queues hold a few more.
  EXPECT_LE(sentAtKill.size() - lastRecorded, 40u)
      << video.size() << " frames recorded of " << sentAtKill.size() << " sent";
  EXPECT_GE(video.size(), 75u);
  EXPECT_EQ(packets.count(1), 1u);
}

// A full disk under the recorder (a file-size limit on the program: its
// writes past it fail with EFBIG): the first failed write is told at once in
// one line naming the file and the reason, the progress counts what was
// written and what was not, and the exit code says the recording is
// incomplete. A file whose header cannot be written is not left behind.
TEST_F(ReelkeepEndToEnd, AFullDiskIsToldAtOnceCountedAndEndsWithFive) {
  const fs::path file = dir_ / "full.avi";
  std::unique_ptr<ChildProcess> rec;
  {
    stationhub::testing::FileSizeLimit full(256 * 1024);
    ASSERT_TRUE(full.ok());
    rec = reelkeep({"--file", file.string(), "--duration", "60"});
  }
  const std::string told = "reelkeep: cannot write " + file.string() + ": File too large";
  ASSERT_TRUE(stationhub::testing::waitFor(
      [&] { return readFile(dir_ / "reelkeep.out").find(told) != std::string::npos; }, 30s, 100ms))
      << readFile(dir_ / "reelkeep.out");
  EXPECT_TRUE(rec->running());
  // Frames go on coming for a while, and are lost, not told again.
  std::this_thread::sleep_for(2s);
  rec->signal(SIGTERM);
  ASSERT_TRUE(rec->waitExit(20s));
  const std::string out = readFile(dir_ / "reelkeep.out");
  EXPECT_EQ(rec->exitCode(), 5) << out;
  size_t lines = 0;
  for (size_t at = 0; (at = out.find("reelkeep: cannot write", at)) != std::string::npos; ++at)
    ++lines;
  EXPECT_EQ(lines, 1u) << out;
  EXPECT_NE(out.find("reelkeep: the recording is incomplete: "), std::string::npos) << out;
  // The last progress line: written and not written.
  const size_t last = out.rfind("  video ");
  ASSERT_NE(last, std::string::npos) << out;
  unsigned long long video = 0, audio = 0, lost = 0, videoNot = 0, audioNot = 0;
  char size[32] = {};
  ASSERT_EQ(std::sscanf(out.c_str() + last,
                        "  video %llu  audio %llu  %31[^l]lost %llu  not written %llu video %llu",
                        &video, &audio, size, &lost, &videoNot, &audioNot),
            6)
      << out.substr(last);
  EXPECT_GT(video, 0u);
  EXPECT_GT(videoNot, 25u);  // two seconds and more at 25 frames a second
  EXPECT_GT(audioNot, 0u);
  EXPECT_LE(fs::file_size(file), 256u * 1024u);

  // Not even the header fits: the file is not created, and no empty one is left.
  const fs::path headerless = dir_ / "headerless.avi";
  {
    stationhub::testing::FileSizeLimit full(4096);
    ASSERT_TRUE(full.ok());
    rec = reelkeep({"--file", headerless.string(), "--duration", "5"});
  }
  ASSERT_TRUE(rec->waitExit(20s));
  EXPECT_EQ(rec->exitCode(), 2);
  EXPECT_NE(readFile(dir_ / "reelkeep.out")
                .find("reelkeep: cannot create " + headerless.string() + ": File too large"),
            std::string::npos)
      << readFile(dir_ / "reelkeep.out");
  EXPECT_FALSE(fs::exists(headerless));
}

// Usage, a file that cannot be created and a relay that sends nothing: a
// silent relay.
TEST(ReelkeepProgram, BadUsageAndAFileThatCannotBeCreatedEndWithTwo) {
  const fs::path bin = programFolder();
  const fs::path dir = fs::temp_directory_path() / ("reelkeep_usage_" + std::to_string(getpid()));
  fs::create_directories(dir);
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string says;
  };
  const std::vector<Case> cases = {
      {{"--help"}, 0, "Usage: reelkeep"},
      {{"--relay", "127.8.1.1", "--station", "0", "--channel", "0"}, 2, "--file is required"},
      {{"--relay", "127.8.1.1", "--station", "16", "--channel", "0", "--file", "x.avi"},
       2,
       "--station: not a whole number from 0 to 15: 16"},
      {{"--relay", "127.8.1.1", "--station", "0", "--channel", "0", "--file", "x.avi", "--bogus",
        "1"},
       2,
       "unknown option"},
      {{"--relay", "127.8.1.1", "--station", "0", "--channel", "0", "--file", "x.avi",
        "--keep-bytes", "1G"},
       2,
       "--keep-bytes needs --segment"},
      {{"--relay", "127.8.1.1", "--station", "0", "--channel", "0", "--file",
        (dir / "%Y" / "x.avi").string(), "--segment", "5"},
       2,
       "file name only"},
      // A recording of nothing is not a success.
      {{"--relay", "127.8.1.1", "--station", "0", "--channel", "0", "--file",
        (dir / "silent.avi").string(), "--duration", "1"},
       4,
       "nothing came from the relay at 127.8.1.1, station 0, channel 0"},
      // A missing folder is made (the recording then finds no relay) ...
      {{"--relay", "127.8.1.1", "--station", "0", "--channel", "0", "--file",
        (dir / "made" / "later" / "x.avi").string(), "--duration", "1"},
       4,
       "nothing came from the relay"},
      // ... one that cannot be made is named with the reason.
      {{"--relay", "127.8.1.1", "--station", "0", "--channel", "0", "--file",
        (dir / "plain-file" / "x.avi").string()},
       2,
       "cannot make the folder " + (dir / "plain-file").string() + ": Not a directory"},
  };
  std::ofstream(dir / "plain-file") << "a file where a folder is asked for\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    const auto p = startProgram((bin / "reelkeep").string(), c.args, (dir / "out").string());
    ASSERT_TRUE(p->waitExit(20s));
    EXPECT_EQ(p->exitCode(), c.exitCode);
    EXPECT_NE(readFile(dir / "out").find(c.says), std::string::npos) << readFile(dir / "out");
  }
  EXPECT_TRUE(fs::is_directory(dir / "made" / "later"));
  fs::remove_all(dir);
}

}  // namespace
