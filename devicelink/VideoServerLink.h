#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "devicelink/DatagramPool.h"
#include "devicelink/DeviceProtocol.h"
#include "devicelink/SerialPassthrough.h"
#include "devicelink/StreamAssembler.h"
#include "devicelink/StreamReceiver.h"
#include "link/UdpEndpoint.h"
#include "platform/EventLoop.h"

namespace stationhub::devicelink {

// Receives the engine's events, always on the window thread and synchronously.
// Data pointers point into the engine and are valid only until the call
// returns; a receiver copies what it keeps. The defaults do nothing.
class VideoServerLinkOwner : public StreamEventSink, public SerialEvents {
 public:
  ~VideoServerLinkOwner() override = default;
  // The video server stopped answering keep-alives; the engine has unlinked itself.
  virtual void ServerDown() {}
  void FrameDrop(int32_t /*channel*/) override {}
  void HeadStreamReady(int32_t /*channel*/, bool /*video*/, const uint8_t* /*data*/,
                       int32_t /*size*/) override {}
  void DataStreamReady(int32_t /*channel*/, bool /*video*/, int32_t /*frameNumber*/, bool /*key*/,
                       const uint8_t* /*data*/, int32_t /*size*/) override {}
  void MotionDetected(int32_t /*channel*/) override {}
  void ReceiveRS232String(const char* /*data*/, int32_t /*size*/) override {}
  void ReceiveRS232Binary(int32_t /*length*/) override {}
};

// The link to one video server: the link's state machine (link, unlink,
// reset, readiness probe, configuration and query exchanges, the keep-alive
// and the server-down rule) with the settings it sends. It owns the stream
// side (StreamReceiver) and the serial passthrough (SerialPassthrough), opens
// and closes them with the link, and passes on what they deliver. The
// operations keep the names, arguments and result codes of the VSLinkCtrl
// control that wraps it.
//
// Threads: the engine creates its own window on the given loop; its 100 ms
// keep-alive timer, the stream message and the serial message arrive there.
// Operations may be called from any thread. Locks:
// - work_ (recursive) serialises the state machine: every link operation,
//   setting, keep-alive tick and stream drain, and with them the stream
//   events, which an event handler on the same thread may take again by
//   calling back in. It guards the link's own fields and the opening and
//   closing of the stream side and the serial channel.
// - The serial operations and the serial delivery take only the serial
//   passthrough's own locks (see SerialPassthrough).
// - The stream receiver hands datagrams over through the pool's own locks.
class VideoServerLink : private platform::WindowHandler {
 public:
  // Private window messages and the keep-alive timer of the engine's window.
  static constexpr uint32_t kSerialMessage = 0x462;
  static constexpr uint32_t kStreamMessage = 0x463;
  static constexpr int kKeepAliveTimerId = 1;

  // VS_Link results beyond 6 are the video server's refusal code.
  static constexpr int32_t kLinkOk = 0;
  static constexpr int32_t kLinkAlreadyLinked = 1;
  static constexpr int32_t kLinkNotConfigured = 2;
  static constexpr int32_t kLinkControlSocketsFailed = 3;
  static constexpr int32_t kLinkStreamSideFailed = 4;
  static constexpr int32_t kLinkNoReply = 5;
  static constexpr int32_t kLinkWrongReply = 6;
  // ConfigurationChange results; other non-zero values are the refusal status.
  static constexpr int32_t kConfigOk = 0;
  static constexpr int32_t kConfigNotLinked = 1;
  static constexpr int32_t kConfigNoReply = 2;
  static constexpr int32_t kConfigWrongReply = 3;
  // SendMP3Stream results.
  static constexpr int32_t kMp3Sent = 0;
  static constexpr int32_t kMp3NotLinked = 1;
  static constexpr int32_t kMp3BadSize = 2;

  VideoServerLink(platform::EventLoop& loop, VideoServerLinkOwner& owner);
  // Closes down without sending the unlink command. Call on the window thread.
  ~VideoServerLink() override;
  VideoServerLink(const VideoServerLink&) = delete;
  VideoServerLink& operator=(const VideoServerLink&) = delete;

  // --- Link control.
  int32_t VS_Link();
  int32_t VS_unLink();
  int32_t ResetServer();
  int32_t ConfigurationChange();
  // The readiness probe. In design mode (userMode false) nothing is sent.
  bool ServerReady(bool userMode = true);
  // Last measured stream rate in bits/s.
  int32_t BitRate() const;

  // --- Settings. Reads run the query first while linked (the video server's
  // record replaces the local one); writes follow the edit rules and return
  // false when the value is out of range (nothing changed, nothing to report).
  bool GetVideoEnable(int channel);
  void SetVideoEnable(int channel, bool enable);
  bool GetAudioEnable(int channel);
  void SetAudioEnable(int channel, bool enable);
  int32_t GetVideoMode();
  bool SetVideoMode(int32_t mode);
  int32_t GetMDSense();
  bool SetMDSense(int32_t sensitivity);
  int32_t GetVideoFrameRate();
  bool SetVideoFrameRate(int32_t code);
  int32_t GetVideoQuantization();
  bool SetVideoQuantization(int32_t quantization);
  int32_t GetVideoIPInterval();
  bool SetVideoIPInterval(int32_t code);
  // Runs the query (nothing when not linked) and returns the record; used by a
  // host that forms several values from one read.
  ConfigurationRecord QueryConfiguration();

  // Dotted form of the server address.
  //
  // The three endpoint setters report whether the value was taken; a control
  // marks itself modified after any write of them, taken or not.
  std::string GetIP_Address() const;
  // Ignored while linked, or when the text is not a dotted IPv4 address
  // (255.255.255.255 included). Returns whether the address was taken.
  bool SetIP_Address(const char* address);
  uint16_t GetLocalPort() const;
  bool SetLocalPort(uint16_t port);  // false (ignored) while linked
  uint16_t GetAV_LocalPort() const;
  bool SetAV_LocalPort(uint16_t port);  // false (ignored) while linked

  // --- Serial passthrough and audio out.
  int32_t GetRS232DataType() const;
  void SetRS232DataType(int32_t type);
  void SetRS232SendBuffer(int16_t index, int16_t data);
  int32_t SendRS232(int32_t length);
  int16_t ReadRS232Data();
  int32_t SendMP3Stream(const uint8_t* data, int32_t size);

  // --- State for hosts and tests (no query).
  bool linked() const { return linked_.load(); }
  ConfigurationRecord configuration() const;
  // The host address sent in the last link request or probe (network order).
  uint32_t hostAddress() const;
  uint16_t mp3Sequence() const;
  int missCount() const;
  bool serialConnected() const { return serial_.connected(); }
  const DatagramPool& datagramPool() const { return stream_.pool(); }

  // The rate tick counter is shared by every engine of the process; a test
  // that measures BitRate starts it from 0.
  static void ResetSharedRateCounter();

 private:
  void onWindowMessage(uint32_t message, uintptr_t wParam, intptr_t lParam) override;
  void onWindowTimer(int timerId) override;

  void keepAliveTick();
  void drainStream();

  bool openControlSockets();
  bool openStreamSide();
  void closeDown();
  void query();
  bool sendToServer(const uint8_t* data, size_t size, uint16_t port);
  bool sendLinkRequest(uint16_t avLocalPort);
  // Sends nothing itself: waits on the reply socket for up to timeoutMs for the
  // answer of an exchange, consuming keep-alive replies on the way. Returns the
  // answer's length, or -1 when the time ran out (or a datagram too long for
  // the receive ended the wait).
  int awaitReply(int timeoutMs, uint8_t* reply);
  bool fromServer(const sockaddr_in& source) const;

  // The engine's work lock: held for every link operation, setting, tick and
  // stream drain; the serial operations take the serial passthrough's locks.
  mutable std::recursive_mutex work_;

  VideoServerLinkOwner& owner_;
  std::unique_ptr<platform::Window> window_;

  // Fields below are guarded by work_ unless said otherwise.
  std::atomic<bool> linked_{false};  // atomic so linked() can be read without the lock
  uint32_t serverAddress_ = 0;       // network order
  uint32_t hostAddress_ = 0;         // network order
  uint16_t localPort_ = 0;
  uint16_t streamPort_ = 0;
  ConfigurationRecord record_;
  uint16_t mp3Sequence_ = 0;
  int missCount_ = 0;
  uint32_t byteRate_ = 0;
  uint32_t byteCount_ = 0;  // bytes of accepted stream datagrams since the last rate
  uint32_t lastRateTime_ = 0;

  // Frame slots and stream dispatch: window thread only (under work_).
  StreamAssembler assembler_;

  link::UdpEndpoint commandSocket_;
  link::UdpEndpoint replySocket_;
  uint8_t mp3Packet_[kMp3FramePacketMax] = {};

  // Their threads post the stream and serial messages to window_; closeDown()
  // ends them before the window goes.
  StreamReceiver stream_;
  SerialPassthrough serial_;
};

}  // namespace stationhub::devicelink
