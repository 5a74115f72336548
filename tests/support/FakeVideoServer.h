#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "devicelink/DeviceProtocol.h"
#include "link/UdpEndpoint.h"

namespace stationhub::devicelink::testing {

// A small scripted video server for engine tests. It takes a loopback address
// of its own in 127.2.0.0/16 (the first one whose ports 8000-8002 and TCP 8100
// are free, so test processes running side by side never collide), answers on
// a thread of its own as its script says, and records what it received.
// Replies and streams go where the link request said, as the real device does.
class FakeVideoServer {
 public:
  FakeVideoServer();
  ~FakeVideoServer();

  bool ok() const { return ok_; }
  const std::string& address() const { return address_; }
  uint32_t addressValue() const { return addressValue_; }

  // --- Script (set before the exchange it concerns).
  // Link request answer: a status reply with this code, unless silent or oversized.
  std::atomic<int> linkStatus{0};
  std::atomic<bool> linkSilent{false};
  std::atomic<int> linkReplyLength{5};  // bytes of the link reply (5 is the right length)
  std::atomic<int> probeStatus{0};
  std::atomic<bool> answerKeepAlives{true};
  std::atomic<bool> answerQueries{true};
  std::atomic<int> configStatus{0};
  std::atomic<bool> configSilent{false};
  std::atomic<int> configReplyLength{6};
  // Sends an unsolicited keep-alive reply before each answer to a link request,
  // query or configuration command.
  std::atomic<bool> keepAliveBeforeAnswers{false};
  // While false the server leaves its serial channel unread, as a hung device does.
  std::atomic<bool> readSerial{true};

  void setServerRecord(const ConfigurationRecord& record);

  // --- Recorded traffic.
  struct Seen {
    int linkRequests = 0;
    int probes = 0;
    LinkRequest lastLink;
    int keepAlives = 0;
    int queries = 0;
    int configurations = 0;
    ConfigurationRecord configured;
    int resets = 0;
    int unlinks = 0;
    std::vector<uint16_t> mp3Sequences;
    std::vector<size_t> mp3Sizes;
    std::vector<uint8_t> serialReceived;
    bool serialAccepted = false;
  };
  Seen seen() const;
  // Waits (bounded) until pred(seen()) holds.
  template <typename Pred>
  bool waitFor(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return pred(seen_); });
  }

  // --- Sending on the test's command, from the server's address.
  // A keep-alive reply to the link's reply port (from the last link request).
  void sendKeepAliveReply();
  void sendReply(const uint8_t* data, size_t size);
  // A stream datagram to the link's stream port (from the last link request).
  void sendStream(const uint8_t* data, size_t size);
  // Raw bytes on the serial channel.
  bool sendSerial(const uint8_t* data, size_t size);

 private:
  void run();
  void handleLink(const uint8_t* data, size_t size);
  void handleCommand(const uint8_t* data, size_t size);
  void replyTo(const uint8_t* data, size_t size);

  bool ok_ = false;
  std::string address_;
  uint32_t addressValue_ = 0;
  link::UdpEndpoint audioOut_;  // 8000
  link::UdpEndpoint linkPort_;  // 8001
  link::UdpEndpoint command_;   // 8002
  link::UdpEndpoint serialListen_;
  link::UdpEndpoint serial_;  // accepted connection; guarded by mutex_ for sends

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  Seen seen_;
  ConfigurationRecord serverRecord_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace stationhub::devicelink::testing
