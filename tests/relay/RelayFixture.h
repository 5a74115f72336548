#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/ManualEventLoop.h"
#include "relay/RelayServer.h"
#include "tests/relay/RelayTestSupport.h"

namespace stationhub::relay::testing {

// A whole relay core on loopback with ports of the system's choice, driven by
// the manual window thread: timers fire only when the test says so.
class RelayFixture : public ::testing::Test {
 protected:
  static constexpr const char* kRelayIp = "127.1.0.1";

  // `bindAddress` empty binds the relay to all local addresses.
  void startRelay(LocalClock clock = {}, const std::string& bindAddress = kRelayIp) {
    RelayOptions options;
    options.configPath = dir_.file("Stationhub.cfg");
    options.logPath = dir_.file("Stationhub.log");
    options.bindAddress = bindAddress;
    options.relayPort = 0;
    options.uplinkBasePort = 0;
    options.timing.pollerStep = std::chrono::milliseconds(1);
    options.timing.linkStep = std::chrono::milliseconds(1);
    relay_ = std::make_unique<RelayServer>(loop_, options, std::move(clock));
    for (int s = 0; s < kLinkedStations; ++s) relay_->attachStation(s, &controls_[s]);
    ASSERT_TRUE(relay_->start(/*pressRun=*/false));
  }

  void TearDown() override {
    if (relay_) relay_->exit();
  }

  std::unique_ptr<TestClient> client(const char* ip = "127.1.0.1") {
    auto c = std::make_unique<TestClient>(ip);
    c->relayIp = kRelayIp;
    c->relayPort = relay_->relayPort();
    return c;
  }

  // Waits until the listener has read `count` datagrams in all, then lets the
  // logins among them be carried out, as the login timer does a pause later.
  bool listenerRead(uint64_t count) {
    if (!waitFor([&] { return relay_->listener().datagramsRead() >= count; })) return false;
    carryOutLogins();
    return true;
  }

  // Delivers the listener's word that logins wait and fires the login timer
  // until nothing waits any more (at most a few ticks).
  void carryOutLogins() {
    loop_.pump();
    for (int tick = 0; tick < 4 && loop_.isTimerSet(kLoginTimer); ++tick)
      loop_.fireTimer(kLoginTimer);
  }

  void expiryTicks(int n) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(loop_.fireTimer(kExpiryTimer));
  }

  std::vector<std::string> logLines() const { return readLines(dir_.file("Stationhub.log")); }

  TempDir dir_;
  platform::ManualEventLoop loop_;
  FakeStationControl controls_[kLinkedStations];
  std::unique_ptr<RelayServer> relay_;
};

}  // namespace stationhub::relay::testing
