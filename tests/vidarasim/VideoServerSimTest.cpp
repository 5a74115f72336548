/*
 * Runs VideoServerSim in-process on a loopback address of each test's own, while the test plays
 * the host side. Link requests go to port 8001, commands to 8002, MP3 packets to 8000 and serial
 * bytes to 8100 over TCP. Replies and stream fragments come back to the fixture's TestSockets.
 * Stream datagrams are put back together per kind and channel and decoded with FFmpeg to check
 * picture size, key frames and audio. The server's stats(), waitFor and fault setters (refusals,
 * muted keep-alives, dropped fragments, motion bursts) let each test steer it and observe its
 * counters. Each SimTest starts one server, and TearDown stops it.
 */
#include "tools/vidara-sim/VideoServerSim.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <vector>

#include "link/StreamHeaders.h"
#include "link/UdpEndpoint.h"
#include "platform/ByteOrder.h"
#include "tests/support/TempDir.h"
#include "tests/vidarasim/FfmpegDecode.h"

namespace stationhub::vidarasim {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// A UDP socket of the test on 127.0.0.1 and a port of the system's choice.
class TestSocket {
 public:
  TestSocket() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in sin = link::ipv4Address(htonl(INADDR_LOOPBACK), 0);
    ::bind(fd_, reinterpret_cast<const sockaddr*>(&sin), sizeof(sin));
    // 4 << 20 = 4,194,304 bytes of receive buffer, so bursts of stream fragments can queue in the
    // kernel while the test is busy elsewhere.
    const int big = 4 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
  }
  ~TestSocket() { ::close(fd_); }
  uint16_t port() const {
    sockaddr_in sin{};
    socklen_t len = sizeof(sin);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sin), &len);
    return link::portOf(sin);
  }
  void sendTo(const std::string& address, uint16_t port, const Bytes& data) const {
    const sockaddr_in to = link::ipv4Address(address.c_str(), port);
    ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
  }
  // The next datagram within the timeout, with its source address.
  std::optional<Bytes> receive(std::chrono::milliseconds timeout, uint32_t* from = nullptr) const {
    pollfd pfd{fd_, POLLIN, 0};
    // A timeout, or a poll error, gives nullopt. A zero timeout turns this into a check of what is
    // already queued, which drain() relies on.
    if (::poll(&pfd, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    // A datagram longer than 2048 bytes would be cut to that size by recvfrom.
    Bytes data(2048);
    sockaddr_in sin{};
    socklen_t len = sizeof(sin);
    const ssize_t n =
        ::recvfrom(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&sin), &len);
    if (n < 0) return std::nullopt;
    data.resize(static_cast<size_t>(n));
    // The source address is kept in network byte order, as in sockaddr_in.
    if (from) *from = sin.sin_addr.s_addr;
    return data;
  }
  void drain() const {
    // Discards everything already queued without waiting.
    while (receive(0ms)) {
    }
  }

 private:
  int fd_ = -1;
};

// The host side of a link: reply and stream sockets on 127.0.0.1, a command
// socket, and a simulated video server of the test's own on `address`.
class SimTest : public ::testing::Test {
 protected:
  void startServer(const std::string& address, ServerOptions options = {}) {
    address_ = address;
    // The caller's address and log settings are overwritten. The server logs into log_, which is
    // guarded by logMutex_ because the callback may run off the test thread.
    options.address = address;
    options.log = [this](std::string_view line) {
      std::lock_guard lock(logMutex_);
      log_.emplace_back(line);
    };
    server_ = std::make_unique<VideoServerSim>(std::move(options));
    std::string error;
    ASSERT_TRUE(server_->start(&error)) << error;
  }
  void TearDown() override {
    // Stops the server before the fixture's sockets are destroyed, which happens after TearDown.
    if (server_) server_->stop();
  }

  Bytes linkRequest(uint16_t streamPort, const ConfigurationRecord& record,
                    uint32_t host = htonl(INADDR_LOOPBACK)) const {
    // 13 bytes: the host address as given in network order at 0 to 3, the reply port little-endian
    // at 4, the stream port at 6, and the configuration record from 8. A stream port of 0 makes a
    // probe.
    Bytes b(13);
    std::memcpy(b.data(), &host, 4);
    platform::writeLe16(b.data() + 4, replies_.port());
    platform::writeLe16(b.data() + 6, streamPort);
    record.write(b.data() + 8);
    return b;
  }
  std::optional<Bytes> exchangeLink(uint16_t streamPort, const ConfigurationRecord& record) {
    commands_.sendTo(address_, 8001, linkRequest(streamPort, record));
    // The link reply comes to replies_, whose port the request named, within 2 s.
    return replies_.receive(2000ms);
  }
  std::optional<Bytes> command(const Bytes& packet, std::chrono::milliseconds wait = 2000ms) {
    // Commands go to port 8002. Their replies come to the reply port named in the last link
    // request.
    commands_.sendTo(address_, 8002, packet);
    return replies_.receive(wait);
  }
  bool waitStats(const std::function<bool(const SimStats&)>& done) {
    // Polls the server's counters for up to 3 s. It is used where no reply exists to wait for.
    return server_->waitFor(done, 3000ms);
  }

  std::string address_;
  TestSocket commands_;
  TestSocket replies_;
  TestSocket streams_;
  std::unique_ptr<VideoServerSim> server_;
  std::mutex logMutex_;
  std::vector<std::string> log_;
};

ConfigurationRecord cifRecord(uint8_t enables) {
  ConfigurationRecord r;
  // The enables bits choose which video and audio channels stream. For example, 0x23 enables video
  // 0 and 1 and audio 1, as the stream test shows.
  r.enables = enables;
  // The mode byte packs sensitivity above two format bits: 0x2A = 42 = 10 × 4 + 2.
  r.mode = 0x2A;  // PAL CIF, sensitivity 10
  r.frameRate = 0;
  r.quantization = 5;
  r.ipInterval = 0;  // key frame every 2
  return r;
}

TEST(VideoServerSimStart, RefusesAddressesOutsideLoopback) {
  // An address that does not parse is refused along with real non-loopback ones, and each refusal
  // fills `error`.
  for (const char* address : {"10.0.0.1", "192.168.1.20", "0.0.0.0", "not an address"}) {
    ServerOptions options;
    options.address = address;
    options.log = nullptr;
    VideoServerSim server(options);
    std::string error;
    EXPECT_FALSE(server.start(&error)) << address;
    EXPECT_FALSE(error.empty());
  }
}

TEST_F(SimTest, LinkRequestIsAcceptedAndProbesAnswerWithTheirStatus) {
  startServer("127.3.0.1");
  // A probe (stream port 0) links nothing.
  auto reply = exchangeLink(0, cifRecord(0x01));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->size(), 5u);
  EXPECT_EQ((*reply)[4], 0);
  server_->setProbeStatus(255);
  reply = exchangeLink(0, cifRecord(0x01));
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->size(), 5u);
  EXPECT_EQ((*reply)[4], 255);
  // Probes are answered but link nothing, and both are counted.
  EXPECT_FALSE(server_->stats().linked);
  EXPECT_EQ(server_->stats().probes, 2u);

  uint32_t from = 0;
  commands_.sendTo(address_, 8001, linkRequest(streams_.port(), cifRecord(0x00)));
  // `from` captures the reply's source address for the check below.
  reply = replies_.receive(2000ms, &from);
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->size(), 5u);
  EXPECT_EQ((*reply)[4], 0);
  // Replies come from the server's own address, where the link accepts them.
  char text[INET_ADDRSTRLEN];
  in_addr a{from};
  EXPECT_STREQ(inet_ntop(AF_INET, &a, text, sizeof(text)), "127.3.0.1");
  const SimStats s = server_->stats();
  EXPECT_TRUE(s.linked);
  // The link records the host's reply port, stream port and address from the request.
  EXPECT_EQ(s.replyPort, replies_.port());
  EXPECT_EQ(s.streamPort, streams_.port());
  EXPECT_EQ(s.hostAddress, htonl(INADDR_LOOPBACK));
}

TEST_F(SimTest, RefusalCodesComeBackInTheLinkReply) {
  startServer("127.3.0.2");
  struct Case {
    int refusal;
    ConfigurationRecord record;
    uint8_t expected;
  };
  ConfigurationRecord badQuantizer = cifRecord(0x01);
  badQuantizer.quantization = 0;
  ConfigurationRecord badRate = cifRecord(0x01);
  badRate.frameRate = 6;
  // A configured refusal code comes back unchanged. With no refusal set, a record with quantizer 0
  // or frame rate code 6 is refused as invalid. In no case does a link form.
  const Case cases[] = {
      {7, cifRecord(0x01), 7},
      {255, cifRecord(0x01), 255},
      {0, badQuantizer, kRefuseInvalidRecord},
      {0, badRate, kRefuseInvalidRecord},
  };
  for (const Case& c : cases) {
    server_->setLinkRefusal(c.refusal);
    auto reply = exchangeLink(streams_.port(), c.record);
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->size(), 5u);
    EXPECT_EQ((*reply)[4], c.expected);
    EXPECT_FALSE(server_->stats().linked);
  }
  // No stream reaches a refused link.
  EXPECT_FALSE(streams_.receive(300ms));
}

TEST_F(SimTest, LinkRequestNamingAHostOutsideLoopbackIsNotAnswered) {
  startServer("127.3.0.3");
  in_addr outside{};
  inet_pton(AF_INET, "192.0.2.7", &outside);
  // The named host is outside loopback, so the server neither replies nor links. It only counts a
  // refused destination.
  commands_.sendTo(address_, 8001, linkRequest(streams_.port(), cifRecord(0x01), outside.s_addr));
  ASSERT_TRUE(waitStats([](const SimStats& s) { return s.refusedDestinations == 1; }));
  EXPECT_FALSE(server_->stats().linked);
  EXPECT_FALSE(replies_.receive(200ms));
}

TEST_F(SimTest, QueryAndConfigurationRoundTripTheRecord) {
  ServerOptions options;
  startServer("127.3.0.4", options);
  ASSERT_TRUE(exchangeLink(streams_.port(), cifRecord(0x01)));

  auto reply = command({1});
  ASSERT_TRUE(reply);
  // A query reply is 10 bytes: the command code 1 at byte 4 and the 5-byte record from byte 5.
  ASSERT_EQ(reply->size(), 10u);
  EXPECT_EQ((*reply)[4], 1);
  EXPECT_EQ(ConfigurationRecord::read(reply->data() + 5), cifRecord(0x01));

  ConfigurationRecord changed = cifRecord(0x13);
  // (20 << 2) | 0 = 80: sensitivity 20 with format bits 0.
  changed.mode = static_cast<uint8_t>((20 << 2) | 0);  // NTSC CIF, sensitivity 20
  changed.frameRate = 2;
  changed.quantization = 17;
  changed.ipInterval = 6;
  Bytes configure(6);
  // A configure command is code 3 followed by the 5-byte record.
  configure[0] = 3;
  changed.write(configure.data() + 1);
  reply = command(configure);
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->size(), 6u);
  EXPECT_EQ((*reply)[4], 3);
  // A configure reply is 6 bytes: the code at byte 4 and the result at byte 5, where 0 means
  // accepted.
  EXPECT_EQ((*reply)[5], 0);

  reply = command({1});
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->size(), 10u);
  EXPECT_EQ(ConfigurationRecord::read(reply->data() + 5), changed);

  // A refusal leaves the record as it was.
  server_->setConfigRefusal(0x85);
  ConfigurationRecord other = changed;
  other.quantization = 2;
  other.write(configure.data() + 1);
  reply = command(configure);
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->size(), 6u);
  // Read as a signed byte, 0x85 is -123. The refusal code comes back in the result byte unchanged.
  EXPECT_EQ(static_cast<int8_t>((*reply)[5]), static_cast<int8_t>(0x85));
  // The record still holds `changed`, not the refused quantizer 2.
  EXPECT_EQ(server_->stats().record, changed);
}

TEST_F(SimTest, KeepAlivesAreAnsweredUntilTheFaultStopsThem) {
  startServer("127.3.0.5");
  ASSERT_TRUE(exchangeLink(streams_.port(), cifRecord(0x00)));
  auto reply = command({2});
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->size(), 5u);
  // A keep-alive is code 2, and its 5-byte reply echoes the 2 at byte 4.
  EXPECT_EQ((*reply)[4], 2);

  server_->setKeepAliveReplies(false);
  EXPECT_FALSE(server_->answeringKeepAlives());
  // With replies off, nothing comes within 300 ms.
  EXPECT_FALSE(command({2}, 300ms));
  EXPECT_TRUE(server_->stats().linked) << "a silent server still holds its link";

  server_->setKeepAliveReplies(true);
  reply = command({2});
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)[4], 2);

  // A timed mute ends by itself.
  server_->muteKeepAlivesFor(300ms);
  // Within the 300 ms mute, a 100 ms wait sees no reply.
  EXPECT_FALSE(command({2}, 100ms));
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  std::optional<Bytes> late;
  while (!late && std::chrono::steady_clock::now() < deadline) late = command({2}, 100ms);
  ASSERT_TRUE(late) << "replies resume after the muted span";
  EXPECT_EQ((*late)[4], 2);
  EXPECT_TRUE(server_->answeringKeepAlives());
}

TEST_F(SimTest, KeepAliveMuteScheduledAfterEachLink) {
  ServerOptions options;
  // A delay of 0 starts the mute right after the link, and it lasts 400 ms.
  options.keepAliveMuteAfter = 0ms;
  options.keepAliveMuteFor = 400ms;
  startServer("127.3.0.6", options);
  ASSERT_TRUE(exchangeLink(streams_.port(), cifRecord(0x00)));
  EXPECT_FALSE(command({2}, 100ms));
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  std::optional<Bytes> reply;
  while (!reply && std::chrono::steady_clock::now() < deadline) reply = command({2}, 100ms);
  ASSERT_TRUE(reply) << "keep-alive replies resume after the muted span";
  EXPECT_EQ((*reply)[4], 2);
}

TEST_F(SimTest, LinkEndsWhenKeepAlivesStopAndStreamsStop) {
  ServerOptions options;
  // The test sends no keep-alives, so after 300 ms the server drops the link and counts one
  // timeout.
  options.keepAliveTimeout = 300ms;
  startServer("127.3.0.7", options);
  ASSERT_TRUE(exchangeLink(streams_.port(), cifRecord(0x11)));
  ASSERT_TRUE(streams_.receive(2000ms)) << "streaming while linked";
  ASSERT_TRUE(waitStats([](const SimStats& s) { return s.keepAliveTimeouts == 1; }));
  EXPECT_FALSE(server_->stats().linked);
  // What was in flight drains; then nothing more comes, and keep-alives go unanswered.
  std::this_thread::sleep_for(100ms);
  streams_.drain();
  EXPECT_FALSE(streams_.receive(400ms));
  EXPECT_FALSE(command({2}, 200ms));
}

TEST_F(SimTest, UnlinkAndResetEndTheLink) {
  startServer("127.3.0.8");
  // Each of the two command codes ends a fresh link and stops its stream. The counters below show
  // one unlink and one reset between them.
  for (uint8_t code : {uint8_t{5}, uint8_t{4}}) {
    ASSERT_TRUE(exchangeLink(streams_.port(), cifRecord(0x01)));
    ASSERT_TRUE(streams_.receive(2000ms));
    commands_.sendTo(address_, 8002, {code});
    ASSERT_TRUE(waitStats([](const SimStats& s) { return !s.linked; })) << int(code);
    std::this_thread::sleep_for(100ms);
    streams_.drain();
    EXPECT_FALSE(streams_.receive(300ms)) << int(code);
  }
  EXPECT_EQ(server_->stats().unlinks, 1u);
  EXPECT_EQ(server_->stats().resets, 1u);
}

// Frames put back together from fragments, per kind and channel.
struct Reassembled {
  // The frame number, from byte 0 of each fragment.
  uint8_t number;
  // The flags byte: the channel in the high nibble, 0x01 for a key frame, 0x04 for motion. The
  // last fragment's value is kept.
  uint8_t flags;
  Bytes data;
};

TEST_F(SimTest, StreamsHeadersVideoAndAudioOfEnabledChannels) {
  ServerOptions options;
  // A period of 0 flags motion on every frame of channel 1.
  options.motionPeriod[1] = 0ms;  // every frame of channel 1 flags motion
  startServer("127.3.0.9", options);
  // Video 0 and 1, audio 1 only; key frame every 2.
  ASSERT_TRUE(exchangeLink(streams_.port(), cifRecord(0x23)));

  Bytes videoHeader, audioHeader;
  // Kind 1 (video) maps to keys 4 to 7 and kind 2 (audio) to 8 to 11. For example, audio of
  // channel 1 is 2 × 4 + 1 = 9.
  std::map<int, std::vector<Reassembled>> frames;  // key: kind * 4 + channel
  std::map<int, Reassembled> partial;
  bool dropped = false;
  // Done once both headers, 12 frames each of video 0 and 1, and 3 audio blocks of channel 1 have
  // arrived.
  auto enough = [&] {
    return !videoHeader.empty() && !audioHeader.empty() && frames[4].size() >= 12 &&
           frames[5].size() >= 12 && frames[9].size() >= 3;
  };
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  int gaps = 0;
  while (!enough() && std::chrono::steady_clock::now() < deadline) {
    uint32_t from = 0;
    auto d = streams_.receive(200ms, &from);
    if (!d) continue;
    ASSERT_GE(d->size(), 7u);
    ASSERT_LE(d->size(), 1500u);
    // Each datagram has a type at byte 0 (0xA0 for a header, 0xD0 for a fragment), a kind at byte
    // 1, a little-endian payload length at bytes 2 and 3, and the payload from byte 4.
    const uint16_t length = platform::readLe16(d->data() + 2);
    ASSERT_EQ(d->size(), length + 4u);
    const uint8_t* p = d->data() + 4;
    if ((*d)[0] == 0xA0) {
      ((*d)[1] == 1 ? videoHeader : audioHeader).assign(p, p + length);
      continue;
    }
    ASSERT_EQ((*d)[0], 0xD0);
    ASSERT_GE(length, 4);
    const int kind = (*d)[1];
    // The fragment head is the frame number, the fragment index, the fragment count, and flags
    // with the channel in the high nibble. Data starts at byte 4.
    const int channel = p[3] >> 4;
    ASSERT_LT(channel, 4);
    const int key = kind * 4 + channel;
    Reassembled& r = partial[key];
    // Index 0 starts a new frame.
    if (p[1] == 0) r = Reassembled{p[0], p[3], {}};
    // A fragment of some other frame means that frame's first fragment was lost. It counts as a
    // gap and is skipped.
    if (p[0] != r.number) {
      ++gaps;
      continue;
    }
    r.data.insert(r.data.end(), p + 4, p + length);
    r.flags = p[3];
    // The last fragment has index + 1 == count. For example, with 3 fragments, index 2 completes
    // the frame.
    if (p[1] + 1 == p[2]) {
      // Frame numbers run modulo 256 through the uint8_t cast, so 0 after 255 is no gap.
      if (!frames[key].empty() && static_cast<uint8_t>(frames[key].back().number + 1) != r.number)
        ++gaps;
      frames[key].push_back(r);
    }
    // After a few frames, drop one fragment: a gap must show up afterwards.
    if (!dropped && frames[4].size() == 4) {
      server_->dropVideoFragments(1);
      dropped = true;
    }
  }
  ASSERT_TRUE(enough());

  ASSERT_EQ(videoHeader.size(), 5u);
  link::VideoHeader video;
  ASSERT_TRUE(link::parseVideoHeader(videoHeader.data(), videoHeader.size(), video));
  EXPECT_EQ(video.width, 352);
  EXPECT_EQ(video.height, 288);
  EXPECT_EQ(video.frameRateDivisor, 1);
  ASSERT_EQ(audioHeader.size(), 9u);
  link::AudioHeader audio;
  ASSERT_TRUE(link::parseAudioHeader(audioHeader.data(), audioHeader.size(), audio));
  EXPECT_EQ(audio.sampleRate, 8000u);
  EXPECT_EQ(audio.bitRate, 4027u * 8);
  EXPECT_TRUE(frames[8].empty()) << "audio of channel 0 is off";
  EXPECT_TRUE(frames[6].empty() && frames[7].empty()) << "video 2 and 3 are off";
  EXPECT_GE(gaps, 1) << "the dropped fragment leaves a gap";
  EXPECT_GE(server_->stats().fragmentsDropped, 1u);

  // Video of both channels decodes at 352x288; key frames every second frame.
  for (int channel : {0, 1}) {
    SCOPED_TRACE(channel);
    auto decoder = testing::openDecoder(AV_CODEC_ID_MPEG4);
    ASSERT_TRUE(decoder);
    int decoded = 0, keys = 0;
    for (const Reassembled& f : frames[4 + channel]) {
      EXPECT_EQ((f.flags & 0x04) != 0, channel == 1) << "motion only where scheduled";
      if (f.flags & 0x01) ++keys;
      // Leading frames before the first key frame are skipped, since decoding must begin at a key
      // frame.
      if (decoded == 0 && !(f.flags & 0x01)) continue;  // start at a key frame
      auto picture =
          testing::decodeOne(decoder.get(), f.data.data(), static_cast<int>(f.data.size()));
      // A frame that fails to decode is skipped rather than failed, because the dropped fragment
      // can spoil one.
      if (!picture) continue;
      EXPECT_EQ(picture->width, 352);
      EXPECT_EQ(picture->height, 288);
      ++decoded;
    }
    EXPECT_GE(decoded, 8);
    // At least 5 key frames among the 12 or more received, with key every 2.
    EXPECT_GE(keys, 5);
  }
  // Audio blocks decode to 1009 samples of a tone.
  auto decoder = testing::openDecoder(AV_CODEC_ID_ADPCM_IMA_WAV);
  ASSERT_TRUE(decoder);
  for (const Reassembled& f : frames[9]) {
    ASSERT_EQ(f.data.size(), 508u);
    EXPECT_EQ(f.flags, 0x11);  // channel 1, key
    auto samples = testing::decodeOne(decoder.get(), f.data.data(), 508);
    ASSERT_TRUE(samples);
    EXPECT_EQ(samples->nb_samples, 1009);
    const auto* s = reinterpret_cast<const int16_t*>(samples->data[0]);
    int peak = 0;
    for (int i = 0; i < samples->nb_samples; ++i) peak = std::max(peak, std::abs(int{s[i]}));
    // A peak above 4000 shows the blocks carry the tone, not silence.
    EXPECT_GT(peak, 4000);
  }
}

// A burst flags every frame of its channel for its time after the link, and no other.
TEST_F(SimTest, MotionBurstFlagsEveryFrameOfItsChannelForItsTime) {
  ServerOptions options;
  // The burst covers channel 1 from 400 ms after the link for 400 ms.
  options.motionBursts.push_back({.channel = 1, .start = 400ms, .length = 400ms});
  startServer("127.3.0.14", options);
  ASSERT_TRUE(exchangeLink(streams_.port(), cifRecord(0x03)));
  // Per channel, each last fragment's motion bit in the order the frames came.
  std::map<int, std::string> motion;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (motion[1].size() < 40 && std::chrono::steady_clock::now() < deadline) {
    auto d = streams_.receive(200ms);
    // Only video fragments are read.
    if (!d || d->size() < 8 || (*d)[0] != 0xD0 || (*d)[1] != 1) continue;
    const uint8_t* p = d->data() + 4;
    // Only each frame's last fragment adds an 'M' or a '.', so each character is one frame.
    if (p[1] + 1 == p[2]) motion[p[3] >> 4] += (p[3] & 0x04) != 0 ? 'M' : '.';
  }
  ASSERT_GE(motion[1].size(), 40u);
  // 400 ms at 25 frames a second: 10 frames, one either way for the tick's timing.
  const size_t first = motion[1].find('M');
  const size_t last = motion[1].rfind('M');
  ASSERT_NE(first, std::string::npos) << motion[1];
  // The 'M's must form one unbroken run.
  EXPECT_EQ(motion[1].substr(first, last - first + 1), std::string(last - first + 1, 'M'))
      << "one run: " << motion[1];
  EXPECT_NEAR(static_cast<double>(last - first + 1), 10, 1) << motion[1];
  // 400 ms at 25 frames a second is 10 frames before the burst starts.
  EXPECT_NEAR(static_cast<double>(first), 10, 2) << "from 400 ms after the link";
  EXPECT_EQ(motion[0].find('M'), std::string::npos) << "channel 0 has no burst";
}

TEST_F(SimTest, ConfigurationChangeChangesTheStreamFormat) {
  startServer("127.3.0.10");
  ASSERT_TRUE(exchangeLink(streams_.port(), cifRecord(0x01)));
  ConfigurationRecord full = cifRecord(0x01);
  // 0x2B = 10 × 4 + 3 keeps sensitivity 10 with format bits 3.
  full.mode = 0x2B;  // PAL full
  full.frameRate = 1;
  Bytes configure(6);
  configure[0] = 3;
  full.write(configure.data() + 1);
  commands_.sendTo(address_, 8002, configure);
  const auto deadline = std::chrono::steady_clock::now() + 4s;
  bool seen = false;
  while (!seen && std::chrono::steady_clock::now() < deadline) {
    auto d = streams_.receive(200ms);
    link::VideoHeader header;
    // A video header datagram is 4 bytes of head plus a 5-byte header, 9 bytes in all.
    if (d && d->size() == 9 && (*d)[0] == 0xA0 && (*d)[1] == 1 &&
        link::parseVideoHeader(d->data() + 4, 5, header))
      seen = header.width == 704 && header.height == 576 && header.frameRateDivisor == 2;
  }
  EXPECT_TRUE(seen) << "a 704x576 header with divisor 2 follows the change";
}

Bytes mp3Packet(uint16_t sequence, bool padded, uint8_t fill, bool goodHeader = true) {
  // A 2-byte little-endian sequence number, then a 417-byte frame, or 418 bytes when padded.
  Bytes b(2 + (padded ? 418 : 417), fill);
  platform::writeLe16(b.data(), sequence);
  b[2] = 0xFF;
  b[3] = goodHeader ? 0xFB : 0xF3;  // 0xF3 is MPEG-2
  // 0x92 and 0x90 differ only in the MPEG audio header's padding bit, 0x02, which matches the
  // padded length.
  b[4] = padded ? 0x92 : 0x90;
  b[5] = 0x00;
  return b;
}

TEST_F(SimTest, Mp3FramesAreCheckedAndWritten) {
  const stationhub::testing::TempDir dir("vidarasim-mp3");
  const std::filesystem::path path = dir.file("out.mp3");
  ServerOptions options;
  options.mp3OutPath = path.string();
  startServer("127.3.0.11", options);

  // The sequence runs 65534, 65535, 0 and wraps without error. Then 2 follows 0, which is one
  // sequence error. The wrong-sized packet and the MPEG-2 one are both bad, so only the first four
  // frames are written.
  const Bytes packets[] = {
      mp3Packet(65534, false, 0x11),
      mp3Packet(65535, true, 0x22),
      mp3Packet(0, false, 0x33),
      mp3Packet(2, true, 0x44),                         // 1 is missing: a sequence error
      Bytes(2 + 416, 0),                                // wrong size: rejected
      mp3Packet(3, false, 0x55, /*goodHeader=*/false),  // not our format: counted, not written
  };
  for (const Bytes& p : packets) commands_.sendTo(address_, 8000, p);
  ASSERT_TRUE(waitStats([](const SimStats& s) { return s.mp3Packets == 6; }));
  const SimStats s = server_->stats();
  EXPECT_EQ(s.mp3SequenceErrors, 1u);
  EXPECT_EQ(s.mp3BadPackets, 2u);
  EXPECT_EQ(s.mp3FramesWritten, 4u);
  // The server is stopped before the file is read back, so it has finished writing.
  server_->stop();

  std::ifstream in(path, std::ios::binary);
  const Bytes written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Bytes expected;
  // The file holds the frames in order, each without its 2-byte sequence number.
  for (int i = 0; i < 4; ++i)
    expected.insert(expected.end(), packets[i].begin() + 2, packets[i].end());
  EXPECT_EQ(written, expected);
}

TEST_F(SimTest, SerialBytesAreEchoed) {
  startServer("127.3.0.12");
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  const sockaddr_in to = link::ipv4Address(address_.c_str(), 8100);
  ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to)), 0);
  Bytes sent(300);
  // Byte i is i × 7 modulo 256, so every position carries a known value.
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<uint8_t>(i * 7);
  // MSG_NOSIGNAL makes a closed peer give an error rather than a SIGPIPE that would end the test
  // process.
  ASSERT_EQ(::send(fd, sent.data(), sent.size(), MSG_NOSIGNAL), 300);
  Bytes got;
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  while (got.size() < sent.size() && std::chrono::steady_clock::now() < deadline) {
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, 100) <= 0) continue;
    uint8_t buffer[512];
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    // The peer closing, or a read error, ends the loop early. The comparison below then fails on
    // the short echo.
    if (n <= 0) break;
    got.insert(got.end(), buffer, buffer + n);
  }
  ::close(fd);
  EXPECT_EQ(got, sent);
}

}  // namespace
}  // namespace stationhub::vidarasim
