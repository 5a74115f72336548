#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "devicelink/DeviceProtocol.h"
#include "link/UdpEndpoint.h"

namespace stationhub::devicelink {

// Where received serial data goes, on the window thread. Data pointers are
// valid only until the call returns.
class SerialEvents {
 public:
  virtual ~SerialEvents() = default;
  // Text delivery of a received serial block: the block up to its first zero
  // byte, and the number of bytes received.
  virtual void ReceiveRS232String(const char* data, int32_t size) = 0;
  // Binary delivery: `length` bytes were added to the receive ring.
  virtual void ReceiveRS232Binary(int32_t length) = 0;
};

// The serial passthrough of a link: a TCP channel to the video server's
// serial port (kSerialPort) that carries raw RS-232 bytes both ways.
//
// A receive thread reads blocks of up to kSerialReceiveMax bytes and hands them
// to the window thread through a fixed queue of kQueueBlocks blocks, calling
// `blockReady` (on the receive thread) after each one; deliver() on the window
// thread then passes the blocks on, as text or through the receive ring.
//
// The owner opens, connects and closes the channel, never two of these at
// once (the link makes these calls under its work lock). Everything else may be
// called from any thread. Locks: lock_ guards the socket handle against a send
// and the close, the send buffer, the receive type and the receive ring;
// queueLock_ guards the queue between the two threads; stopLock_ is what the
// receive thread sleeps on while there is no connected channel. No lock is held
// while calling out.
class SerialPassthrough {
 public:
  // Received blocks waiting for the window thread. The receive thread waits
  // while the queue is full rather than overwrite a block not yet delivered.
  static constexpr int kQueueBlocks = 16;
  // The receive ring of binary delivery, read byte by byte with readByte().
  static constexpr int kRingSize = 2048;
  static constexpr int kSendBufferSize = 2048;

  explicit SerialPassthrough(std::function<void()> blockReady);
  // Stops the receive thread and closes the channel.
  ~SerialPassthrough();
  SerialPassthrough(const SerialPassthrough&) = delete;
  SerialPassthrough& operator=(const SerialPassthrough&) = delete;

  // Makes the channel's socket (bound to a port of the system's choice) unless
  // it exists; false when it cannot be made.
  bool open();
  // Starts the receive thread on the socket open() made; it sleeps until the
  // channel is connected. Does nothing while a thread runs. A thread that
  // cannot be started goes unnoticed: nothing is then received.
  void startReceiver();
  // Connects to the video server's serial port, giving up after a time limit;
  // the link then stands without a serial channel.
  void connect(uint32_t serverAddress);
  // Stops and joins the receive thread, then closes the socket.
  void close();

  // Set once the channel is connected, cleared when the server closes it.
  bool connected() const { return connected_.load(); }

  // Window thread: passes every queued block on to `events`.
  void deliver(SerialEvents& events);

  // 0: binary delivery through the ring; anything else: text delivery.
  int32_t receiveType() const;
  void setReceiveType(int32_t type);
  // An index outside the send buffer is ignored.
  void setSendByte(int16_t index, int16_t data);
  // Sends the first `length` bytes of the send buffer; see the definition for
  // what is not sent.
  void send(int32_t length);
  // The oldest unread byte of the ring, or -1 when all have been read.
  int16_t readByte();

 private:
  struct Block {
    int length = 0;
    uint8_t bytes[kSerialReceiveMax] = {};
  };

  void receiveLoop(int socketHandle);
  void putInRing(const char* bytes, int length);

  const std::function<void()> blockReady_;

  mutable std::mutex lock_;
  link::UdpEndpoint socket_;  // handle guarded by lock_ (see the class comment)
  uint8_t sendBuffer_[kSendBufferSize] = {};
  int32_t receiveType_ = 0;
  uint8_t ring_[kRingSize] = {};
  int writeIndex_ = -1;
  int readIndex_ = -1;
  int unread_ = 0;

  // The block being delivered: window thread only.
  char delivered_[kSerialReceiveMax + 1] = {};

  std::mutex queueLock_;
  std::condition_variable queueSpace_;
  Block queue_[kQueueBlocks];
  int queueHead_ = 0;   // guarded by queueLock_
  int queueCount_ = 0;  // guarded by queueLock_

  std::thread thread_;
  // Set by close(); the receive thread looks at it after every wait.
  std::atomic<bool> stop_{false};
  std::atomic<bool> connected_{false};
  std::mutex stopLock_;
  std::condition_variable stopWake_;
  // Signalled by close() to end the thread's socket wait at once; -1 without
  // one, and the thread then still sees the stop flag after each wait.
  int stopEvent_ = -1;
};

}  // namespace stationhub::devicelink
