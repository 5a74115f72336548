// The AVI writer with whatever streams, formats and samples its callers could
// hand it: stream headers with any scale, rate, sample size and rectangle,
// formats of any size, writes at any position with any size, sample count and
// flags, releases and flushes, a clock that jumps, into a temporary file. A
// file that Close() calls complete must be a well-formed RIFF tree: every
// chunk inside its parent and the top-level RIFF chunks filling the file.
//
// Input: records, each an operation byte and its fields:
//   op % 6 == 0  CreateStream: type, handler, flags, scale, rate, sample size,
//                rectangle (u8 and u32 fields, see below)
//   op % 6 == 1  SetFormat: stream (u8), size (u16 % 300), bytes
//   op % 6 == 2  Write: stream (u8), position step (i8), samples (i8),
//                size (u32 % 3 MiB, % 4 KiB once a run has asked for 8 MiB),
//                flags (u8)
//   op % 6 == 3  ReleaseStream: stream (u8)
//   op % 6 == 4  Flush
//   op % 6 == 5  the clock moves on by u8 x 100 ms
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/FuzzInput.h"
#include "media/AviWriter.h"
#include "platform/ByteOrder.h"

namespace {

using namespace stationhub;
using fuzz::fail;
using media::AviWriter;
using media::fourCc;

constexpr const char* kName = "avi_writer";
constexpr uint32_t kMaxWrite = 3u << 20;
constexpr uint64_t kRunBudget = 8u << 20;

AviWriter::Clock::time_point now{};
AviWriter::Clock::time_point fakeClock() {
  return now;
}

// In memory where the system has it: Close() waits for the disk.
std::string tempPath() {
  std::string pattern = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm/avi_writer_fuzz_XXXXXX"
                                                        : "/tmp/avi_writer_fuzz_XXXXXX";
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) fail(kName, "no temporary file");
  ::close(fd);
  static std::string made;
  made = pattern;
  std::atexit([] { ::unlink(made.c_str()); });
  return made;
}

std::vector<uint8_t> readAll(const std::string& path) {
  std::vector<uint8_t> bytes;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return bytes;
  struct stat st {};
  if (::fstat(fd, &st) == 0) {
    bytes.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < bytes.size()) {
      const ssize_t r = ::read(fd, bytes.data() + got, bytes.size() - got);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    bytes.resize(got);
  }
  ::close(fd);
  return bytes;
}

// Walks the chunks of [begin, end): each header and body (padded to an even
// size) inside the range; RIFF and LIST chunks are walked inside.
void walk(const std::vector<uint8_t>& f, size_t begin, size_t end, int depth) {
  if (depth > 8) fail(kName, "chunks nested too deep");
  size_t at = begin;
  while (at < end) {
    if (end - at < 8) fail(kName, "a chunk header cut short");
    const uint32_t id = platform::readLe32(f.data() + at);
    const uint64_t size = platform::readLe32(f.data() + at + 4);
    const uint64_t next = at + 8 + size + (size & 1);
    if (next > end) fail(kName, "a chunk reaches past its parent");
    if (id == fourCc('R', 'I', 'F', 'F') || id == fourCc('L', 'I', 'S', 'T')) {
      if (size < 4) fail(kName, "a list without its type");
      walk(f, at + 12, at + 8 + size, depth + 1);
    }
    at = static_cast<size_t>(next);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = tempPath();
  static AviWriter* writer = [] {
    auto* w = new AviWriter;
    w->setClock(&fakeClock);
    return w;
  }();
  static std::vector<uint8_t> samples(kMaxWrite, 0x5A);

  if (!writer->Open(path)) fail(kName, "the temporary file does not open");
  fuzz::FuzzInput in(data, size);
  uint64_t requested = 0;
  while (!in.empty()) {
    switch (in.u8() % 6) {
      case 0: {
        media::AviStreamHeader h;
        const uint8_t kind = in.u8();
        h.type = kind % 3 == 0   ? fourCc('v', 'i', 'd', 's')
                 : kind % 3 == 1 ? fourCc('a', 'u', 'd', 's')
                                 : in.u32();
        h.handler = in.u32();
        h.flags = in.u32();
        h.scale = in.u32();
        h.rate = in.u32();
        h.sampleSize = in.u8() % 2 == 0 ? 0 : in.u16();
        h.suggestedBufferSize = in.u32();
        h.left = static_cast<int32_t>(in.u32());
        h.top = static_cast<int32_t>(in.u32());
        h.right = static_cast<int32_t>(in.u32());
        h.bottom = static_cast<int32_t>(in.u32());
        writer->CreateStream(h);
        break;
      }
      case 1: {
        const int stream = static_cast<int>(in.u8()) - 2;
        const auto format = in.bytes(in.u16() % 300);
        writer->SetFormat(stream, format.data(), static_cast<uint32_t>(format.size()));
        break;
      }
      case 2: {
        const int stream = static_cast<int>(in.u8()) - 2;
        const int32_t step = static_cast<int8_t>(in.u8());
        const int32_t count = static_cast<int8_t>(in.u8());
        const uint32_t bytes = in.u32() % (requested < kRunBudget ? kMaxWrite : 4096u);
        requested += bytes;
        const uint32_t flags = in.u8() & 1 ? AviWriter::kKeyFrame : in.u8();
        const int32_t length = writer->streamLength(stream);
        int32_t written = -1, writtenBytes = -1;
        const bool ok = writer->Write(stream, length + step, count, samples.data(), bytes, flags,
                                      &written, &writtenBytes);
        if (!ok && (written != 0 || writtenBytes != 0))
          fail(kName, "a failed write reports samples or bytes");
        if (ok && (writtenBytes < 0 || static_cast<uint32_t>(writtenBytes) > bytes))
          fail(kName, "a write stored more than it was given");
        break;
      }
      case 3:
        writer->ReleaseStream(static_cast<int>(in.u8()) - 2);
        break;
      case 4:
        writer->Flush();
        break;
      case 5:
        now += std::chrono::milliseconds(100 * in.u8());
        break;
    }
  }
  if (writer->Close()) {
    const std::vector<uint8_t> file = readAll(path);
    walk(file, 0, file.size(), 0);
    if (file.size() < 12 || platform::readLe32(file.data() + 8) != fourCc('A', 'V', 'I', ' '))
      fail(kName, "a complete file that is not an AVI file");
  }
  return 0;
}
