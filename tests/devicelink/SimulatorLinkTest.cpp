// The engine against the video server simulator on loopback: real MPEG-4 and
// IMA ADPCM streams, keep-alives, serial echo and MP3 frames.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "devicelink/VideoServerLink.h"
#include "platform/ByteOrder.h"
#include "platform/ManualEventLoop.h"
#include "tests/support/FakeVideoServer.h"
#include "tests/support/FreePorts.h"
#include "tests/support/TempDir.h"
#include "tools/vidara-sim/Mpeg4Encoder.h"
#include "tools/vidara-sim/VideoServerSim.h"

namespace stationhub::devicelink {
namespace {

using namespace std::chrono_literals;
using vidarasim::CodecContextPtr;
using vidarasim::FramePtr;
using vidarasim::PacketPtr;
using vidarasim::ServerOptions;
using vidarasim::SimStats;
using vidarasim::VideoServerSim;

struct Frame {
  int number;
  bool key;
  std::vector<uint8_t> data;
};

// Keeps what the engine delivers, copied while the event runs.
class Collector : public VideoServerLinkOwner {
 public:
  std::vector<std::string> events;
  std::vector<Frame> video[kChannels];
  std::vector<Frame> audio[kChannels];
  std::vector<uint8_t> videoHeader[kChannels];
  std::vector<uint8_t> audioHeader[kChannels];
  int drops[kChannels] = {};
  int serverDowns = 0;
  int binaryBytes = 0;
  std::string text;

  void ServerDown() override {
    ++serverDowns;
    events.push_back("down");
  }
  void FrameDrop(int32_t channel) override {
    ++drops[channel];
    events.push_back("drop " + std::to_string(channel));
  }
  void HeadStreamReady(int32_t channel, bool video, const uint8_t* data, int32_t size) override {
    (video ? videoHeader : audioHeader)[channel].assign(data, data + size);
  }
  void DataStreamReady(int32_t channel, bool isVideo, int32_t number, bool key, const uint8_t* data,
                       int32_t size) override {
    (isVideo ? video : audio)[channel].push_back({number, key, {data, data + size}});
    if (isVideo) events.push_back("video " + std::to_string(channel) + (key ? " key" : ""));
  }
  void ReceiveRS232String(const char* data, int32_t) override { text += data; }
  void ReceiveRS232Binary(int32_t length) override { binaryBytes += length; }
};

CodecContextPtr openDecoder(AVCodecID id) {
  const AVCodec* codec = avcodec_find_decoder(id);
  if (codec == nullptr) return nullptr;
  CodecContextPtr context(avcodec_alloc_context3(codec));
  if (!context || avcodec_open2(context.get(), codec, nullptr) < 0) return nullptr;
  return context;
}

// Feeds one frame to the decoder; the picture (or samples) it gives back, or null.
FramePtr decode(AVCodecContext* context, const std::vector<uint8_t>& data) {
  PacketPtr packet(av_packet_alloc());
  FramePtr frame(av_frame_alloc());
  if (!packet || !frame || av_new_packet(packet.get(), static_cast<int>(data.size())) < 0)
    return nullptr;
  std::copy(data.begin(), data.end(), packet->data);
  if (avcodec_send_packet(context, packet.get()) < 0) return nullptr;
  if (avcodec_receive_frame(context, frame.get()) < 0) return nullptr;
  return frame;
}

class SimulatorLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine = std::make_unique<VideoServerLink>(loop, owner);
    const uint16_t localPort = stationhub::testing::freeUdpPort();
    uint16_t streamPort = stationhub::testing::freeUdpPort();
    while (streamPort == localPort) streamPort = stationhub::testing::freeUdpPort();
    engine->SetLocalPort(localPort);
    engine->SetAV_LocalPort(streamPort);
  }

  void TearDown() override {
    engine.reset();
    if (sim) sim->stop();
  }

  // Starts a simulated server on the first free address of 127.2.0.0/16 from
  // a start that depends on the process, and points the engine at it.
  void startSim(ServerOptions options = {}) {
    const unsigned start = static_cast<unsigned>(::getpid()) * 13u + 5000u;
    for (unsigned attempt = 0; attempt < 400; ++attempt) {
      const unsigned n = (start + attempt) % (250u * 250u);
      char text[32];
      std::snprintf(text, sizeof(text), "127.2.%u.%u", n / 250u + 1u, n % 250u + 1u);
      ServerOptions o = options;
      o.address = text;
      o.log = [this](std::string_view line) {
        std::lock_guard lock(logMutex);
        log.emplace_back(line);
      };
      sim = std::make_unique<VideoServerSim>(std::move(o));
      if (sim->start()) {
        ASSERT_TRUE(engine->SetIP_Address(text));
        return;
      }
      sim.reset();
    }
    FAIL() << "no free address for the simulator in 127.2.0.0/16";
  }

  // Pumps the window thread until done() holds, with a keep-alive tick about
  // every 100 ms as the window's timer would give.
  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (loop.pumpUntil(done, 100ms)) return true;
      loop.fireTimer(VideoServerLink::kKeepAliveTimerId);
    }
    return done();
  }

  bool waitSim(const std::function<bool(const SimStats&)>& done) {
    return sim->waitFor(done, 5000ms);
  }

  // Decodes a channel's video from its first key frame; returns the pictures
  // decoded, each checked for the size.
  int decodeVideo(const std::vector<Frame>& frames, int width, int height) {
    CodecContextPtr decoder = openDecoder(AV_CODEC_ID_MPEG4);
    EXPECT_TRUE(decoder);
    if (!decoder) return 0;
    int decoded = 0;
    bool started = false;
    for (const Frame& f : frames) {
      if (!started && !f.key) continue;
      started = true;
      FramePtr picture = decode(decoder.get(), f.data);
      if (!picture) continue;
      EXPECT_EQ(picture->width, width);
      EXPECT_EQ(picture->height, height);
      ++decoded;
    }
    return decoded;
  }

  platform::ManualEventLoop loop;
  Collector owner;
  std::unique_ptr<VideoServerLink> engine;
  std::unique_ptr<VideoServerSim> sim;
  std::mutex logMutex;
  std::vector<std::string> log;
};

TEST_F(SimulatorLinkTest, LinkGivesHeadersAndFramesThatDecodeAtTheConfiguredSize) {
  startSim();
  engine->SetVideoEnable(0, true);
  engine->SetVideoEnable(2, true);
  engine->SetAudioEnable(2, true);
  engine->SetVideoMode(2);        // PAL CIF
  engine->SetVideoIPInterval(1);  // a key frame every 4
  ASSERT_EQ(engine->VS_Link(), 0);
  EXPECT_TRUE(waitSim([&](const SimStats& s) { return s.linked; }));
  EXPECT_EQ(sim->stats().hostAddress, engine->hostAddress());

  ASSERT_TRUE(runUntil([&] {
    return owner.video[0].size() >= 10 && owner.video[2].size() >= 10 &&
           owner.audio[2].size() >= 3 && !owner.videoHeader[0].empty() &&
           !owner.videoHeader[2].empty() && !owner.audioHeader[2].empty();
  }));
  // Headers only for the enabled channels, as the server sent them.
  EXPECT_TRUE(owner.videoHeader[1].empty());
  EXPECT_TRUE(owner.audioHeader[0].empty());
  ASSERT_EQ(owner.videoHeader[0].size(), 5u);
  EXPECT_EQ(platform::readLe16(owner.videoHeader[0].data()), 352);
  EXPECT_EQ(platform::readLe16(owner.videoHeader[0].data() + 2), 288);
  ASSERT_EQ(owner.audioHeader[2].size(), 9u);
  EXPECT_EQ(platform::readLe32(owner.audioHeader[2].data()), 8000u);
  EXPECT_TRUE(owner.video[1].empty());
  EXPECT_TRUE(owner.audio[0].empty());

  EXPECT_GE(decodeVideo(owner.video[0], 352, 288), 8);
  EXPECT_GE(decodeVideo(owner.video[2], 352, 288), 8);
  // Audio frames are 508-byte IMA ADPCM blocks of 1009 samples.
  CodecContextPtr adpcm;
  {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_ADPCM_IMA_WAV);
    ASSERT_NE(codec, nullptr);
    adpcm.reset(avcodec_alloc_context3(codec));
    adpcm->sample_rate = 8000;
    av_channel_layout_default(&adpcm->ch_layout, 1);
    adpcm->block_align = 508;
    adpcm->bits_per_coded_sample = 4;
    ASSERT_GE(avcodec_open2(adpcm.get(), codec, nullptr), 0);
  }
  for (const Frame& f : owner.audio[2]) {
    ASSERT_EQ(f.data.size(), 508u);
    FramePtr samples = decode(adpcm.get(), f.data);
    ASSERT_TRUE(samples);
    EXPECT_EQ(samples->nb_samples, 1009);
  }
  EXPECT_EQ(owner.drops[0] + owner.drops[2], 0);
  // The 21st linked tick of a fresh rate count turns the stream bytes counted
  // so far into a rate, which two video channels and an audio channel make
  // well above nothing.
  VideoServerLink::ResetSharedRateCounter();
  for (int i = 0; i < 21; ++i) loop.advance(100ms);
  EXPECT_GT(engine->BitRate(), 0);
}

TEST_F(SimulatorLinkTest, QueryAndConfigurationChangeRoundTripAndChangeThePictureSize) {
  startSim();
  engine->SetVideoEnable(1, true);
  engine->SetVideoIPInterval(0);
  ASSERT_EQ(engine->VS_Link(), 0);
  ASSERT_TRUE(runUntil([&] { return owner.video[1].size() >= 4; }));
  EXPECT_GE(decodeVideo(owner.video[1], 352, 288), 2);

  // NTSC CIF, quantizer 8: the server takes the record and reports it back.
  engine->SetVideoMode(0);
  engine->SetVideoQuantization(8);
  engine->SetMDSense(33);
  const ConfigurationRecord sent = engine->configuration();
  EXPECT_EQ(engine->ConfigurationChange(), 0);
  EXPECT_EQ(sim->stats().record, sent);
  EXPECT_EQ(engine->GetVideoQuantization(), 8);
  EXPECT_EQ(engine->GetMDSense(), 33);
  EXPECT_EQ(engine->QueryConfiguration(), sent);

  const size_t before = owner.video[1].size();
  ASSERT_TRUE(runUntil([&] {
    return owner.video[1].size() >= before + 8 && !owner.videoHeader[1].empty() &&
           platform::readLe16(owner.videoHeader[1].data()) == 320;
  }));
  // Frames after the change decode at the new size, starting at a key frame.
  std::vector<Frame> later;
  bool started = false;
  for (size_t i = before; i < owner.video[1].size(); ++i) {
    // The first frames may still be of the old format; start at the first key
    // frame after the server took the change.
    if (!started && !owner.video[1][i].key) continue;
    started = true;
    later.push_back(owner.video[1][i]);
  }
  ASSERT_FALSE(later.empty());
  CodecContextPtr decoder = openDecoder(AV_CODEC_ID_MPEG4);
  ASSERT_TRUE(decoder);
  int small = 0;
  for (const Frame& f : later) {
    FramePtr picture = decode(decoder.get(), f.data);
    if (picture && picture->width == 320 && picture->height == 240) ++small;
  }
  EXPECT_GE(small, 4);

  sim->setConfigRefusal(9);
  EXPECT_EQ(engine->ConfigurationChange(), 9);
}

TEST_F(SimulatorLinkTest, FragmentLossGivesOneFrameDropAndVideoResumesAtTheNextKeyFrame) {
  startSim();
  engine->SetVideoEnable(0, true);
  engine->SetVideoIPInterval(2);  // a key frame every 8
  ASSERT_EQ(engine->VS_Link(), 0);
  ASSERT_TRUE(runUntil([&] { return owner.video[0].size() >= 3; }));
  ASSERT_EQ(owner.drops[0], 0);
  owner.events.clear();
  sim->dropVideoFragments(1);
  ASSERT_TRUE(runUntil([&] { return owner.drops[0] == 1 && owner.video[0].size() >= 3 + 1; }));
  const size_t afterDrop = owner.video[0].size();
  // Run on to the key frame after the loss and a few frames past it.
  ASSERT_TRUE(runUntil([&] {
    size_t keysSince = 0;
    for (size_t i = afterDrop - 1; i < owner.video[0].size(); ++i)
      keysSince += owner.video[0][i].key;
    return keysSince >= 1 && owner.video[0].size() >= afterDrop + 4;
  }));
  EXPECT_EQ(owner.drops[0], 1);
  // The first frame delivered after FrameDrop is a key frame.
  const auto drop = std::find(owner.events.begin(), owner.events.end(), "drop 0");
  ASSERT_NE(drop, owner.events.end());
  ASSERT_NE(drop + 1, owner.events.end());
  EXPECT_EQ(*(drop + 1), "video 0 key");
  EXPECT_EQ(std::count(owner.events.begin(), owner.events.end(), "drop 0"), 1);
  // And the stream decodes on from there.
  std::vector<Frame> resumed(owner.video[0].end() - (owner.events.end() - drop - 1),
                             owner.video[0].end());
  EXPECT_GE(decodeVideo(resumed, 352, 288), 3);
  EXPECT_GE(sim->stats().fragmentsDropped, 1u);
}

TEST_F(SimulatorLinkTest, ServerDownOnceAtTheFiftiethTickAfterKeepAliveRepliesStop) {
  startSim();
  ASSERT_EQ(engine->VS_Link(), 0);
  auto tick = [&] { ASSERT_TRUE(loop.fireTimer(VideoServerLink::kKeepAliveTimerId)); };
  // Three unanswered ticks, then one answered keep-alive: the tick that finds
  // its reply brings the miss count back to exactly 1. The short pauses only
  // let the reply cross loopback.
  sim->setKeepAliveReplies(false);
  for (int i = 0; i < 3; ++i) tick();
  sim->setKeepAliveReplies(true);
  const uint32_t answered = sim->stats().keepAliveReplies;
  tick();
  ASSERT_TRUE(waitSim([&](const SimStats& s) { return s.keepAliveReplies > answered; }));
  sim->setKeepAliveReplies(false);
  for (int i = 0; i < 20 && engine->missCount() != 1; ++i) {
    std::this_thread::sleep_for(5ms);
    tick();
  }
  ASSERT_EQ(engine->missCount(), 1);
  for (int i = 0; i < 49; ++i) tick();
  EXPECT_EQ(owner.serverDowns, 0);
  EXPECT_TRUE(engine->linked());
  tick();
  EXPECT_EQ(owner.serverDowns, 1);
  EXPECT_FALSE(engine->linked());
  for (int i = 0; i < 20; ++i) tick();
  EXPECT_EQ(owner.serverDowns, 1);
  EXPECT_TRUE(waitSim([](const SimStats& s) { return s.unlinks >= 1 && !s.linked; }));
}

TEST_F(SimulatorLinkTest, SerialBytesRoundTripByBothDeliveries) {
  startSim();
  ASSERT_EQ(engine->VS_Link(), 0);
  ASSERT_TRUE(waitSim([](const SimStats& s) { return s.serialConnections >= 1; }));
  const char binary[] = "\x01\xFF\x00Z";
  for (int i = 0; i < 4; ++i) engine->SetRS232SendBuffer(static_cast<int16_t>(i), binary[i]);
  EXPECT_EQ(engine->SendRS232(4), 0);
  ASSERT_TRUE(runUntil([&] { return owner.binaryBytes == 4; }));
  EXPECT_EQ(engine->ReadRS232Data(), 1);
  EXPECT_EQ(engine->ReadRS232Data(), 255);
  EXPECT_EQ(engine->ReadRS232Data(), 0);
  EXPECT_EQ(engine->ReadRS232Data(), 'Z');
  EXPECT_EQ(engine->ReadRS232Data(), -1);

  engine->SetRS232DataType(1);
  const std::string hello = "HELLO VIDARA";
  for (size_t i = 0; i < hello.size(); ++i)
    engine->SetRS232SendBuffer(static_cast<int16_t>(i), hello[i]);
  EXPECT_EQ(engine->SendRS232(static_cast<int32_t>(hello.size())), 0);
  ASSERT_TRUE(runUntil([&] { return owner.text.size() >= hello.size(); }));
  EXPECT_EQ(owner.text, hello);
}

TEST_F(SimulatorLinkTest, Mp3FramesArriveInSequenceAcrossUnlinkAndRelinkAndDecode) {
  const stationhub::testing::TempDir dir("devicelink-mp3");
  const std::filesystem::path out = dir.file("out.mp3");
  ServerOptions options;
  options.mp3OutPath = out.string();
  startSim(options);

  // Silent MPEG-1 Layer III frames, 128 kbit/s at 44.1 kHz: a header and
  // zeroed side information; the padded one is a byte longer.
  std::vector<uint8_t> plain(417, 0), padded(418, 0);
  const uint8_t head[4] = {0xFF, 0xFB, 0x90, 0xC0};
  std::copy(head, head + 4, plain.begin());
  std::copy(head, head + 4, padded.begin());
  padded[2] = 0x92;

  ASSERT_EQ(engine->VS_Link(), 0);
  EXPECT_EQ(engine->SendMP3Stream(plain.data(), 417), 0);
  EXPECT_EQ(engine->SendMP3Stream(padded.data(), 418), 0);
  EXPECT_EQ(engine->SendMP3Stream(plain.data(), 417), 0);
  ASSERT_TRUE(waitSim([](const SimStats& s) { return s.mp3Packets >= 3; }));
  EXPECT_EQ(engine->VS_unLink(), 0);
  ASSERT_EQ(engine->VS_Link(), 0);
  EXPECT_EQ(engine->SendMP3Stream(padded.data(), 418), 0);
  EXPECT_EQ(engine->SendMP3Stream(plain.data(), 417), 0);
  ASSERT_TRUE(waitSim([](const SimStats& s) { return s.mp3FramesWritten >= 5; }));
  const SimStats stats = sim->stats();
  EXPECT_EQ(stats.mp3Packets, 5u);
  EXPECT_EQ(stats.mp3SequenceErrors, 0u);
  EXPECT_EQ(stats.mp3BadPackets, 0u);
  EXPECT_EQ(engine->mp3Sequence(), 5);
  sim->stop();

  // What reached the server decodes as five MP3 frames of 1152 samples.
  std::ifstream file(out, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)),
                             std::istreambuf_iterator<char>());
  ASSERT_EQ(bytes.size(), 417u * 3 + 418u * 2);
  CodecContextPtr decoder = openDecoder(AV_CODEC_ID_MP3);
  ASSERT_TRUE(decoder);
  size_t offset = 0;
  int frames = 0;
  for (size_t size : {417u, 418u, 417u, 418u, 417u}) {
    std::vector<uint8_t> frame(bytes.begin() + offset, bytes.begin() + offset + size);
    offset += size;
    FramePtr samples = decode(decoder.get(), frame);
    if (samples && samples->nb_samples == 1152) ++frames;
  }
  EXPECT_EQ(frames, 5);
}

TEST_F(SimulatorLinkTest, RefusalCodeAndProbeStatusComeBack) {
  startSim();
  sim->setProbeStatus(255);
  EXPECT_TRUE(engine->ServerReady());
  sim->setProbeStatus(4);
  EXPECT_FALSE(engine->ServerReady());
  sim->setLinkRefusal(9);
  EXPECT_EQ(engine->VS_Link(), 9);
  EXPECT_FALSE(engine->linked());
  sim->setLinkRefusal(0);
  EXPECT_EQ(engine->VS_Link(), 0);
  EXPECT_TRUE(engine->linked());
}

}  // namespace
}  // namespace stationhub::devicelink
