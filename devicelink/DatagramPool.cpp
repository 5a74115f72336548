/*
 * Carries stream datagrams from the stream thread to the window thread through one preallocated
 * block. put claims a free buffer, copies the bytes in and queues the buffer as ready. The window
 * thread then takes it with takeReady, reads data and length, and must call release so the buffer
 * can be used again.
 */
#include "devicelink/DatagramPool.h"

#include <cstring>

#include "platform/ByteOrder.h"

namespace stationhub::devicelink {

DatagramPool::DatagramPool() : block_(new uint8_t[kBuffers * kBufferSize]()) {
  // All buffers start free, in address order.
  for (int i = 0; i < kBuffers; ++i) free_.push(i);
}

bool DatagramPool::put(const uint8_t* bytes, size_t size) {
  if (size == 0 || size > kDataMax) return false;
  int buffer;
  {
    std::lock_guard lock(freeLock_);
    buffer = free_.pop();
  }
  // An empty free list pops -1, so the datagram is dropped rather than written over a buffer still
  // in use.
  if (buffer < 0) return false;
  uint8_t* p = data(buffer);
  // The copy runs with no lock held: between leaving the free list and joining the ready list, the
  // buffer is on neither list.
  std::memcpy(p, bytes, size);
  // The length goes in the 4 bytes after the 1500 data bytes; for buffer 2 that is offset 2 * 1536
  // + 1500 = 4572 in the block.
  platform::writeLe32(p + kDataMax, static_cast<uint32_t>(size));
  std::lock_guard lock(readyLock_);
  ready_.push(buffer);
  return true;
}

int DatagramPool::takeReady() {
  std::lock_guard lock(readyLock_);
  return ready_.pop();
}

size_t DatagramPool::length(int buffer) const {
  return platform::readLe32(block_.get() + static_cast<size_t>(buffer) * kBufferSize + kDataMax);
}

void DatagramPool::release(int buffer) {
  std::lock_guard lock(freeLock_);
  free_.push(buffer);
}

int DatagramPool::freeCount() const {
  std::lock_guard lock(freeLock_);
  return free_.count;
}

int DatagramPool::readyCount() const {
  std::lock_guard lock(readyLock_);
  return ready_.count;
}

}  // namespace stationhub::devicelink
