#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/relay/RelayFixture.h"
#include "tests/support/ChildProcess.h"

namespace stationhub::relay::testing {
namespace {

using stationhub::testing::ChildProcess;
using namespace std::chrono_literals;

// Set for the copy of a test that runs inside a private network namespace.
constexpr const char* kInsideVariable = "STATIONHUB_PRIVATE_NETWORK";

// A relay bound to all addresses of a host with several addresses on one
// network: a client takes its stream only from the address it logged in to,
// so the relay must answer each client from there and not from the address
// the system would pick. On Linux the whole of 127.0.0.0/8 is local, which
// makes loopback such a host (the system picks 127.0.0.1).
//
// The relay binds 0.0.0.0, so the test runs again inside a private network
// namespace of its own where the system grants one to an unprivileged user:
// nothing from outside can reach the relay there. Elsewhere it runs on the
// host's loopback, which is safe too: the relay's ports are the system's
// choice, it only answers requests, and the only requests come from the
// test's loopback clients.
class MultiAddressRelayTest : public RelayFixture {
 protected:
  // True when this run should start its copy in a private network instead of
  // running itself: not inside one already, and one can be had.
  static bool privateNetworkAvailable() {
    if (std::getenv(kInsideVariable) != nullptr) return false;
    ChildProcess probe({"unshare", "-rn", "sh", "-c", "ip link set lo up"});
    return probe.started() && probe.waitExit(10s) == 0;
  }

  // Runs the current test alone in a fresh private network with its loopback up.
  static void runInPrivateNetwork() {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter =
        std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    ChildProcess copy(
        {"unshare", "-rn", "sh", "-c",
         std::string("ip link set lo up && exec env ") + kInsideVariable + "=1 \"$0\" \"$1\"", self,
         filter},
        ChildProcess::Streams::Merged);
    ASSERT_TRUE(copy.started());
    EXPECT_EQ(copy.waitExit(60s), 0) << copy.output();
    EXPECT_NE(copy.output().find("[  PASSED  ] 1 test"), std::string::npos) << copy.output();
  }

  // Receives `count` packets on `client`, each from `relayIp` and the relay port.
  void expectPacketsFrom(TestClient& client, const char* relayIp, int count) {
    for (int i = 0; i < count; ++i) {
      sockaddr_in from{};
      ASSERT_FALSE(client.receive(2000000, &from).empty()) << "packet " << i << " of " << count;
      ASSERT_EQ(link::addressText(from), relayIp) << "packet " << i;
      ASSERT_EQ(link::portOf(from), relay_->relayPort()) << "packet " << i;
    }
    EXPECT_TRUE(client.receive(0).empty()) << "more than " << count << " packets";
  }
};

// Two viewers of one channel log in to two addresses of the relay; each gets
// its headers at login, later headers, audio and a video frame of thirty
// fragments (sent as segmented runs) from the address it logged in to.
TEST_F(MultiAddressRelayTest, RelayBoundToAllAddressesAnswersEachClientFromTheAddressItAsked) {
  if (privateNetworkAvailable()) return runInPrivateNetwork();

  startRelay({}, /*bindAddress=*/"");
  const uint8_t videoHeader[link::kVideoHeaderSize] = {1, 2, 3, 4, 5};
  relay_->onHeadStreamReady(0, 1, true, videoHeader, sizeof(videoHeader));
  const char* relayIps[] = {"127.1.0.2", "127.1.0.3"};
  std::unique_ptr<TestClient> viewers[] = {client("127.1.0.21"), client("127.1.0.22")};
  for (int i = 0; i < 2; ++i) {
    viewers[i]->relayIp = relayIps[i];
    viewers[i]->request(1, 0, 1);  // login
  }
  ASSERT_TRUE(listenerRead(2));

  const uint8_t audioHeader[link::kAudioHeaderSize] = {9, 8, 7, 6, 5, 4, 3, 2, 1};
  relay_->onHeadStreamReady(0, 1, false, audioHeader, sizeof(audioHeader));
  std::vector<uint8_t> frame(30 * link::kFragmentSize, 0x33);
  relay_->onDataStreamReady(0, 1, false, 1, false, frame.data(), 200);
  relay_->onDataStreamReady(0, 1, true, 1, true, frame.data(), static_cast<int>(frame.size()));
  for (int tick = 0; tick < 100 && relay_->fanOut().hasQueued(); ++tick)
    ASSERT_TRUE(loop_.fireTimer(kDrainTimer));
  ASSERT_FALSE(relay_->fanOut().hasQueued());

  // Video header and pacing at login, the audio header, audio, 30 fragments.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(relayIps[i]);
    expectPacketsFrom(*viewers[i], relayIps[i], 2 + 1 + 1 + 30);
  }
}

}  // namespace
}  // namespace stationhub::relay::testing
