/*
 * Checks the stream assembler's rules, which rebuild video and audio frames from fragment
 * datagrams and report headers, frame drops and motion to a sink. Each case builds fragments or
 * headers, feeds them through dispatch with a channel-enable mask, and compares the lines the
 * EventLog wrote with the expected outcome. The tests cover gaps, repeats, resuming at key frames,
 * frame-number wrap, the separate slots per channel and kind, malformed datagrams, the
 * frame-buffer limit and reset. The datagram pool's order and capacity are checked at the end.
 */
#include "devicelink/StreamAssembler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devicelink/DatagramPool.h"

namespace stationhub::devicelink {
namespace {

// Writes each event as a short line, so a case states its whole outcome.
class EventLog : public StreamEventSink {
 public:
  // One line per callback, in call order; a case passes only if the whole sequence matches.
  std::vector<std::string> events;
  // Copy of the payload of the latest header or frame, used to check byte order and what a header
  // passes on.
  std::vector<uint8_t> lastData;

  void FrameDrop(int32_t channel) override { events.push_back("drop " + std::to_string(channel)); }
  void HeadStreamReady(int32_t channel, bool video, const uint8_t* data, int32_t size) override {
    events.push_back(std::string("head ") + (video ? "v" : "a") + std::to_string(channel) + " n" +
                     std::to_string(size));
    lastData.assign(data, data + size);
  }
  // The line holds channel, frame number, the key flag as 0 or 1, and the byte count, e.g. "data
  // v0 f10 k1 n30" for three 10-byte fragments.
  void DataStreamReady(int32_t channel, bool video, int32_t frameNumber, bool key,
                       const uint8_t* data, int32_t size) override {
    events.push_back(std::string("data ") + (video ? "v" : "a") + std::to_string(channel) + " f" +
                     std::to_string(frameNumber) + " k" + std::to_string(key) + " n" +
                     std::to_string(size));
    lastData.assign(data, data + size);
  }
  void MotionDetected(int32_t channel) override {
    events.push_back("motion " + std::to_string(channel));
  }
};

// One fragment: kind, frame number, index, count, flags, data bytes. Its data
// bytes all hold the index plus one, so the delivered order can be checked.
struct Frag {
  uint8_t kind;
  uint8_t frame;
  uint8_t index;
  uint8_t count;
  uint8_t flags;
  // Ten data bytes unless a case gives another size, so a frame of n fragments reports n times 10
  // bytes.
  size_t size = 10;
};

// One-letter names keep the case tables short; the flag byte also carries the channel, as the
// expected events in the mixed-channel case show.
constexpr uint8_t V = kKindVideo;
constexpr uint8_t A = kKindAudio;
constexpr uint8_t K = kFlagKey;
constexpr uint8_t M = kFlagMotion;

struct AssemblyCase {
  const char* name;
  std::vector<Frag> fragments;
  std::vector<std::string> events;
};

class Reassembly : public ::testing::TestWithParam<AssemblyCase> {};

TEST_P(Reassembly, FiresTheExpectedEvents) {
  const AssemblyCase& c = GetParam();
  EventLog log;
  StreamAssembler assembler(log);
  // Sized for the largest fragment payload and datagram the protocol allows, so every case's
  // fragment fits.
  uint8_t data[kFragmentDataMax];
  uint8_t datagram[kStreamDatagramMax];
  for (const Frag& f : c.fragments) {
    std::fill(data, data + f.size, static_cast<uint8_t>(f.index + 1));
    const size_t n = buildFragment(datagram, sizeof(datagram), f.kind, f.frame, f.index, f.count,
                                   f.flags, data, f.size);
    ASSERT_GT(n, 0u);
    // A well-formed datagram is counted whole, even when it fires nothing or is ignored as a
    // repeat or a late fragment.
    EXPECT_EQ(assembler.dispatch(datagram, n, 0xFF), n);
  }
  EXPECT_EQ(log.events, c.events);
}

// Every dispatch passes the mask 0xFF, so enables never hide an event here. The gap cases show
// that only video withholds non-key frames after a loss. Audio reports each gap and still
// delivers. Frame numbers 255 then 0 wrap without loss, and a step backwards also counts as no
// loss.
INSTANTIATE_TEST_SUITE_P(
    Rules, Reassembly,
    ::testing::Values(
        AssemblyCase{"ThreeFragmentKeyFrame",
                     {{V, 10, 0, 3, 0}, {V, 10, 1, 3, 0}, {V, 10, 2, 3, K}},
                     {"data v0 f10 k1 n30"}},
        AssemblyCase{"KeyAndMotionCountFromTheLastFragment",
                     {{V, 10, 0, 2, K | M}, {V, 10, 1, 2, 0}},
                     {"data v0 f10 k0 n20"}},
        AssemblyCase{"FragmentGapGivesTheFrameUpAndLateFragmentIsIgnored",
                     {{V, 10, 0, 3, K}, {V, 10, 2, 3, K}, {V, 10, 1, 3, K}},
                     {"drop 0"}},
        AssemblyCase{"RepeatedFragmentIgnored",
                     {{V, 10, 0, 3, K}, {V, 10, 1, 3, K}, {V, 10, 1, 3, K}, {V, 10, 2, 3, K}},
                     {"data v0 f10 k1 n30"}},
        AssemblyCase{"VideoResumesOnlyAtKeyFrameWithOneDrop",
                     {{V, 10, 0, 1, K},
                      {V, 12, 0, 1, 0},
                      {V, 13, 0, 1, 0},
                      {V, 15, 0, 1, 0},
                      {V, 16, 0, 1, K},
                      {V, 17, 0, 1, 0}},
                     {"data v0 f10 k1 n10", "drop 0", "data v0 f16 k1 n10", "data v0 f17 k0 n10"}},
        AssemblyCase{"VideoGapToKeyFrameDeliversIt",
                     {{V, 10, 0, 1, K}, {V, 12, 0, 1, K}},
                     {"data v0 f10 k1 n10", "drop 0", "data v0 f12 k1 n10"}},
        AssemblyCase{
            "AudioGapStillDelivers",
            {{A, 10, 0, 1, 0x10}, {A, 12, 0, 1, 0x10}, {A, 14, 0, 1, 0x10}},
            {"data a1 f10 k0 n10", "drop 1", "data a1 f12 k0 n10", "drop 1", "data a1 f14 k0 n10"}},
        AssemblyCase{"NewFrameWhileInProgressThrowsOldDataAway",
                     {{V, 10, 0, 2, K}, {V, 11, 0, 1, K, 7}},
                     {"drop 0", "data v0 f11 k1 n7"}},
        AssemblyCase{"Frame255ThenZeroIsNoLoss",
                     {{V, 255, 0, 1, 0}, {V, 0, 0, 1, 0}},
                     {"data v0 f255 k0 n10", "data v0 f0 k0 n10"}},
        AssemblyCase{"StepBackwardsIsNoLoss",
                     {{V, 10, 0, 1, 0}, {V, 4, 0, 1, 0}},
                     {"data v0 f10 k0 n10", "data v0 f4 k0 n10"}},
        AssemblyCase{"CompletedFrameRepeatedIsIgnored",
                     {{V, 10, 0, 1, 0}, {V, 10, 0, 1, 0}},
                     {"data v0 f10 k0 n10"}},
        AssemblyCase{"WithheldFrameStillReportsMotion",
                     {{V, 10, 0, 1, K}, {V, 12, 0, 1, M}},
                     {"data v0 f10 k1 n10", "drop 0", "motion 0"}},
        AssemblyCase{"AudioMotionBitIsNotRead", {{A, 10, 0, 1, M}}, {"data a0 f10 k0 n10"}},
        AssemblyCase{"JoiningMidFrameDropsOnceUntilKeyFrame",
                     {{V, 10, 1, 3, 0}, {V, 10, 2, 3, 0}, {V, 11, 0, 1, 0}, {V, 12, 0, 1, K}},
                     {"drop 0", "data v0 f12 k1 n10"}},
        AssemblyCase{"FragmentCountZeroNeverCompletes",
                     {{V, 10, 0, 0, K}, {V, 11, 0, 1, K}},
                     {"drop 0", "data v0 f11 k1 n10"}},
        AssemblyCase{
            "ChannelsAndKindsHaveSeparateSlots",
            {{V, 10, 0, 2, 0x35}, {A, 50, 0, 1, 0x30}, {V, 10, 1, 2, 0x35}, {V, 7, 0, 1, 0x21}},
            {"data a3 f50 k0 n10", "data v3 f10 k1 n20", "motion 3", "data v2 f7 k1 n10"}},
        AssemblyCase{
            "EmptyFragmentCompletesAnEmptyFrame", {{V, 1, 0, 1, K, 0}}, {"data v0 f1 k1 n0"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StreamAssembler, FrameDataArrivesInIndexOrder) {
  EventLog log;
  StreamAssembler assembler(log);
  uint8_t datagram[64];
  for (uint8_t i = 0; i < 3; ++i) {
    // Fragment i holds bytes 2i and 2i+1, so the frames concatenated in index order read 0 to 5.
    const uint8_t data[2] = {static_cast<uint8_t>(i * 2), static_cast<uint8_t>(i * 2 + 1)};
    const size_t n = buildFragment(datagram, sizeof(datagram), V, 3, i, 3, K, data, 2);
    assembler.dispatch(datagram, n, 0);
  }
  EXPECT_EQ(log.lastData, (std::vector<uint8_t>{0, 1, 2, 3, 4, 5}));
}

TEST(StreamAssembler, HeadersServeEveryEnabledChannelInOrder) {
  EventLog log;
  StreamAssembler assembler(log);
  uint8_t video[16];
  uint8_t audio[16];
  const size_t vn =
      buildVideoHeader(video, sizeof(video), {.width = 352, .height = 288, .frameRateDivisor = 1});
  const size_t an = buildAudioHeader(audio, sizeof(audio), {.sampleRate = 8000, .bitRate = 32000});

  // The audio header comes from the mask's high nibble and the video headers from its low one;
  // each enabled channel gets its own callback, lowest channel first.
  assembler.dispatch(video, vn, 0x25);  // video 0 and 2, audio 1 (never set alone by the rules)
  assembler.dispatch(audio, an, 0x25);
  EXPECT_EQ(log.events, (std::vector<std::string>{"head v0 n5", "head v2 n5", "head a1 n9"}));
  // The audio callback gets the 9 bytes after the 4-byte datagram head, not the whole header.
  EXPECT_EQ(log.lastData, std::vector<uint8_t>(audio + 4, audio + 13));

  log.events.clear();
  EXPECT_EQ(assembler.dispatch(video, vn, 0), vn);  // counted, but no channel is on
  EXPECT_EQ(assembler.dispatch(audio, an, 0x0F), an);
  EXPECT_TRUE(log.events.empty());

  // A header with the wrong length for its kind is ignored, yet counted.
  video[2] = 6;
  // One byte longer than a video header: the assembler rejects it by length but still returns the
  // full count.
  uint8_t longer[16] = {};
  std::copy(video, video + vn, longer);
  EXPECT_EQ(assembler.dispatch(longer, vn + 1, 0x0F), vn + 1);
  EXPECT_TRUE(log.events.empty());
}

TEST(StreamAssembler, MalformedDatagramsFireNothingAndCountOnlyPastTheLengthChecks) {
  EventLog log;
  StreamAssembler assembler(log);
  // The first two fail the length checks and count 0 bytes. The other three pass them and count
  // all 8 bytes, yet their type, kind or flags stop any event.
  const uint8_t tooShort[6] = {0xD0, 1, 2, 0, 0, 0};
  const uint8_t lengthLies[8] = {0xD0, 1, 9, 0, 0, 0, 1, 0};
  const uint8_t otherType[8] = {0xB0, 1, 4, 0, 0, 0, 1, K};
  const uint8_t otherKind[8] = {0xD0, 3, 4, 0, 0, 0, 1, K};
  const uint8_t reserved[8] = {0xD0, 1, 4, 0, 0, 0, 1, 0x41};
  EXPECT_EQ(assembler.dispatch(tooShort, 6, 0xFF), 0u);
  EXPECT_EQ(assembler.dispatch(lengthLies, 8, 0xFF), 0u);
  EXPECT_EQ(assembler.dispatch(otherType, 8, 0xFF), 8u);
  EXPECT_EQ(assembler.dispatch(otherKind, 8, 0xFF), 8u);
  EXPECT_EQ(assembler.dispatch(reserved, 8, 0xFF), 8u);
  EXPECT_TRUE(log.events.empty());
}

// Each datagram has an 8-byte head and 65000 data bytes. Fragments 0 to 11 fit the frame buffer,
// giving 12 x 65000 = 780000 bytes. The 13th fragment's data is skipped, but as the last index it
// still completes the frame.
TEST(StreamAssembler, DataBeyondTheFrameBufferIsSkippedAndTheFrameStillDelivered) {
  // Through the engine a datagram holds at most 1492 data bytes; fed directly,
  // large fragments show the frame-buffer limit: 13 x 65000 bytes do not fit.
  EventLog log;
  StreamAssembler assembler(log);
  constexpr size_t kData = 65000;
  std::vector<uint8_t> datagram(8 + kData, 0x55);
  datagram[0] = kTypeFragment;
  datagram[1] = kKindVideo;
  // The little-endian length covers the four bytes after it plus the data: 65000 + 4 = 65004,
  // written as low byte 0xEC then high byte 0xFD.
  datagram[2] = static_cast<uint8_t>((kData + 4) & 0xFF);
  datagram[3] = static_cast<uint8_t>((kData + 4) >> 8);
  for (uint8_t i = 0; i < 13; ++i) {
    datagram[4] = 1;
    datagram[5] = i;
    datagram[6] = 13;
    datagram[7] = K;
    assembler.dispatch(datagram.data(), datagram.size(), 0);
  }
  ASSERT_EQ(log.events.size(), 1u);
  EXPECT_EQ(log.events[0], "data v0 f1 k1 n" + std::to_string(12 * kData));
}

TEST(StreamAssembler, ResetForgetsTheCurrentFrameAndTheDropFlag) {
  EventLog log;
  StreamAssembler assembler(log);
  uint8_t datagram[32];
  const uint8_t data[1] = {1};
  // Starting at index 1 of frame 10 means joining mid-frame, which gives a drop and marks the
  // video slot as waiting for a key frame.
  assembler.dispatch(datagram, buildFragment(datagram, 32, V, 10, 1, 2, 0, data, 1), 0);
  ASSERT_EQ(log.events, std::vector<std::string>{"drop 0"});
  assembler.reset();
  EXPECT_EQ(assembler.slot(0).currentFrame, -1);
  EXPECT_FALSE(assembler.slot(0).dropped);
  // After the reset a non-key frame is delivered again, and a late frame 10 too.
  assembler.dispatch(datagram, buildFragment(datagram, 32, V, 10, 0, 1, 0, data, 1), 0);
  EXPECT_EQ(log.events.back(), "data v0 f10 k0 n1");
}

// The pool has 100 buffers that hand datagrams out in the order they were put. When every buffer
// is taken, put refuses even a zero-length datagram. Releasing each buffer after takeReady returns
// it to the free count.
TEST(DatagramPool, HundredBuffersInOrderThenDrops) {
  DatagramPool pool;
  uint8_t datagram[1500];
  for (int i = 0; i < 100; ++i) {
    datagram[0] = static_cast<uint8_t>(i);
    ASSERT_TRUE(pool.put(datagram, 10 + i)) << i;
  }
  EXPECT_FALSE(pool.put(datagram, 10));  // the 101st is dropped
  EXPECT_EQ(pool.freeCount(), 0);
  EXPECT_FALSE(pool.put(datagram, 0));
  for (int i = 0; i < 100; ++i) {
    const int b = pool.takeReady();
    ASSERT_GE(b, 0);
    EXPECT_EQ(pool.data(b)[0], i);
    EXPECT_EQ(pool.length(b), static_cast<size_t>(10 + i));
    pool.release(b);
  }
  // With nothing ready, takeReady returns -1 rather than blocking.
  EXPECT_EQ(pool.takeReady(), -1);
  EXPECT_EQ(pool.freeCount(), 100);
  // 1500 bytes is the largest length a buffer takes; one byte more is refused even though buffers
  // are free.
  EXPECT_TRUE(pool.put(datagram, 1500));
  EXPECT_FALSE(pool.put(datagram, 1501));
}

}  // namespace
}  // namespace stationhub::devicelink
