#include "link/StreamWatch.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace stationhub::link {
namespace {

// The window's tick count wraps like a 32-bit millisecond count: a run that
// starts just before the wrap goes stale, logs in again and times its frames
// as one that does not.
TEST(StreamWatch, TimesStayRightAcrossTheTickCountsWrap) {
  for (const uint32_t start : {uint32_t{1000}, uint32_t{0xFFFFFFFF - 3000}}) {
    SCOPED_TRACE(start);
    StreamWatch watch;
    watch.start(start, 7);
    EXPECT_EQ(watch.signal(), StreamWatch::Signal::kConnecting);
    uint32_t now = start;
    // Ten frames a second for two seconds, the watch ticking every 500 ms.
    for (int i = 1; i <= 20; ++i) {
      now += 100;
      watch.noteVideoFrame(now);
      if (i % 5 == 0) {
        EXPECT_FALSE(watch.tick(now, 7 + static_cast<uint64_t>(i)));
      }
    }
    EXPECT_EQ(watch.signal(), StreamWatch::Signal::kLive);
    EXPECT_NEAR(watch.frameRate(), 10.0, 0.5);
    // No frame and no packet from now on: stale after 2 s, and a new login is
    // due 10 s after the last packet, then 20 s after that.
    const uint32_t lastPacket = now;
    int relogins = 0;
    for (int i = 1; i <= 60; ++i) {
      now += 500;
      if (watch.tick(now, 27)) {
        ++relogins;
        EXPECT_TRUE(now - lastPacket == 10000 || now - lastPacket == 30000) << now - lastPacket;
      }
      if (now - lastPacket == 1500) {
        EXPECT_EQ(watch.signal(), StreamWatch::Signal::kLive);
      }
      if (now - lastPacket == 2000) {
        EXPECT_EQ(watch.signal(), StreamWatch::Signal::kNoSignal);
      }
    }
    EXPECT_EQ(relogins, 2);
    EXPECT_EQ(watch.relogins(), 2);
    EXPECT_EQ(watch.frameRate(), 0.0);
    watch.stop();
    EXPECT_EQ(watch.signal(), StreamWatch::Signal::kStopped);
  }
}

// While the relay stays silent the new logins come ever less often (10 s,
// then 20, 40 and at most 60 s apart), so a channel nobody sends costs the
// relay few log lines; the first packet brings the interval back to 10 s, so
// a relay that restarts later is caught within its first interval again.
TEST(StreamWatch, NewLoginsBackOffWhileSilentAndComeBackToTenSecondsWithPackets) {
  StreamWatch watch;
  uint32_t now = 5000;
  watch.start(now, 0);
  std::vector<uint32_t> loginsAt;  // seconds after the start
  uint64_t packets = 0;
  for (int i = 1; i <= 2 * 400; ++i) {
    now += 500;
    if (i == 2 * 250) ++packets;  // one packet at 250 s
    if (watch.tick(now, packets)) loginsAt.push_back((now - 5000) / 1000);
  }
  EXPECT_EQ(loginsAt, (std::vector<uint32_t>{10, 30, 70, 130, 190, 260, 280, 320, 380}))
      << "10 s, 20, 40, 60, 60; after the packet at 250 s: 10 s, 20, 40, 60";
  EXPECT_EQ(watch.reloginInterval(), StreamWatch::kReloginMax);
  // A new run starts at 10 s again.
  watch.start(now, packets);
  EXPECT_EQ(watch.reloginInterval(), StreamWatch::kReloginAfter);
}

}  // namespace
}  // namespace stationhub::link
