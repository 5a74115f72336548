/*
 * Writes an OpenDML AVI in one pass. A fixed-size header image is kept in memory and rewritten at
 * offset 0, while chunks are appended after it through a write buffer, or written directly when
 * large. Open locks and empties a regular file and writes the bare header; CreateStream reserves a
 * slot, SetFormat commits it into the strl area, and Write appends chunks while recording each one
 * in a per-segment index. When a segment would pass kSegmentLimit, endSegment writes each stream's
 * ix chunk, plus idx1 for the first segment, and startSegment opens an AVIX RIFF. Write and
 * FlushIfDue rewrite the header once a second has passed.
 */
#include "media/AviWriter.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "platform/ByteOrder.h"

namespace stationhub::media {

using platform::writeLe16;
using platform::writeLe32;

namespace {

void writeLe64(uint8_t* p, uint64_t v) {
  writeLe32(p, static_cast<uint32_t>(v));
  writeLe32(p + 4, static_cast<uint32_t>(v >> 32));
}

void writeChunkHead(uint8_t* p, uint32_t id, uint32_t size) {
  writeLe32(p, id);
  writeLe32(p + 4, size);
}

constexpr uint32_t kRiff = fourCc('R', 'I', 'F', 'F');
constexpr uint32_t kList = fourCc('L', 'I', 'S', 'T');
constexpr uint32_t kJunk = fourCc('J', 'U', 'N', 'K');
constexpr uint32_t kVids = fourCc('v', 'i', 'd', 's');
constexpr uint32_t kAuds = fourCc('a', 'u', 'd', 's');
constexpr uint32_t kTxts = fourCc('t', 'x', 't', 's');

// avih flags.
constexpr uint32_t kHasIndex = 0x10;
constexpr uint32_t kIsInterleaved = 0x100;
// Bit 31 of a standard index entry's size: the chunk is not a key frame.
constexpr uint32_t kNotKey = 0x80000000u;

constexpr uint32_t kStrhSize = 56;
// A super index is a 24-byte head followed by one 16-byte entry (offset, size, duration) per
// segment in which the stream has chunks.
constexpr uint32_t kIndxSize = 24 + 16 * AviWriter::kSuperIndexEntries;
constexpr uint32_t kIxHeadSize = 24;
// The largest strl list: the LIST head and 'strl' tag (12 bytes), then strh, strf and indx, each
// behind an 8-byte chunk head.
constexpr uint32_t kMaxStrlSize =
    12 + (8 + kStrhSize) + (8 + AviWriter::kMaxFormatSize) + (8 + kIndxSize);

// The header image, offsets from the start of the file.
constexpr uint32_t kAvihData = 32;
// The avih data is 56 bytes starting at offset 32, so the stream area begins at 32 + 56 = 88.
constexpr uint32_t kStrlArea = 88;
// Room for kMaxStreams largest strl lists, plus the 8-byte JUNK head that must follow the last of
// them.
constexpr uint32_t kStrlAreaSize = AviWriter::kMaxStreams * kMaxStrlSize + 8;
constexpr uint32_t kOdmlList = kStrlArea + kStrlAreaSize;
constexpr uint32_t kDmlhSize = 248;
constexpr uint32_t kDmlhData = kOdmlList + 20;
constexpr uint32_t kMoviList = kDmlhData + kDmlhSize;
// The movi LIST head and its 'movi' tag (12 bytes) end the header, so the first chunk lands at
// kHeaderSize.
constexpr uint32_t kHeaderSize = kMoviList + 12;

// Chunks must start at even offsets, so every reserved area keeps the file position even.
static_assert(kMaxStrlSize % 2 == 0 && kHeaderSize % 2 == 0);
// Leaves an empty segment room for the largest accepted sample with its head, so a new segment can
// always take the chunk that forced it.
static_assert(AviWriter::kMaxSampleBytes + 8 + kHeaderSize < AviWriter::kSegmentLimit / 2);
static_assert(AviWriter::kMaxStreams <= 100, "chunk ids carry the stream number in two digits");

}  // namespace

AviWriter::AviWriter() = default;

AviWriter::~AviWriter() {
  if (fd_ >= 0) Close();
}

bool AviWriter::validHandle(int stream) const {
  return fd_ >= 0 && stream >= 0 && stream < kMaxStreams;
}

int32_t AviWriter::streamLength(int stream) const {
  if (stream < 0 || stream >= kMaxStreams) return -1;
  const Stream& s = streams_[stream];
  if (s.state == StreamState::kFree) return -1;
  return static_cast<int32_t>(std::min<int64_t>(s.length, INT32_MAX));
}

void AviWriter::resetFileState() {
  for (Stream& s : streams_) s = Stream{};
  committed_ = 0;
  strlEnd_ = kStrlArea;
  written_ = 0;
  bufferStart_ = 0;
  bufferUsed_ = 0;
  segment_ = 0;
  segmentStart_ = 0;
  // moviCode_ is the file position of the current segment's 'movi' tag; index offsets are counted
  // from it.
  moviCode_ = kMoviList + 8;
  segmentOpen_ = true;
  indexUsed_ = 0;
  hasIdx1_ = false;
  broken_ = false;
  drainFailing_ = false;
  writeError_ = 0;
}

bool AviWriter::Open(const std::string& path) {
  if (fd_ >= 0) return false;
  // The buffers are sized before the file is touched, so an allocation failure creates no file.
  try {
    buffer_.resize(kBufferSize);
    index_.resize(kSegmentEntries);
    header_.resize(kHeaderSize);
  } catch (const std::bad_alloc&) {
    return false;
  }
  // Emptied only once we hold the lock, so that a file another writer is
  // recording is left alone. Only a regular file can take an AVI; opening
  // without blocking keeps a FIFO without a reader from hanging the caller.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666);
  if (fd < 0) {
    writeError_ = errno;
    return false;
  }
  struct stat st {};
  // A failure here closes the descriptor without removing anything, so a file that open created
  // stays on disk, empty.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::flock(fd, LOCK_EX | LOCK_NB) != 0 ||
      ::ftruncate(fd, 0) != 0) {
    writeError_ = errno;
    ::close(fd);
    return false;
  }
  fd_ = fd;
  resetFileState();

  uint8_t* h = header_.data();
  // The image starts zeroed, so each avih and dmlh field reads as zero until updateHeaderCounters
  // fills it.
  std::memset(h, 0, kHeaderSize);
  writeChunkHead(h, kRiff, kHeaderSize - 8);
  writeLe32(h + 8, fourCc('A', 'V', 'I', ' '));
  writeChunkHead(h + 12, kList, kMoviList - 20);
  writeLe32(h + 20, fourCc('h', 'd', 'r', 'l'));
  writeChunkHead(h + 24, fourCc('a', 'v', 'i', 'h'), 56);
  // All the stream-list room starts as one JUNK chunk, and SetFormat carves strl lists off its
  // front.
  writeChunkHead(h + kStrlArea, kJunk, kStrlAreaSize - 8);
  writeChunkHead(h + kOdmlList, kList, 4 + 8 + kDmlhSize);
  writeLe32(h + kOdmlList + 8, fourCc('o', 'd', 'm', 'l'));
  writeChunkHead(h + kOdmlList + 12, fourCc('d', 'm', 'l', 'h'), kDmlhSize);
  writeChunkHead(h + kMoviList, kList, 4);
  writeLe32(h + kMoviList + 8, fourCc('m', 'o', 'v', 'i'));

  written_ = kHeaderSize;
  if (!writeHeader()) {
    // Nothing of ours is in it, and a player could not open it: removed while
    // we still hold its lock, so that it is the file we created.
    ::unlink(path.c_str());
    ::close(fd_);
    fd_ = -1;
    return false;
  }
  return true;
}

int AviWriter::CreateStream(const AviStreamHeader& header) {
  // A zero rate would divide by zero when the frame time is computed, and the rectangle sides must
  // fit the 16-bit fields of strh.
  if (fd_ < 0 || header.type == 0 || header.scale == 0 || header.rate == 0) return -1;
  for (int32_t side : {header.left, header.top, header.right, header.bottom})
    if (side < INT16_MIN || side > INT16_MAX) return -1;
  for (int i = 0; i < kMaxStreams; ++i) {
    Stream& s = streams_[i];
    // The slot index is the handle; the stream's number in the file is assigned only at SetFormat,
    // in commit order.
    if (s.state != StreamState::kFree) continue;
    s = Stream{};
    s.state = StreamState::kCreated;
    s.header = header;
    return i;
  }
  return -1;
}

bool AviWriter::SetFormat(int stream, const void* format, uint32_t size) {
  if (!validHandle(stream) || format == nullptr || size == 0 || size > kMaxFormatSize) return false;
  Stream& s = streams_[stream];
  if (s.state != StreamState::kCreated) return false;
  // The strf data is padded to an even length; a 41-byte format takes 42 bytes, so strlSize is 12
  // + 64 + 50 + (8 + kIndxSize).
  const uint32_t formatPadded = size + (size & 1);
  const uint32_t strlSize = 12 + (8 + kStrhSize) + (8 + formatPadded) + (8 + kIndxSize);
  // The extra 8 bytes hold the JUNK head that must follow the last strl list.
  if (strlEnd_ + strlSize + 8 > kStrlArea + kStrlAreaSize) return false;

  // Numbers follow commit order, so the third stream committed is 02 and its chunks are '02dc',
  // '02wb' or '02tx'.
  s.number = static_cast<uint32_t>(committed_);
  const char d0 = static_cast<char>('0' + s.number / 10);
  const char d1 = static_cast<char>('0' + s.number % 10);
  if (s.header.type == kAuds)
    s.chunkId = fourCc(d0, d1, 'w', 'b');
  else if (s.header.type == kTxts)
    s.chunkId = fourCc(d0, d1, 't', 'x');
  else
    s.chunkId = fourCc(d0, d1, 'd', 'c');

  const uint32_t at = strlEnd_;
  uint8_t* p = header_.data() + at;
  std::memset(p, 0, strlSize + 8);
  writeChunkHead(p, kList, strlSize - 8);
  writeLe32(p + 8, fourCc('s', 't', 'r', 'l'));
  s.strlOffset = at;
  s.strhOffset = at + 12;
  writeChunkHead(p + 12, fourCc('s', 't', 'r', 'h'), kStrhSize);
  uint8_t* strh = p + 20;
  const AviStreamHeader& hd = s.header;
  writeLe32(strh + 0, hd.type);
  writeLe32(strh + 4, hd.handler);
  writeLe32(strh + 8, hd.flags);
  writeLe16(strh + 12, hd.priority);
  writeLe16(strh + 14, hd.language);
  writeLe32(strh + 16, hd.initialFrames);
  writeLe32(strh + 20, hd.scale);
  writeLe32(strh + 24, hd.rate);
  writeLe32(strh + 28, hd.start);
  writeLe32(strh + 36, hd.suggestedBufferSize);
  writeLe32(strh + 40, hd.quality);
  writeLe32(strh + 44, hd.sampleSize);
  writeLe16(strh + 48, static_cast<uint16_t>(static_cast<int16_t>(hd.left)));
  writeLe16(strh + 50, static_cast<uint16_t>(static_cast<int16_t>(hd.top)));
  writeLe16(strh + 52, static_cast<uint16_t>(static_cast<int16_t>(hd.right)));
  writeLe16(strh + 54, static_cast<uint16_t>(static_cast<int16_t>(hd.bottom)));
  uint8_t* strf = strh + kStrhSize;
  writeChunkHead(strf, fourCc('s', 't', 'r', 'f'), size);
  std::memcpy(strf + 8, format, size);
  // The super index: a JUNK chunk until the stream's first segment ends.
  uint8_t* indx = strf + 8 + formatPadded;
  s.indxOffset = static_cast<uint32_t>(indx - header_.data());
  // The index is written as JUNK so that a reader skips it while it has no entries;
  // writeIndexChunk renames it 'indx' at the stream's first ix chunk.
  writeChunkHead(indx, kJunk, kIndxSize);
  writeLe16(indx + 8, 4);  // longs per entry
  indx[10] = 0;            // sub-type
  indx[11] = 0;            // AVI_INDEX_OF_INDEXES
  writeLe32(indx + 16, s.chunkId);
  // What is left of the reserved room.
  strlEnd_ = at + strlSize;
  // The remaining room gets a new JUNK head so that the strl area stays a valid chunk sequence.
  writeChunkHead(header_.data() + strlEnd_, kJunk, kStrlArea + kStrlAreaSize - strlEnd_ - 8);

  s.state = StreamState::kCommitted;
  // byNumber_ maps a file stream number back to its handle, so the header counters walk the
  // streams in file order.
  byNumber_[committed_] = stream;
  ++committed_;
  if (writeHeader()) return true;

  // The header did not reach the disk: the stream is not in the file.
  --committed_;
  s.state = StreamState::kCreated;
  strlEnd_ = at;
  std::memset(header_.data() + at, 0, strlSize + 8);
  // The room is given back as one JUNK chunk from the old end, so a later SetFormat reuses the
  // same offset and number.
  writeChunkHead(header_.data() + at, kJunk, kStrlArea + kStrlAreaSize - at - 8);
  return false;
}

bool AviWriter::Write(int stream, int32_t position, int32_t samples, const void* data,
                      uint32_t size, uint32_t flags, int32_t* samplesWritten,
                      int32_t* bytesWritten) {
  if (samplesWritten) *samplesWritten = 0;
  if (bytesWritten) *bytesWritten = 0;
  if (!validHandle(stream) || broken_) return false;
  Stream& s = streams_[stream];
  if (s.state != StreamState::kCommitted || position < s.length || samples < 0) return false;
  if (size > 0 && data == nullptr) return false;
  // After a failed drain, each Write first retries it; while the disk still refuses, nothing new
  // is accepted, which keeps the buffered data in order.
  if (drainFailing_ && !drainBuffer()) return false;

  const uint32_t sampleSize = s.header.sampleSize;
  uint32_t bytes = size;
  bool key = (flags & kKeyFrame) != 0;
  // A variable-size stream (sampleSize 0) takes one sample per call. A fixed-size stream takes
  // whole samples, and each of its chunks is a key.
  if (sampleSize == 0) {
    if (samples != 1) return false;
    // A short gap keeps its time as dropped frames.
    const int64_t gap = position - s.length;
    // For example, with length 10 and position 13, three empty chunks fill 10 to 12 before the
    // frame. A gap larger than kMaxGapFill is not filled, and the frame is stored at the current
    // length.
    if (gap > 0 && gap <= kMaxGapFill) {
      for (int64_t i = 0; i < gap; ++i) {
        if (!appendChunk(s, nullptr, 0, false)) return false;
        s.length += 1;
        s.segmentSamples += 1;
      }
    }
  } else {
    // For 100 samples of 4 bytes, 400 bytes are taken even when size is larger, and a call needing
    // more than size is refused.
    const uint64_t whole = static_cast<uint64_t>(samples) * sampleSize;
    if (whole > size) return false;
    bytes = static_cast<uint32_t>(whole);
    key = true;
    // Zero samples of a fixed-size stream succeed with nothing written.
    if (samples == 0) return true;
  }
  if (bytes > kMaxSampleBytes) return false;
  if (!appendChunk(s, static_cast<const uint8_t*>(data), bytes, key)) return false;
  const int32_t stored = sampleSize == 0 ? 1 : samples;
  s.length += stored;
  s.segmentSamples += stored;
  if (samplesWritten) *samplesWritten = stored;
  if (bytesWritten) *bytesWritten = static_cast<int32_t>(bytes);

  // A reader that is cut off after this point still gets the whole group of
  // pictures the key frame starts.
  if (key && sampleSize == 0) drainBuffer();
  if (clock_() - lastHeader_ >= std::chrono::seconds(1)) writeHeader();
  return true;
}

void AviWriter::ReleaseStream(int stream) {
  if (stream < 0 || stream >= kMaxStreams) return;
  Stream& s = streams_[stream];
  // A created stream was never in the file, so its slot becomes free for reuse. A committed one
  // becomes released: it keeps its place in the file and in the header counters, but Write refuses
  // it.
  if (s.state == StreamState::kCreated)
    s.state = StreamState::kFree;
  else if (s.state == StreamState::kCommitted)
    s.state = StreamState::kReleased;
}

bool AviWriter::Flush() {
  if (fd_ < 0) return false;
  return writeHeader();
}

bool AviWriter::FlushIfDue() {
  if (fd_ < 0) return false;
  if (clock_() - lastHeader_ < std::chrono::seconds(1)) return true;
  return writeHeader();
}

bool AviWriter::Close() {
  if (fd_ < 0) return false;
  // Each step runs even after an earlier one fails, so data and header reach the disk as far as
  // they can; a broken file skips closing the segment.
  bool ok = !broken_ && endSegment();
  ok = drainBuffer() && ok;
  ok = writeHeader() && ok;
  ok = ::fdatasync(fd_) == 0 && ok;
  ok = ::close(fd_) == 0 && ok;
  fd_ = -1;
  for (Stream& s : streams_) s.state = StreamState::kFree;
  return ok;
}

uint64_t AviWriter::pendingIndexBytes() const {
  // Index bytes still owed for the open segment: idx1 (8 + 16 per chunk) in the first segment
  // only, plus one ix chunk per stream that has chunks here.
  uint64_t bytes = segment_ == 0 ? 8 + 16ull * indexUsed_ : 0;
  for (const Stream& s : streams_)
    if (s.segmentChunks > 0) bytes += 8 + kIxHeadSize + 8ull * s.segmentChunks;
  return bytes;
}

bool AviWriter::fits(const Stream& s, uint32_t chunkBytes) const {
  if (indexUsed_ >= kSegmentEntries) return false;
  // The index cost of one more chunk: its 8-byte ix entry, an ix head when it is the stream's
  // first chunk in the segment, and a 16-byte idx1 entry in the first segment.
  const uint64_t entry =
      8 + (s.segmentChunks == 0 ? 8 + kIxHeadSize : 0) + (segment_ == 0 ? 16 : 0);
  return fileEnd() - segmentStart_ + chunkBytes + pendingIndexBytes() + entry <= kSegmentLimit;
}

bool AviWriter::roomFor(const Stream& s, uint32_t chunkBytes) {
  if (!fits(s, chunkBytes)) {
    // If even an empty segment cannot take the chunk, a new one would not help either.
    if (indexUsed_ == 0) return false;
    if (!endSegment() || !startSegment()) {
      // A half-closed segment leaves the file layout unknown, so every later Write is refused.
      broken_ = true;
      return false;
    }
    if (!fits(s, chunkBytes)) return false;
  }
  // A stream whose super index is full cannot have chunks in another segment.
  return s.segmentChunks > 0 || s.superEntries < kSuperIndexEntries;
}

bool AviWriter::appendChunk(Stream& s, const uint8_t* data, uint32_t size, bool key) {
  // A chunk takes its 8-byte head plus its data padded to even, so 5 data bytes take 14.
  const uint32_t chunkBytes = 8 + size + (size & 1);
  if (!roomFor(s, chunkBytes)) return false;
  const uint64_t at = fileEnd();
  uint8_t head[8];
  writeChunkHead(head, s.chunkId, size);
  static constexpr uint8_t kPad = 0;

  // Chunks up to half the buffer are copied into it. Larger ones drain the buffer first and then
  // go straight to the file, so the order on disk is kept.
  if (chunkBytes <= kBufferSize / 2) {
    if (!makeRoom(chunkBytes)) return false;
    uint8_t* p = buffer_.data() + bufferUsed_;
    std::memcpy(p, head, 8);
    if (size > 0) std::memcpy(p + 8, data, size);
    if (size & 1) p[8 + size] = kPad;
    bufferUsed_ += chunkBytes;
  } else {
    // A large sample goes to the file straight from the caller's memory.
    if (!drainBuffer()) return false;
    if (!pwriteAll(head, 8, at) || !pwriteAll(data, size, at + 8) ||
        ((size & 1) && !pwriteAll(&kPad, 1, at + 8 + size))) {
      // Leave no partial chunk behind: the next chunk must start here.
      if (::ftruncate(fd_, static_cast<off_t>(at)) != 0) broken_ = true;
      return false;
    }
    // written_ moves past the chunk here; buffered bytes advance it only when drainBuffer writes
    // them.
    written_ = at + chunkBytes;
  }

  const int handle = static_cast<int>(&s - streams_);
  // The offset counts from the 'movi' tag, and kNotKey marks a non-key chunk. The first chunk of
  // the first segment, a 5-byte delta frame, gets offset 4 and size 0x80000005.
  index_[indexUsed_++] = {static_cast<uint32_t>(at - moviCode_), size | (key ? 0 : kNotKey),
                          static_cast<uint8_t>(handle)};
  s.segmentChunks += 1;
  // framesInFirst feeds avih's total-frame field, which counts the first RIFF only.
  if (segment_ == 0) s.framesInFirst += 1;
  s.maxChunk = std::max(s.maxChunk, size);
  return true;
}

bool AviWriter::makeRoom(uint32_t bytes) {
  if (kBufferSize - bufferUsed_ >= bytes) return true;
  // A failed drain is tolerated here: the bytes already written are dropped from the front and the
  // rest are kept.
  drainBuffer();
  if (bufferStart_ > 0) {
    // Part of the buffer could not be written (disk full): keep it for later.
    std::memmove(buffer_.data(), buffer_.data() + bufferStart_, bufferUsed_ - bufferStart_);
    bufferUsed_ -= bufferStart_;
    bufferStart_ = 0;
  }
  return kBufferSize - bufferUsed_ >= bytes;
}

bool AviWriter::bufferBytes(const void* data, uint32_t size) {
  if (!makeRoom(size)) return false;
  std::memcpy(buffer_.data() + bufferUsed_, data, size);
  bufferUsed_ += size;
  return true;
}

bool AviWriter::drainBuffer() {
  while (bufferStart_ < bufferUsed_) {
    const ssize_t n = ::pwrite(fd_, buffer_.data() + bufferStart_, bufferUsed_ - bufferStart_,
                               static_cast<off_t>(written_));
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes is treated as ENOSPC, so the loop cannot spin.
    if (n <= 0) {
      noteWriteError(n < 0 ? errno : ENOSPC);
      drainFailing_ = true;
      return false;
    }
    bufferStart_ += static_cast<uint32_t>(n);
    written_ += static_cast<uint64_t>(n);
  }
  bufferStart_ = 0;
  bufferUsed_ = 0;
  drainFailing_ = false;
  return true;
}

bool AviWriter::pwriteAll(const void* data, size_t size, uint64_t offset) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = ::pwrite(fd_, p, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      noteWriteError(n < 0 ? errno : ENOSPC);
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

bool AviWriter::writeIndexChunk(Stream& s) {
  const uint64_t at = fileEnd();
  // The ix data is a 24-byte head plus 8 bytes (offset, size) for each chunk of this stream in the
  // segment.
  const uint32_t bytes = kIxHeadSize + 8 * s.segmentChunks;
  uint8_t head[8 + kIxHeadSize] = {};
  const char d0 = static_cast<char>('0' + s.number / 10);
  const char d1 = static_cast<char>('0' + s.number % 10);
  writeChunkHead(head, fourCc('i', 'x', d0, d1), bytes);
  writeLe16(head + 8, 2);  // longs per entry
  head[10] = 0;            // sub-type
  head[11] = 1;            // AVI_INDEX_OF_CHUNKS
  writeLe32(head + 12, s.segmentChunks);
  writeLe32(head + 16, s.chunkId);
  // The base offset is the position of the 'movi' tag, which the entry offsets are relative to.
  writeLe64(head + 20, moviCode_);
  if (!bufferBytes(head, sizeof head)) return false;
  const int handle = static_cast<int>(&s - streams_);
  for (uint32_t i = 0; i < indexUsed_; ++i) {
    const IndexEntry& e = index_[i];
    if (e.stream != handle) continue;
    uint8_t entry[8];
    // The offset of the chunk's data, past its 8-byte head.
    writeLe32(entry, e.offset + 8);
    writeLe32(entry + 4, e.sizeAndFlag);
    if (!bufferBytes(entry, 8)) return false;
  }

  uint8_t* indx = header_.data() + s.indxOffset;
  writeLe32(indx, fourCc('i', 'n', 'd', 'x'));
  // Each segment adds one 16-byte super index entry: the ix chunk's position, its size with head,
  // and the stream's samples in the segment.
  uint8_t* slot = indx + 8 + 24 + 16 * s.superEntries;
  writeLe64(slot, at);
  writeLe32(slot + 8, 8 + bytes);
  writeLe32(slot + 12, static_cast<uint32_t>(s.segmentSamples));
  s.superEntries += 1;
  writeLe32(indx + 12, s.superEntries);
  return true;
}

bool AviWriter::writeIdx1() {
  uint8_t head[8];
  // idx1 lists every chunk of the first segment in the classic 16-byte form; later segments are
  // indexed only by ix chunks.
  writeChunkHead(head, fourCc('i', 'd', 'x', '1'), 16 * indexUsed_);
  if (!bufferBytes(head, 8)) return false;
  for (uint32_t i = 0; i < indexUsed_; ++i) {
    const IndexEntry& e = index_[i];
    uint8_t entry[16];
    writeLe32(entry, streams_[e.stream].chunkId);
    writeLe32(entry + 4, (e.sizeAndFlag & kNotKey) ? 0 : kKeyFrame);
    writeLe32(entry + 8, e.offset);
    writeLe32(entry + 12, e.sizeAndFlag & ~kNotKey);
    if (!bufferBytes(entry, 16)) return false;
  }
  hasIdx1_ = true;
  return true;
}

bool AviWriter::endSegment() {
  // A stream whose super index is full gets no ix chunk, and roomFor keeps such a stream out of
  // any new segment.
  for (Stream& s : streams_)
    if (s.segmentChunks > 0 && s.superEntries < kSuperIndexEntries && !writeIndexChunk(s))
      return false;
  // The movi size is taken before idx1 is added, because idx1 sits after the movi LIST inside the
  // first RIFF.
  const uint32_t moviSize = static_cast<uint32_t>(fileEnd() - moviCode_);
  if (segment_ == 0 && !writeIdx1()) return false;
  const uint32_t riffSize = static_cast<uint32_t>(fileEnd() - segmentStart_ - 8);
  if (!drainBuffer()) return false;
  segmentOpen_ = false;
  // The first RIFF's sizes live in the header image and go out with writeHeader; an AVIX RIFF's
  // sizes are patched in place at its start.
  if (segment_ == 0) {
    writeLe32(header_.data() + 4, riffSize);
    writeLe32(header_.data() + kMoviList + 4, moviSize);
  } else {
    uint8_t size[4];
    writeLe32(size, riffSize);
    if (!pwriteAll(size, 4, segmentStart_ + 4)) return false;
    writeLe32(size, moviSize);
    if (!pwriteAll(size, 4, segmentStart_ + 16)) return false;
  }
  for (Stream& s : streams_) {
    s.segmentChunks = 0;
    s.segmentSamples = 0;
  }
  indexUsed_ = 0;
  return writeHeader();
}

bool AviWriter::startSegment() {
  const uint64_t at = fileEnd();
  uint8_t head[24];
  // The AVIX sizes first cover only its headers; endSegment and writeHeader patch them as data
  // arrives.
  writeChunkHead(head, kRiff, 16);
  writeLe32(head + 8, fourCc('A', 'V', 'I', 'X'));
  writeChunkHead(head + 12, kList, 4);
  writeLe32(head + 20, fourCc('m', 'o', 'v', 'i'));
  if (!bufferBytes(head, sizeof head)) return false;
  segment_ += 1;
  segmentStart_ = at;
  // The tag sits 20 bytes in: the RIFF head (8), 'AVIX' (4) and the LIST head (8).
  moviCode_ = at + 20;
  segmentOpen_ = true;
  return true;
}

void AviWriter::updateHeaderCounters() {
  uint8_t* h = header_.data();
  uint32_t totalFirst = 0, total = 0, largest = 0;
  const Stream* firstVideo = nullptr;
  for (int n = 0; n < committed_; ++n) {
    const Stream& s = streams_[byNumber_[n]];
    const uint32_t length = static_cast<uint32_t>(std::min<int64_t>(s.length, UINT32_MAX));
    uint8_t* strh = h + s.strhOffset + 8;
    writeLe32(strh + 32, length);
    writeLe32(strh + 36, std::max(s.header.suggestedBufferSize, s.maxChunk));
    largest = std::max(largest, s.maxChunk);
    if (s.header.type != kVids) continue;
    if (!firstVideo) firstVideo = &s;
    // With several video streams, the frame counts take the largest, while the frame time and
    // frame size come from the first.
    totalFirst = std::max(totalFirst, static_cast<uint32_t>(s.framesInFirst));
    total = std::max(total, length);
  }
  uint8_t* avih = h + kAvihData;
  if (firstVideo) {
    const AviStreamHeader& v = firstVideo->header;
    writeLe32(avih + 0,
              static_cast<uint32_t>(std::min<uint64_t>(1000000ull * v.scale / v.rate, UINT32_MAX)));
    writeLe32(avih + 32, static_cast<uint32_t>(std::max(0, v.right - v.left)));
    writeLe32(avih + 36, static_cast<uint32_t>(std::max(0, v.bottom - v.top)));
  }
  writeLe32(avih + 12, kIsInterleaved | (hasIdx1_ ? kHasIndex : 0));
  writeLe32(avih + 16, totalFirst);
  writeLe32(avih + 24, static_cast<uint32_t>(committed_));
  writeLe32(avih + 28, largest);
  writeLe32(h + kDmlhData, total);
  // While the first segment is open, its RIFF and movi sizes follow written_, so a file cut off
  // mid-recording still reads up to the last header write.
  if (segment_ == 0 && segmentOpen_) {
    writeLe32(h + 4, static_cast<uint32_t>(written_ - 8));
    writeLe32(h + kMoviList + 4, static_cast<uint32_t>(written_ - moviCode_));
  }
}

bool AviWriter::writeHeader() {
  lastHeader_ = clock_();
  // Draining first brings written_ up to every chunk so that the sizes match what is on disk.
  drainBuffer();
  updateHeaderCounters();
  bool ok = pwriteAll(header_.data(), kHeaderSize, 0);
  // An open AVIX segment whose 24-byte head is already on disk gets its sizes refreshed the same
  // way.
  if (segment_ > 0 && segmentOpen_ && written_ >= segmentStart_ + 24) {
    uint8_t size[4];
    writeLe32(size, static_cast<uint32_t>(written_ - segmentStart_ - 8));
    ok = pwriteAll(size, 4, segmentStart_ + 4) && ok;
    writeLe32(size, static_cast<uint32_t>(written_ - moviCode_));
    ok = pwriteAll(size, 4, segmentStart_ + 16) && ok;
  }
  // Start putting it on the disk without waiting for it.
  ::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
  return ok;
}

}  // namespace stationhub::media
