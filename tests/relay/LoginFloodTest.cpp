// A login flood from another address while two clients watch, at a tenth of
// the relay's timing: the test thread is the window thread and fires the
// expiry tick every 200 ms instead of 2 s, and the clients send a keep-alive
// every 100 ms instead of every second, so a client whose keep-alives wait
// behind the flood for a (scaled) second loses its slot and its stream.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <thread>

#include "tests/relay/RelayFixture.h"

namespace stationhub::relay::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kLogin = 1, kKeepAlive = 2;

long residentKilobytes() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

using LoginFloodTest = RelayFixture;

TEST_F(LoginFloodTest, ClientsAlreadyInKeepTheirStreamWhileAnotherAddressFloodsLogins) {
  startRelay();
  auto viewer = client();
  auto recorder = client();
  viewer->request(kLogin, 0, 0);
  recorder->request(kLogin, 0, 1);
  ASSERT_TRUE(listenerRead(2));
  [[maybe_unused]] const long residentBefore = residentKilobytes();

  // 3000 logins in about two seconds from eight ports of another address, all
  // for the channel the viewer watches.
  constexpr int kFloodLogins = 3000;
  std::atomic<int> floodSent{0};
  std::thread flood([&] {
    std::vector<std::unique_ptr<TestClient>> ports;
    for (int i = 0; i < 8; ++i) ports.push_back(client("127.1.0.9"));
    std::this_thread::sleep_for(300ms);
    for (int i = 0; i < kFloodLogins; ++i) {
      ports[static_cast<size_t>(i % 8)]->request(kLogin, 0, 0);
      floodSent.store(i + 1);
      if (i % 15 == 14) std::this_thread::sleep_for(10ms);
    }
  });

  const std::vector<uint8_t> frame(500, 7);
  TestClient* const watchers[2] = {viewer.get(), recorder.get()};
  Clock::time_point lastPacket[2];
  Clock::duration longestGap[2] = {};
  int packets[2] = {};
  const auto start = Clock::now();
  lastPacket[0] = lastPacket[1] = start;
  auto nextFrame = start, nextKeepAlive = start, nextExpiry = start + 200ms;
  uint32_t frameNumber = 0;
  // Bounded: four seconds, the flood's two and as much again after it.
  while (Clock::now() - start < 4s) {
    const auto now = Clock::now();
    if (now >= nextFrame) {
      for (int ch = 0; ch < 2; ++ch)
        relay_->onDataStreamReady(0, ch, true, ++frameNumber, true, frame.data(),
                                  static_cast<int>(frame.size()));
      if (loop_.isTimerSet(kDrainTimer)) loop_.fireTimer(kDrainTimer);
      nextFrame += 10ms;
    }
    if (now >= nextKeepAlive) {
      viewer->request(kKeepAlive, 0, 0);
      recorder->request(kKeepAlive, 0, 1);
      nextKeepAlive += 100ms;
    }
    if (now >= nextExpiry) {
      ASSERT_TRUE(loop_.fireTimer(kExpiryTimer));
      nextExpiry += 200ms;
    }
    loop_.pump();
    if (loop_.isTimerSet(kLoginTimer)) loop_.fireTimer(kLoginTimer);
    for (int w = 0; w < 2; ++w) {
      while (!watchers[w]->receive(0).empty()) {
        const auto at = Clock::now();
        longestGap[w] = std::max(longestGap[w], at - lastPacket[w]);
        lastPacket[w] = at;
        ++packets[w];
      }
    }
    std::this_thread::sleep_for(2ms);
  }
  flood.join();
  ASSERT_EQ(floodSent.load(), kFloodLogins);
  const auto end = Clock::now();

  for (int w = 0; w < 2; ++w) {
    const auto gap = std::max(longestGap[w], end - lastPacket[w]);
    EXPECT_LT(gap, 1s) << "client " << w << ": "
                       << std::chrono::duration_cast<std::chrono::milliseconds>(gap).count()
                       << " ms without a packet";
    EXPECT_GT(packets[w], 200) << "client " << w;
  }
  EXPECT_EQ(ntohs(relay_->table().snapshot(0, 0, 0).address.sin_port), viewer->port());
  EXPECT_EQ(relay_->table().snapshot(0, 0, 0).inUse, 1);
  EXPECT_EQ(relay_->table().snapshot(0, 1, 0).inUse, 1);

  // The flood ran some two seconds, so two or three seconds' worth of its
  // logins got in and the rest were ignored and counted.
  ASSERT_TRUE(waitFor([&] { return relay_->listener().datagramsRead() >= 2 + kFloodLogins; }));
  const uint64_t ignored = relay_->listener().loginsIgnored();
  EXPECT_GE(ignored, static_cast<uint64_t>(kFloodLogins - 4 * LoginRateBound::kLoginsPerSecond));
  EXPECT_EQ(relay_->stats().clients(0, 0).loginsIgnored.get(), ignored);

  // The log: at most the bound of LOGIN lines from the flooding address in
  // any one second, the rest summarised.
  loop_.advance(2000ms);  // one more expiry tick writes the last summary
  std::map<std::string, int> floodLinesPerSecond;
  int summaries = 0;
  for (const std::string& line : logLines()) {
    if (line.find("LOGIN : ") != std::string::npos &&
        line.find("from IP:127.1.0.9,") != std::string::npos)
      ++floodLinesPerSecond[line.substr(0, 19)];
    summaries += line.find("more LOGIN lines from 127.1.0.9") != std::string::npos;
  }
  for (const auto& [second, lines] : floodLinesPerSecond)
    EXPECT_LE(lines, EventLog::kSourceLinesPerSecond) << second;
  EXPECT_GE(summaries, 2);
  const auto logBytes = std::filesystem::file_size(dir_.file("Stationhub.log"));
  EXPECT_LT(logBytes, 16u * 1024u) << "the log grew by more than a flood of its rate allows";

  // Nothing is allocated per login: the process grew by little more than
  // the flood's own eight sockets. (ThreadSanitizer's shadow memory grows
  // with every thread's work, so there the figure says nothing.)
#ifndef __SANITIZE_THREAD__
  EXPECT_LT(residentKilobytes() - residentBefore, 4096);
#endif
}

}  // namespace
}  // namespace stationhub::relay::testing
