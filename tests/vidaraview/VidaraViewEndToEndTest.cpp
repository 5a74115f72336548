// vidara-view against vidara-sim on loopback, without the relay: it records a
// channel (ffprobe and ffmpeg read the file; its frames are the simulator's),
// plays the recording back off screen (the drawn picture is read back, the
// sound is played into ALSA's file plugin and has the channel's tone), talks
// (the simulator keeps the MP3 frames it received; ffmpeg decodes them to the
// microphone's tone), passes a header once however often the server repeats
// it, and links again after the server stopped answering.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QImage>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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
namespace mt = stationhub::media::testing;
namespace as = stationhub::audio::support;
using namespace std::chrono_literals;
using stationhub::testing::waitFor;

// The program's output is read again this often while a test waits.
constexpr auto kPoll = 100ms;
using stationhub::testing::ChildProcess;
using stationhub::testing::countOf;
using stationhub::testing::readFile;
using stationhub::testing::TempDir;

// The simulator's tones by channel.
constexpr double kChannelTone[4] = {440.0, 554.37, 659.25, 880.0};

fs::path programFolder() {
  return fs::read_symlink("/proc/self/exe").parent_path();
}

// Whether `recorded` is an unbroken run of `sent`.
bool isRunOf(const mt::PacketList& sent, const mt::PacketList& recorded) {
  if (recorded.empty()) return false;
  for (size_t s = 0; s + recorded.size() <= sent.size(); ++s) {
    bool all = true;
    for (size_t i = 0; i < recorded.size() && all; ++i) all = sent[s + i] == recorded[i];
    if (all) return true;
  }
  return false;
}

// A picture is there: most of it is not black, and it is not one flat colour.
void expectPicture(const fs::path& file) {
  QImage image;
  ASSERT_TRUE(image.load(QString::fromStdString(file.string()))) << file;
  EXPECT_GE(image.width(), 352);
  EXPECT_GE(image.height(), 288);
  size_t lit = 0, total = 0;
  int minLuma = 255, maxLuma = 0;
  for (int y = 0; y < image.height(); y += 4) {
    for (int x = 0; x < image.width(); x += 4) {
      const int luma = qGray(image.pixel(x, y));
      lit += luma > 24 ? 1 : 0;
      ++total;
      minLuma = std::min(minLuma, luma);
      maxLuma = std::max(maxLuma, luma);
    }
  }
  EXPECT_GT(lit * 2, total) << "mostly black: " << file;
  EXPECT_GT(maxLuma - minLuma, 60) << "flat: " << file;
}

// vidara-sim on an address of the test's own (127.6.x.y) and vidara-view on a
// free stream port, both writing their output to files in a folder of the test.
class VidaraViewEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    unsigned hash = 0;
    for (char c : test) hash = hash * 31 + static_cast<unsigned char>(c);
    server_ =
        "127.6." + std::to_string(1 + ::getpid() % 200) + "." + std::to_string(2 + hash % 250);
    bin_ = programFolder();
    for (const char* program : {"vidara-sim", "vidara-view", "libvidara.so"})
      ASSERT_TRUE(fs::exists(bin_ / program)) << program;
    ASSERT_TRUE(dir_.valid());
    // Two consecutive ports free on every address: the link binds its stream
    // port on any address.
    localPort_ = stationhub::testing::freePorts("0.0.0.0", 2);
    ASSERT_GT(localPort_, 0);
  }

  void startSim(std::vector<std::string> extra) {
    std::vector<std::string> argv = {(bin_ / "vidara-sim").string(), "--bind", server_,
                                     "--duration", "90"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    sim_ = std::make_unique<ChildProcess>(argv, fs::path(dir_.file("sim.out")));
    ASSERT_TRUE(sim_->started());
  }

  std::unique_ptr<ChildProcess> view(std::vector<std::string> args, const std::string& out) {
    std::vector<std::string> argv = {(bin_ / "vidara-view").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<ChildProcess>(argv, fs::path(dir_.file(out)));
  }

  std::vector<std::string> live(int channel) {
    return {"--server",     server_,
            "--channel",    std::to_string(channel),
            "--local-port", std::to_string(localPort_)};
  }

  TempDir dir_{"vidara-view-e2e"};
  std::string server_;
  fs::path bin_;
  int localPort_ = 0;
  std::unique_ptr<ChildProcess> sim_;
};

TEST_F(VidaraViewEndToEnd, RecordsAChannelThatPlaysBackWithItsPictureAndTone) {
  startSim({"--frame-log", dir_.file("frames.log")});
  const fs::path avi = dir_.file("rec.avi");
  const fs::path livePng = dir_.file("live.png");
  std::vector<std::string> args = live(2);
  for (const std::string& a :
       {std::string("--record"), avi.string(), std::string("--duration"), std::string("6"),
        std::string("--snapshot"), livePng.string(), std::string("--after"), std::string("4"),
        std::string("--audio-out"), std::string("null")})
    args.push_back(a);
  auto rec = view(args, "rec.out");
  ASSERT_TRUE(rec->waitExit(40s)) << readFile(dir_.file("rec.out"));
  const std::string out = readFile(dir_.file("rec.out"));
  ASSERT_EQ(rec->exitCode(), 0) << out;
  EXPECT_NE(out.find("linked to " + server_), std::string::npos) << out;

  // The file: MPEG-4 video and IMA ADPCM sound, about six seconds of each.
  const mt::Probe p = mt::probe(avi);
  EXPECT_EQ(mt::streamField(p, 0, "codec_name"), "mpeg4");
  EXPECT_EQ(mt::streamField(p, 0, "width"), "704");
  EXPECT_EQ(mt::streamField(p, 0, "height"), "576");
  EXPECT_EQ(mt::streamField(p, 1, "codec_name"), "adpcm_ima_wav");
  const auto packets = mt::packetsByStream(avi);
  ASSERT_EQ(packets.count(0), 1u);
  const mt::PacketList& video = packets.at(0);
  // 25 a second for about 6 s, less the link's start.
  EXPECT_GE(video.size(), 100u);
  EXPECT_LE(video.size(), 160u);
  EXPECT_TRUE(isRunOf(mt::simulatorFrames(dir_.file("frames.log"), 2), video))
      << "the recorded frames are not an unbroken run of the ones the server sent";
  const auto decoded = mt::decodeAll(avi);
  EXPECT_EQ(decoded.status, 0) << decoded.output;
  expectPicture(livePng);

  // Playing it back: the picture is drawn, the sound is the channel's tone.
  const fs::path wav = dir_.file("play.wav");
  const fs::path playPng = dir_.file("play.png");
  auto play = view({"--play", avi.string(), "--duration", "5", "--snapshot", playPng.string(),
                    "--after", "2", "--audio-out", as::filePcm(wav)},
                   "play.out");
  ASSERT_TRUE(play->waitExit(30s)) << readFile(dir_.file("play.out"));
  EXPECT_EQ(play->exitCode(), 0) << readFile(dir_.file("play.out"));
  expectPicture(playPng);
  const as::WavFile w = as::readWav(wav);
  ASSERT_TRUE(w.ok) << readFile(dir_.file("play.out"));
  const std::vector<int16_t> sound = as::channelOf(w, 0);
  EXPECT_GE(sound.size(), static_cast<size_t>(w.rate) * 3);
  EXPECT_NEAR(as::pitchOf(sound, w.rate), kChannelTone[2], 3.0);
}

// The server repeats its headers every half second; the viewer gets each
// once, and motion events show as they come. Then the server stops answering keep-alives:
// ServerDown, and the program links again once it answers, without passing the same headers again.
TEST_F(VidaraViewEndToEnd, PassesEachHeaderOnceAndLinksAgainAfterServerDown) {
  startSim({"--header-period", "0.5", "--motion", "0:2"});
  const fs::path avi = dir_.file("rec.avi");
  std::vector<std::string> args = live(0);
  for (const std::string& a : {std::string("--record"), avi.string(), std::string("--duration"),
                               std::string("25"), std::string("--audio-out"), std::string("null")})
    args.push_back(a);
  auto v = view(args, "view.out");
  const auto out = [&] { return readFile(dir_.file("view.out")); };
  ASSERT_TRUE(waitFor([&] { return out().find("linked to") != std::string::npos; }, 15s, kPoll))
      << out();
  std::this_thread::sleep_for(3s);  // six header repeats
  EXPECT_EQ(countOf(out(), "video header passed"), 1u) << out();
  EXPECT_EQ(countOf(out(), "audio header passed"), 1u) << out();
  // The simulator flags motion in channel 0 every two seconds.
  EXPECT_GE(countOf(out(), "motion on channel 0"), 1u) << out();

  sim_->signal(SIGUSR1);  // keep-alive replies stop
  ASSERT_TRUE(waitFor([&] { return out().find("server down") != std::string::npos; }, 12s, kPoll))
      << out();
  sim_->signal(SIGUSR1);  // and start again
  ASSERT_TRUE(waitFor([&] { return out().find("linked again") != std::string::npos; }, 12s, kPoll))
      << out();
  std::this_thread::sleep_for(3s);
  v->signal(SIGTERM);
  ASSERT_TRUE(v->waitExit(15s)) << out();
  EXPECT_EQ(v->exitCode(), 0) << out();
  EXPECT_EQ(countOf(out(), "video header passed"), 1u) << out();
  EXPECT_EQ(countOf(out(), "audio header passed"), 1u) << out();
  const std::string simOut = readFile(dir_.file("sim.out"));
  EXPECT_GE(countOf(simOut, "linked by") + countOf(simOut, "linked again by"), 2u)
      << readFile(dir_.file("sim.out"));

  // One recording across both links, with frames of the second one: it holds
  // more frames than the first link could have sent before it was lost.
  const auto packets = mt::packetsByStream(avi);
  ASSERT_EQ(packets.count(0), 1u);
  EXPECT_GE(packets.at(0).size(), 150u);
  EXPECT_EQ(mt::decodeAll(avi).status, 0);
}

// vidara-view and the relay linking the same server: a server serves one host
// at a time, so each takes it over from the other and both keep linking
// again. After a few quick losses in a row both say that another host may be
// linking the server, instead of only blaming it.
TEST_F(VidaraViewEndToEnd, BothSayAnotherHostMayBeLinkingWhenTheRelayLinksTheSameServer) {
  startSim({"--duration", "150"});
  const std::string relayIp = "127.7." + std::to_string(1 + ::getpid() % 200) + ".1";
  stationhub::testing::writeStationConfig(dir_.file("Stationhub.cfg"),
                                          {{server_, "1 2 3 0 1 1 0 0 0"}});
  // The relay's eight station ports and vidara-view's two, apart.
  const int ports = stationhub::testing::freePorts("0.0.0.0", 10);
  ASSERT_GT(ports, 0);
  ChildProcess relay({(bin_ / "stationhub").string(), "--headless", "--config",
                      dir_.file("Stationhub.cfg"), "--log", dir_.file("Stationhub.log"), "--bind",
                      relayIp, "--local-port", std::to_string(ports)},
                     fs::path(dir_.file("relay.out")));
  ASSERT_TRUE(relay.started());
  std::vector<std::string> args = {
      "--server",    server_, "--channel",  "0",  "--local-port", std::to_string(ports + 8),
      "--audio-out", "null",  "--duration", "140"};
  auto v = view(args, "view.out");
  const auto out = [&] {
    return "\n--- vidara-view:\n" + readFile(dir_.file("view.out")) + "\n--- relay:\n" +
           readFile(dir_.file("relay.out")) + "\n--- sim:\n" + readFile(dir_.file("sim.out"));
  };
  const std::string viewLine = "vidara-view: the link to " + server_ +
                               " was lost soon after it was made 3 times in a row: another host "
                               "(a relay?) may be linking this video server";
  const std::string relayLine = "stationhub: Station 0: the link to " + server_ +
                                " was lost soon after it was made 3 times in a row: another host "
                                "may be linking this video server";
  ASSERT_TRUE(waitFor(
      [&] {
        return readFile(dir_.file("view.out")).find(viewLine) != std::string::npos &&
               readFile(dir_.file("relay.out")).find(relayLine) != std::string::npos;
      },
      130s, kPoll))
      << out();
  // Said once each, in the relay's log too.
  EXPECT_EQ(countOf(readFile(dir_.file("view.out")), "another host"), 1u) << out();
  EXPECT_EQ(countOf(readFile(dir_.file("relay.out")), "another host"), 1u) << out();
  EXPECT_NE(readFile(dir_.file("Stationhub.log")).find("another host may be linking"),
            std::string::npos);
  v->signal(SIGTERM);
  relay.signal(SIGTERM);
  EXPECT_TRUE(v->waitExit(15s));
  EXPECT_TRUE(relay.waitExit(15s));
}

// --talk with a microphone that is ALSA's file plugin reading a 1 kHz tone:
// the server receives MP3 frames that ffmpeg decodes to that tone.
TEST_F(VidaraViewEndToEnd, TalkSendsTheMicrophoneAsMp3FramesTheServerKeeps) {
  const std::vector<int16_t> tone = as::tone(1000, 44100, 44100 * 20, 0, 9000);
  const std::vector<uint8_t> raw = as::toBytes(tone);
  std::ofstream(dir_.file("mic.raw"), std::ios::binary)
      .write(reinterpret_cast<const char*>(raw.data()), static_cast<std::streamsize>(raw.size()));
  {
    std::ofstream conf(dir_.file("asound.conf"));
    conf << "pcm.vidara_view_mic {\n  type file\n  slave.pcm null\n  file \"/dev/null\"\n"
         << "  infile \"" << dir_.file("mic.raw") << "\"\n  format raw\n}\n";
  }
  const std::string alsaPath = "/usr/share/alsa/alsa.conf:" + dir_.file("asound.conf");
  ::setenv("ALSA_CONFIG_PATH", alsaPath.c_str(), 1);
  startSim({"--mp3-out", dir_.file("received.mp3")});
  std::vector<std::string> args = live(1);
  for (const std::string& a : {std::string("--talk"), std::string("--audio-in"),
                               std::string("vidara_view_mic"), std::string("--audio-out"),
                               std::string("null"), std::string("--duration"), std::string("6")})
    args.push_back(a);
  auto v = view(args, "talk.out");
  ASSERT_TRUE(v->waitExit(30s)) << readFile(dir_.file("talk.out"));
  ::unsetenv("ALSA_CONFIG_PATH");
  EXPECT_EQ(v->exitCode(), 0) << readFile(dir_.file("talk.out"));
  sim_.reset();

  const fs::path mp3 = dir_.file("received.mp3");
  ASSERT_TRUE(fs::exists(mp3)) << readFile(dir_.file("sim.out"));
  EXPECT_GE(fs::file_size(mp3), 20u * 417u) << readFile(dir_.file("talk.out"));
  const fs::path decodedRaw = dir_.file("decoded.raw");
  const auto r = mt::run("ffmpeg -nostdin -v error -y -f mp3 -i " + mt::quoted(mp3) +
                         " -f s16le -ac 1 -ar 44100 " + mt::quoted(decodedRaw));
  ASSERT_EQ(r.status, 0) << r.output;
  std::ifstream in(decodedRaw, std::ios::binary);
  std::vector<int16_t> samples;
  uint8_t b[2];
  while (in.read(reinterpret_cast<char*>(b), 2))
    samples.push_back(static_cast<int16_t>(b[0] | (b[1] << 8)));
  ASSERT_GE(samples.size(), 44100u / 2);
  EXPECT_NEAR(as::pitchOf(samples, 44100), 1000.0, 5.0);
}

// The command line: a bad or missing option is named in one line with exit
// code 2, a file that cannot be played or recorded is 2 as well.
TEST_F(VidaraViewEndToEnd, UsageErrorsAndFilesThatCannotBeOpenedEndWithTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  const std::string missing = dir_.file("no/such/folder/x.avi");
  const std::string notes = dir_.file("notes.txt");
  std::ofstream(notes) << "not a recording\n";
  const std::vector<Case> cases = {
      {{"--server", "127.6.0.9"}, "--channel is required"},
      {{"--channel", "0", "--duration", "1"}, "--server (or --play) is required"},
      {{"--server", "127.6.0.9", "--channel", "4", "--duration", "1"},
       "--channel: not a whole number from 0 to 3: 4"},
      {{"--server", "127.6.0.9", "--channel", "0", "--mode", "secam"},
       "--mode: not pal or ntsc: secam"},
      {{"--server", "127.6.0.9", "--channel", "0", "--audio-in", "x"}, "--audio-in needs --talk"},
      {{"--play", "x.avi", "--talk", "--duration", "1"}, "--talk is for --server"},
      {{"--server", "127.6.0.9", "--channel", "0"}, "give --duration"},
      {{"--bogus"}, "unknown option: --bogus"},
      {{"--play", missing, "--duration", "2"}, ": no such file (ViewerCtrl Open: 2)"},
      {{"--play", dir_.file(""), "--duration", "2"}, ": it is a folder"},
      {{"--play", notes, "--duration", "2"}, ": not a recording this player plays"},
      {{"--server", "127.6.0.9", "--channel", "0", "--record", missing, "--duration", "2",
        "--local-port", std::to_string(localPort_)},
       "cannot create the recording " + missing + ": the folder " + dir_.file("no/such/folder") +
           " does not exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    auto p = view(c.args, "usage.out");
    ASSERT_TRUE(p->waitExit(20s));
    const std::string out = readFile(dir_.file("usage.out"));
    EXPECT_EQ(p->exitCode(), 2) << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << out;
  }
  // A recording from a server that never answers says so and ends with 4.
  auto silent =
      view({"--server", "127.6.0.9", "--channel", "1", "--record", dir_.file("silent.avi"),
            "--duration", "2", "--local-port", std::to_string(localPort_)},
           "silent.out");
  ASSERT_TRUE(silent->waitExit(20s));
  EXPECT_EQ(silent->exitCode(), 4) << readFile(dir_.file("silent.out"));
  EXPECT_NE(readFile(dir_.file("silent.out"))
                .find("nothing came from the video server at 127.6.0.9, channel 1"),
            std::string::npos)
      << readFile(dir_.file("silent.out"));
  // Without the module beside it: exit code 3.
  const fs::path lone = dir_.file("lone");
  fs::create_directories(lone);
  fs::copy_file(bin_ / "vidara-view", lone / "vidara-view");
  ChildProcess alone({(lone / "vidara-view").string(), "--play", "x.avi", "--duration", "1"},
                     fs::path(dir_.file("alone.out")));
  ASSERT_TRUE(alone.waitExit(20s));
  EXPECT_EQ(alone.exitCode(), 3) << readFile(dir_.file("alone.out"));
  EXPECT_NE(readFile(dir_.file("alone.out")).find("libvidara.so"), std::string::npos);

  auto help = view({"--help"}, "help.out");
  ASSERT_TRUE(help->waitExit(20s));
  EXPECT_EQ(help->exitCode(), 0);
  const std::string text = readFile(dir_.file("help.out"));
  EXPECT_EQ(text.rfind("Usage: vidara-view", 0), 0u) << text;
  EXPECT_NE(text.find("Exit codes"), std::string::npos);
  EXPECT_EQ(text.find(bin_.string()), std::string::npos) << "no path in the help";
}

}  // namespace
