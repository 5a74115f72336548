#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace stationhub::media {

// Builds a four-character code as the file stores it: 'd','i','v','x' is 0x78766964.
constexpr uint32_t fourCc(char a, char b, char c, char d) {
  return static_cast<uint32_t>(static_cast<uint8_t>(a)) |
         (static_cast<uint32_t>(static_cast<uint8_t>(b)) << 8) |
         (static_cast<uint32_t>(static_cast<uint8_t>(c)) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(d)) << 24);
}

// The stream information a stream is created with, field by field the AVI
// stream header ('strh'). `length` is not here: the writer counts it.
struct AviStreamHeader {
  uint32_t type = 0;  // fourCc('v','i','d','s') or fourCc('a','u','d','s')
  uint32_t handler = 0;
  uint32_t flags = 0;
  uint16_t priority = 0;
  uint16_t language = 0;
  uint32_t initialFrames = 0;
  uint32_t scale = 0;
  uint32_t rate = 0;
  uint32_t start = 0;
  // A floor: the writer raises it to the largest sample written.
  uint32_t suggestedBufferSize = 0;
  uint32_t quality = 0;
  // 0: one sample a chunk, any size (video); else bytes per sample (audio blocks).
  uint32_t sampleSize = 0;
  // The frame rectangle; the file keeps each side as a signed 16-bit value.
  int32_t left = 0;
  int32_t top = 0;
  int32_t right = 0;
  int32_t bottom = 0;
};

// Writes an AVI file through the calls a recording makes: open a file, create
// a stream with its header, set its format, write samples at positions with a
// key-frame flag, release the stream, release the file. Streams may be created at any time, also
// after samples of other streams were written; each new stream gets the next stream number.
//
// Why not libavformat's AVI muxer: it writes the header once, before the first
// packet, and cannot take a stream after that, while a recording must add an
// audio stream whose header comes late and a second video stream when the
// picture size changes. So the writer reserves the header space up front and
// fills in each stream as it comes.
//
// File layout. RIFF 'AVI ' { LIST hdrl { avih, room for kMaxStreams stream
// lists (LIST strl { strh, strf, indx }) of which the unused part is a JUNK
// chunk, LIST odml { dmlh } }, LIST movi { ##dc / ##wb chunks, ix## }, idx1 },
// then, past about 1 GiB, RIFF 'AVIX' { LIST movi { chunks, ix## } } segments
// (the OpenDML form). A segment also ends when its index table is full. At the
// end of each segment every stream with chunks in it gets a standard index
// chunk ix## (offsets from the segment's movi list), entered in the stream's
// super index 'indx' in the header; the first segment also gets the classic
// idx1. A super index stays a JUNK chunk until its first entry, so a file cut
// off in its first segment reads as a plain AVI. avih counts the frames of the first
// segment, dmlh those of the whole file, each strh the stream's length.
//
// Cut-off recordings. The header with every stream created so far is on disk
// from the moment SetFormat returns, and the sizes and counters in it are
// brought up to date once a second: a file cut off by a crash or a power loss
// is a valid AVI without an index, which readers play to its end (ffmpeg reads
// it chunk by chunk). Buffered data goes to the file (write(2)) after every
// video key frame, when the buffer is full, and together with the header at
// the first write a second or more after the header's last update, and at
// Flush. With each header update the writer starts the kernel's write-back of
// the file (sync_file_range, which does not wait for the disk); only Close
// waits for the disk (fdatasync), so no call stalls the caller's thread for
// the disk while recording. A caller that may get no frames for long should
// call Flush from a one-second timer.
//
// Memory. The write buffer (kBufferSize), the index table of the current
// segment (kSegmentEntries records of 12 bytes) and the header image are
// allocated at the first Open and reused by later files; nothing is allocated
// per sample. The fixed tables set the limits: kMaxStreams streams a file,
// kSuperIndexEntries segments per stream (at least 256 GiB or, at 40 chunks a
// second, about ten days), samples of at most kMaxSampleBytes.
//
// Positions. A sample is written at the stream's next position. A position past
// it leaves a gap: a stream of variable sample size (video) marks up to
// kMaxGapFill missing frames with empty chunks, which players take as dropped
// frames, so that timing survives failed writes and lost frames (a recording
// marks up to five minutes of lost frames this way, about 9000 at 29.97 a
// second: 8 bytes in the data and 24 in the indexes each); a longer gap, and
// any gap in a stream of fixed sample size, is closed up. A position before it is refused.
//
// Fixed sample size (audio). A write of n samples stores the first n x sample
// size bytes: a trailing part that makes no whole block would misalign every
// later block of the stream. Every such chunk is indexed as a key frame, since
// each audio block decodes on its own, whatever flags the caller gave.
//
// Results are bool; a failed write leaves the file as it was before it. A
// write(2) that fails (a full disk) is kept as writeError(); while buffered
// data cannot reach the file, no further sample is taken. Not
// thread-safe: the caller's lock guards every call. Nothing needs setting up
// in the process before the first Open, so every deliverable that records can
// use it as it is.
//
// kMaxStreams: every video or audio header of a recording adds a stream, a few
// a session; a 17th stream is refused (the sink then reports its header's
// stream as not created).
class AviWriter {
 public:
  static constexpr int kMaxStreams = 16;
  static constexpr uint32_t kMaxFormatSize = 256;
  static constexpr uint32_t kSuperIndexEntries = 256;
  static constexpr uint32_t kSegmentEntries = 131072;
  static constexpr uint32_t kBufferSize = 1u << 20;
  static constexpr uint32_t kMaxSampleBytes = 256u << 20;
  static constexpr uint64_t kSegmentLimit = 1ull << 30;
  static constexpr int32_t kMaxGapFill = 9000;
  // The flag a key frame is written with (the library's AVIIF_KEYFRAME).
  static constexpr uint32_t kKeyFrame = 0x10;

  using Clock = std::chrono::steady_clock;
  using ClockFunction = Clock::time_point (*)();

  AviWriter();
  ~AviWriter();
  AviWriter(const AviWriter&) = delete;
  AviWriter& operator=(const AviWriter&) = delete;

  // Creates (or empties) the file and writes an empty AVI header. False when a
  // file is already open, the path cannot be created, another writer holds
  // the file (an exclusive advisory lock is taken for as long as it is open),
  // or the header cannot be written (a full disk): that file is removed, so
  // that no file without a header is left behind.
  bool Open(const std::string& path);
  // A new stream; its number in the file is given when its format is set.
  // Returns its handle, or -1 (no file, all streams used, a scale, rate or
  // rectangle the file cannot hold).
  int CreateStream(const AviStreamHeader& header);
  // Sets the stream's format (the 'strf' contents: a bitmap information header
  // for video, a wave format for audio) and puts the stream in the header on
  // disk. Once per stream, before its first sample; at most kMaxFormatSize bytes.
  bool SetFormat(int stream, const void* format, uint32_t size);
  // Writes `samples` samples at `position`: exactly 1 sample of `size` bytes in
  // a stream of variable sample size; for a fixed sample size, samples x sample
  // size bytes out of `size`. flags: kKeyFrame or 0. The out-values, when
  // given, receive the samples and bytes stored (0 on failure).
  bool Write(int stream, int32_t position, int32_t samples, const void* data, uint32_t size,
             uint32_t flags, int32_t* samplesWritten = nullptr, int32_t* bytesWritten = nullptr);
  // Ends the stream: later writes to it fail. Its chunks stay in the file and in
  // the index. The handle is not reused within the file.
  void ReleaseStream(int stream);
  // Puts buffered data into the file and the header on disk up to date.
  bool Flush();
  // Flush, unless that was done less than a second ago (by Flush or by a
  // write): for a once-a-second timer, which then costs nothing while frames
  // keep the file up to date themselves.
  bool FlushIfDue();
  // Writes the indexes and the final header and closes the file. True when the
  // file is complete; the file is closed either way.
  bool Close();

  bool isOpen() const { return fd_ >= 0; }
  // The error (errno) of the first write to the file that failed since Open
  // (EFBIG or ENOSPC when the disk is full), or why Open failed; 0 for none.
  int writeError() const { return writeError_; }
  // Committed streams in the file.
  int streamCount() const { return committed_; }
  // The stream's next position (its length so far), -1 for a bad handle.
  int32_t streamLength(int stream) const;

  // Tests replace the clock that paces flushing.
  void setClock(ClockFunction clock) { clock_ = clock; }

 private:
  enum class StreamState : uint8_t { kFree, kCreated, kCommitted, kReleased };

  struct Stream {
    StreamState state = StreamState::kFree;
    AviStreamHeader header;
    uint32_t chunkId = 0;  // '##dc' or '##wb'
    uint32_t number = 0;   // in the file
    uint32_t strlOffset = 0;
    uint32_t strhOffset = 0;
    uint32_t indxOffset = 0;
    int64_t length = 0;         // samples written (the position of the next one)
    int64_t framesInFirst = 0;  // chunks in the first segment
    uint32_t maxChunk = 0;
    uint32_t superEntries = 0;
    uint32_t segmentChunks = 0;  // chunks in the current segment
    int64_t segmentSamples = 0;  // samples in the current segment
  };

  // One chunk of the current segment: its header's offset from the segment's
  // 'movi' code, its size with bit 31 set for a frame that is not a key frame.
  struct IndexEntry {
    uint32_t offset;
    uint32_t sizeAndFlag;
    uint8_t stream;
  };

  bool validHandle(int stream) const;
  bool appendChunk(Stream& s, const uint8_t* data, uint32_t size, bool key);
  // Whether the chunk fits in the current segment and its index.
  bool fits(const Stream& s, uint32_t chunkBytes) const;
  // Makes sure the chunk fits, starting a new segment if needed.
  bool roomFor(const Stream& s, uint32_t chunkBytes);
  // Writes the segment's indexes and final sizes.
  bool endSegment();
  bool startSegment();
  bool writeIndexChunk(Stream& s);
  bool writeIdx1();
  bool makeRoom(uint32_t bytes);
  bool bufferBytes(const void* data, uint32_t size);
  bool drainBuffer();
  bool pwriteAll(const void* data, size_t size, uint64_t offset);
  void noteWriteError(int error) {
    if (writeError_ == 0) writeError_ = error;
  }
  // Puts the buffer into the file, then the header with its counters and the
  // open segment's sizes describing what the file holds.
  bool writeHeader();
  void updateHeaderCounters();
  uint64_t fileEnd() const { return written_ + (bufferUsed_ - bufferStart_); }
  uint64_t pendingIndexBytes() const;
  void resetFileState();

  int fd_ = -1;
  ClockFunction clock_ = &Clock::now;
  Clock::time_point lastHeader_{};

  // Allocated at the first Open, kept for later files.
  std::vector<uint8_t> buffer_;
  std::vector<IndexEntry> index_;
  std::vector<uint8_t> header_;

  Stream streams_[kMaxStreams];
  int committed_ = 0;
  int byNumber_[kMaxStreams] = {};  // handle of each stream number
  uint32_t strlEnd_ = 0;            // end of the last committed stream list in the header

  // Bytes in the file so far (written by write(2)); buffer_[bufferStart_,
  // bufferUsed_) is what follows them.
  uint64_t written_ = 0;
  uint32_t bufferStart_ = 0;
  uint32_t bufferUsed_ = 0;

  int segment_ = 0;
  uint64_t segmentStart_ = 0;  // the segment's RIFF chunk
  uint64_t moviCode_ = 0;      // the segment's 'movi' code, the base of its offsets
  bool segmentOpen_ = true;    // its sizes still follow the data
  uint32_t indexUsed_ = 0;
  bool hasIdx1_ = false;
  // A segment's indexes could not be written: the file takes no more samples.
  bool broken_ = false;
  // Buffered data could not be put into the file: each Write tries again
  // first and takes no sample while that fails, so that what the writer takes
  // is what reaches the file.
  bool drainFailing_ = false;
  int writeError_ = 0;
};

}  // namespace stationhub::media
