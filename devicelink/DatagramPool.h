#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

namespace stationhub::devicelink {

// The buffers between the stream thread and the window thread: 100 buffers of
// 1536 bytes in one block, each holding one stream datagram of up to 1500 bytes
// and, behind those 1500 bytes, its length as a 32-bit little-endian integer.
// Two first-in first-out lists (free, ready), each with its own lock; a thread
// holds one lock only to take or append one buffer, never both at once.
class DatagramPool {
 public:
  static constexpr int kBuffers = 100;
  static constexpr size_t kBufferSize = 1536;
  static constexpr size_t kDataMax = 1500;

  DatagramPool();
  DatagramPool(const DatagramPool&) = delete;
  DatagramPool& operator=(const DatagramPool&) = delete;

  // Stream thread: copies a datagram into the first free buffer and appends it
  // to the ready list. Returns false (the datagram is dropped) when no buffer is
  // free or size is 0 or above 1500.
  bool put(const uint8_t* data, size_t size);

  // Window thread: takes the first ready buffer, or -1 when none is ready.
  int takeReady();
  uint8_t* data(int buffer) { return block_.get() + static_cast<size_t>(buffer) * kBufferSize; }
  size_t length(int buffer) const;
  // Window thread: gives a buffer back to the free list.
  void release(int buffer);

  int freeCount() const;
  int readyCount() const;

 private:
  // A fixed first-in first-out list of buffer numbers.
  struct List {
    int items[kBuffers] = {};
    int head = 0;
    int count = 0;
    void push(int buffer) {
      items[(head + count) % kBuffers] = buffer;
      ++count;
    }
    int pop() {
      if (count == 0) return -1;
      const int buffer = items[head];
      head = (head + 1) % kBuffers;
      --count;
      return buffer;
    }
  };

  std::unique_ptr<uint8_t[]> block_;
  mutable std::mutex freeLock_;
  List free_;  // guarded by freeLock_
  mutable std::mutex readyLock_;
  List ready_;  // guarded by readyLock_
};

}  // namespace stationhub::devicelink
