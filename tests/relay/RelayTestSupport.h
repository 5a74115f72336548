/*
 * Test helpers for the relay. TestClient is a UDP client on a loopback address: it sends
 * eight-byte relay requests or raw bytes to relayIp:relayPort and reads single datagrams back.
 * RecordingSender stands in for the fan-out's packet sender and keeps every packet with its peer
 * and local address. FakeStationControl stands in for the station link and records each call as a
 * line of text. Each fake guards its lists with its own mutex, so a test thread can read copies
 * while relay threads add to them. relayPort is 0 until a test sets it to the relay's port.
 */
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "link/RelayProtocol.h"
#include "link/UdpEndpoint.h"
#include "relay/StationControl.h"
#include "relay/StreamFanOut.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

namespace stationhub::relay::testing {

using stationhub::testing::readFile;
using stationhub::testing::readLines;
using stationhub::testing::TempDir;
using stationhub::testing::waitFor;

// Builds an IPv4 socket address from a dotted address and a port through link::ipv4Address.
inline sockaddr_in address(const char* ip, uint16_t port) {
  return link::ipv4Address(ip, port);
}

// A relay client on its own loopback socket: sends requests, reads packets.
class TestClient {
 public:
  // Port 0 is passed to Create, so the local port is whatever the endpoint ends up with; port()
  // reads it back. The default ip is the same loopback address relayIp starts with.
  explicit TestClient(const char* ip = "127.1.0.1") : ip_(ip) {
    endpoint_.Create(0, link::UdpEndpoint::kDatagram, ip);
  }
  // The fields are narrowed to their wire widths, 16 bits for command and 8 for station and
  // channel, so out-of-range values wrap instead of being refused: station 256 goes out as 0. A
  // given token must hold four bytes and fills the parameter; without it the parameter keeps
  // RelayRequest's default.
  void request(int command, int station, int channel, const uint8_t token[4] = nullptr) {
    link::RelayRequest r;
    r.command = static_cast<uint16_t>(command);
    r.station = static_cast<uint8_t>(station);
    r.channel = static_cast<uint8_t>(channel);
    if (token != nullptr) std::copy(token, token + 4, r.parameter);
    uint8_t wire[8];
    link::buildRelayRequest(r, wire);
    sendRaw(wire, 8);
  }
  // Goes to relayIp and relayPort and takes any length, for hand-built malformed datagrams.
  void sendRaw(const void* data, int size) {
    endpoint_.SendTo(data, size, relayPort, relayIp.c_str());
  }
  // Leaves from this client's socket, so the receiver sees this client's address and port.
  void sendTo(const void* data, int size, int port, const char* host) {
    endpoint_.SendTo(data, size, port, host);
  }
  // One datagram within `timeoutUs`, empty when none came; `from`, when
  // given, receives its sender.
  std::vector<uint8_t> receive(long timeoutUs = 2000000, sockaddr_in* from = nullptr) {
    // Only a Wait result of exactly 1 leads to a read; a timeout or error gives an empty vector,
    // which tests take as "nothing came". recvfrom cuts datagrams longer than 2048 bytes.
    if (endpoint_.Wait(link::UdpEndpoint::kWaitReadable, timeoutUs) != 1) return {};
    uint8_t buffer[2048];
    sockaddr_in sender{};
    socklen_t length = sizeof(sender);
    const auto n = ::recvfrom(endpoint_.handle(), buffer, sizeof(buffer), 0,
                              reinterpret_cast<sockaddr*>(&sender), &length);
    // A failed read also gives an empty vector, so callers cannot tell it from a timeout.
    if (n < 0) return {};
    if (from != nullptr) *from = sender;
    return std::vector<uint8_t>(buffer, buffer + n);
  }
  uint16_t port() const { return endpoint_.localPort(); }
  // The address a peer sees for this client: the bound ip with the port actually in use.
  sockaddr_in addressOf() const { return address(ip_.c_str(), port()); }

  std::string relayIp = "127.1.0.1";
  int relayPort = 0;

 private:
  std::string ip_;
  link::UdpEndpoint endpoint_;
};

// Records every packet the fan-out sends.
class RecordingSender : public PacketSender {
 public:
  // One recorded send, with the bytes copied out of the caller's buffer.
  struct Sent {
    std::vector<uint8_t> bytes;
    sockaddr_in to;
    in_addr from;  // the local address it leaves from; INADDR_ANY: the system's choice
  };
  // The bytes are copied into the record, so it does not depend on the caller's buffer after the
  // call returns.
  void sendTo(const uint8_t* data, int size, const ClientRoute& to) override {
    std::lock_guard lock(mutex_);
    sent_.push_back({std::vector<uint8_t>(data, data + size), to.peer, to.local});
  }
  // Returns a copy taken under the lock, so the caller can inspect it while sends go on.
  std::vector<Sent> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  size_t count() const {
    std::lock_guard lock(mutex_);
    return sent_.size();
  }
  void clear() {
    std::lock_guard lock(mutex_);
    sent_.clear();
  }

 private:
  // Mutable so the const readers can lock it.
  mutable std::mutex mutex_;
  std::vector<Sent> sent_;
};

// A link control that records the calls made on it, from any thread.
class FakeStationControl : public StationControl {
 public:
  // The comma operator notes the call and then returns ready. The setters below note their
  // argument as text: setVideoEnable(2, true) notes "Video_2_Enable=1", because num turns the bool
  // into 1.
  bool serverReady() override { return note("ServerReady"), ready.load(); }
  void setVideoEnable(int ch, bool on) override { note("Video_" + num(ch) + "_Enable=" + num(on)); }
  void setAudioEnable(int ch, bool on) override { note("Audio_" + num(ch) + "_Enable=" + num(on)); }
  void setVideoFrameRate(int32_t v) override { note("VideoFrameRate=" + num(v)); }
  void setVideoQuantization(int32_t v) override { note("VideoQuantization=" + num(v)); }
  void setIpAddress(const char* a) override { note(std::string("IP_Address=") + a); }
  void setLocalPort(int p) override { note("LocalPort=" + num(p)); }
  void setAvLocalPort(int p) override { note("AV_LocalPort=" + num(p)); }
  void setVideoIpInterval(int32_t v) override { note("VideoIPInterval=" + num(v)); }
  void setVideoMode(int32_t v) override { note("Video_Mode=" + num(v)); }
  void setMdSense(int32_t v) override { note("MDSense=" + num(v)); }
  // Returns linkResult, which a test sets to choose the link outcome; vsUnlink and resetServer
  // always return 0.
  int32_t vsLink() override { return note("VS_Link"), linkResult.load(); }
  int32_t vsUnlink() override { return note("VS_unLink"), 0; }
  int32_t resetServer() override { return note("ResetServer"), 0; }
  // One lock covers both lists, so a payload and its "SendMP3Stream" entry are added together.
  int32_t sendMp3Stream(const uint8_t* data, int32_t size) override {
    std::lock_guard lock(mutex_);
    calls_.push_back("SendMP3Stream");
    mp3_.emplace_back(data, data + size);
    return 0;
  }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Counts exact matches only, so "Video_0_Enable=1" and "Video_0_Enable=0" are counted apart.
  size_t countOf(const std::string& call) const {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (const auto& c : calls_) n += c == call;
    return n;
  }
  std::vector<std::vector<uint8_t>> mp3() const {
    std::lock_guard lock(mutex_);
    return mp3_;
  }
  // Only the call list is cleared; the recorded mp3 payloads stay.
  void clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

  // Atomic, so tests can change these while relay threads call serverReady and vsLink.
  std::atomic<bool> ready{false};
  std::atomic<int32_t> linkResult{0};

 private:
  // Takes int, so bool and int32_t arguments convert on the way in.
  static std::string num(int v) { return std::to_string(v); }
  void note(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  // One mutex guards both calls_ and mp3_.
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<std::vector<uint8_t>> mp3_;
};

}  // namespace stationhub::relay::testing
