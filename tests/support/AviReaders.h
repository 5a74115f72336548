#pragma once

// Outside readers of the AVI files the tests write: ffprobe and ffmpeg, run as
// commands, and what they found.

#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "media/AviWriter.h"
#include "platform/ByteOrder.h"

extern "C" {
#include <libavutil/md5.h>
}

namespace stationhub::media::testing {

using platform::readLe32;

struct CommandResult {
  int status = -1;
  std::string output;  // standard output and error together
};

inline CommandResult run(const std::string& command) {
  CommandResult r;
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  const int status = pclose(p);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

inline std::string quoted(const std::filesystem::path& p) {
  return "'" + p.string() + "'";
}

// ffprobe's findings, flat: "streams.stream.0.codec_name" -> "mpeg4"; any
// line that is no finding (an error report) under "errors".
using Probe = std::map<std::string, std::string>;

inline Probe probe(const std::filesystem::path& file,
                   const std::string& options = "-count_frames") {
  Probe out;
  const CommandResult r =
      run("ffprobe -v error " + options + " -show_streams -show_format -of flat " + quoted(file));
  std::istringstream lines(r.output);
  std::string line;
  while (std::getline(lines, line)) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) {
      out["errors"] += line + "\n";
      continue;
    }
    std::string value = line.substr(eq + 1);
    if (value.size() >= 2 && value.front() == '"') value = value.substr(1, value.size() - 2);
    out[line.substr(0, eq)] = value;
  }
  return out;
}

inline std::string streamField(const Probe& p, int stream, const std::string& field) {
  const auto it = p.find("streams.stream." + std::to_string(stream) + "." + field);
  return it == p.end() ? std::string("(none)") : it->second;
}

// "2997/100" as a number; NaN when it is no fraction.
inline double fraction(const std::string& text) {
  unsigned num = 0, den = 0;
  if (std::sscanf(text.c_str(), "%u/%u", &num, &den) != 2 || den == 0) return std::nan("");
  return static_cast<double>(num) / den;
}

// How long a stream lasts by its header: its length (nb_frames) in units of
// its time base. ffprobe gives no duration for an audio stream of an AVI.
inline double streamSeconds(const Probe& p, int stream) {
  const std::string frames = streamField(p, stream, "nb_frames");
  return std::strtod(frames.c_str(), nullptr) * fraction(streamField(p, stream, "time_base"));
}

// Decodes every stream to nothing; ffmpeg must neither fail nor report an
// error. The frames pass at their own times: the test pictures' own timing
// (25 a second) need not match a stream's, and no rate conversion should judge.
inline CommandResult decodeAll(const std::filesystem::path& file, const std::string& before = "") {
  return run("ffmpeg -nostdin -v error " + before + " -i " + quoted(file) +
             " -map 0 -fps_mode passthrough -f null -");
}

// Every packet as ffmpeg reads it, stream by stream: size and MD5.
using PacketList = std::vector<std::pair<int, std::string>>;

// ffmpeg's framemd5 text, stream by stream: size and MD5 of each packet.
inline std::map<int, PacketList> parseFrameMd5(const std::string& text) {
  std::map<int, PacketList> out;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> f;
    std::istringstream fields(line);
    std::string item;
    while (std::getline(fields, item, ',')) f.push_back(item.substr(item.find_first_not_of(' ')));
    // A packet with side data (RTSP adds a producer reference time once an
    // RTCP sender report came) has three more fields after its hash.
    if (f.size() < 6) continue;
    out[std::stoi(f[0])].push_back({std::stoi(f[4]), f[5]});
  }
  return out;
}

inline std::map<int, PacketList> packetsByStream(const std::filesystem::path& file) {
  const CommandResult r = run("ffmpeg -nostdin -v error -i " + quoted(file) +
                              " -map 0 -c copy -copyinkf -f framemd5 -");
  return parseFrameMd5(r.output);
}

// The simulator's frame log (vidara-sim --frame-log): size and MD5 of each
// video frame it sent on `channel`, in order, as framemd5 gives a packet.
inline PacketList simulatorFrames(const std::filesystem::path& log, int channel) {
  PacketList out;
  std::ifstream lines(log);
  std::string line;
  while (std::getline(lines, line)) {
    int ch = 0, key = 0;
    unsigned number = 0;
    size_t size = 0;
    char md5[40] = {};
    if (std::sscanf(line.c_str(), "%d %u %d %zu %39s", &ch, &number, &key, &size, md5) == 5 &&
        ch == channel)
      out.emplace_back(static_cast<int>(size), md5);
  }
  return out;
}

inline std::pair<int, std::string> md5Of(const uint8_t* data, size_t size) {
  uint8_t digest[16];
  av_md5_sum(digest, data, size);
  char hex[33];
  for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  return {static_cast<int>(size), hex};
}

// Our own look at the file's structure.

struct AviLayout {
  struct Chunk {
    uint32_t id;
    uint64_t pos;  // of the chunk's head
    uint32_t size;
  };
  struct Segment {
    uint32_t form = 0;
    uint64_t pos = 0;
    uint32_t size = 0;
    uint64_t moviCode = 0;  // the 'movi' code, base of idx1 offsets
    std::vector<Chunk> chunks;
    bool hasIdx1 = false;
    std::vector<uint8_t> idx1;
  };
  struct StreamList {
    std::vector<uint8_t> strh, strf, indx;
    uint32_t indxId = 0;
  };
  std::vector<uint8_t> avih, dmlh;
  std::vector<StreamList> streams;
  std::vector<Segment> segments;
};

constexpr uint32_t cc(const char (&s)[5]) {
  return fourCc(s[0], s[1], s[2], s[3]);
}

class FileReader {
 public:
  explicit FileReader(const std::filesystem::path& path) : in_(path, std::ios::binary) {
    size_ = in_ ? std::filesystem::file_size(path) : 0;
  }
  uint64_t size() const { return size_; }
  std::vector<uint8_t> read(uint64_t pos, size_t n) {
    std::vector<uint8_t> b(n);
    in_.clear();
    in_.seekg(static_cast<std::streamoff>(pos));
    in_.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(n));
    b.resize(static_cast<size_t>(in_.gcount()));
    return b;
  }

 private:
  std::ifstream in_;
  uint64_t size_ = 0;
};

inline void parseHdrl(FileReader& f, uint64_t pos, uint64_t end, AviLayout& out) {
  while (pos + 8 <= end) {
    const std::vector<uint8_t> h = f.read(pos, 12);
    if (h.size() < 8) return;
    const uint32_t id = readLe32(h.data()), size = readLe32(h.data() + 4);
    const uint64_t next = pos + 8 + size + (size & 1);
    if (id == cc("LIST") && h.size() == 12) {
      const uint32_t type = readLe32(h.data() + 8);
      if (type == cc("strl")) out.streams.emplace_back();
      parseHdrl(f, pos + 12, std::min(next, end), out);
    } else if (id == cc("avih")) {
      out.avih = f.read(pos + 8, size);
    } else if (id == cc("dmlh")) {
      out.dmlh = f.read(pos + 8, size);
    } else if (!out.streams.empty() && id == cc("strh")) {
      out.streams.back().strh = f.read(pos + 8, size);
    } else if (!out.streams.empty() && id == cc("strf")) {
      out.streams.back().strf = f.read(pos + 8, size);
    } else if (!out.streams.empty() && !out.streams.back().strf.empty() &&
               out.streams.back().indxId == 0) {
      // The chunk after strf holds the super index (a JUNK chunk while empty).
      out.streams.back().indxId = id;
      out.streams.back().indx = f.read(pos + 8, size);
    }
    pos = next;
  }
}

// With toFileEnd the last segment and its movi list are taken to run to the end
// of the file, whatever their sizes say (a recording cut off).
inline AviLayout parseAvi(const std::filesystem::path& path, bool toFileEnd = false) {
  AviLayout out;
  FileReader f(path);
  uint64_t pos = 0;
  while (pos + 12 <= f.size()) {
    const std::vector<uint8_t> h = f.read(pos, 12);
    if (readLe32(h.data()) != cc("RIFF")) break;
    AviLayout::Segment seg;
    seg.pos = pos;
    seg.size = readLe32(h.data() + 4);
    seg.form = readLe32(h.data() + 8);
    if (toFileEnd) {
      const std::vector<uint8_t> next = f.read(pos + 8 + seg.size, 4);
      if (next.size() < 4 || readLe32(next.data()) != cc("RIFF"))
        seg.size = static_cast<uint32_t>(f.size() - pos - 8);
    }
    const uint64_t end = std::min<uint64_t>(pos + 8 + seg.size, f.size());
    uint64_t p = pos + 12;
    while (p + 8 <= end) {
      const std::vector<uint8_t> c = f.read(p, 12);
      const uint32_t id = readLe32(c.data()), size = readLe32(c.data() + 4);
      const uint64_t next = p + 8 + size + (size & 1);
      if (id == cc("LIST") && readLe32(c.data() + 8) == cc("hdrl")) {
        parseHdrl(f, p + 12, next, out);
      } else if (id == cc("LIST") && readLe32(c.data() + 8) == cc("movi")) {
        seg.moviCode = p + 8;
        uint64_t q = p + 12;
        const uint64_t moviEnd = toFileEnd ? end : std::min(next, end);
        while (q + 8 <= moviEnd) {
          const std::vector<uint8_t> k = f.read(q, 8);
          const uint32_t kSize = readLe32(k.data() + 4);
          seg.chunks.push_back({readLe32(k.data()), q, kSize});
          q += 8 + kSize + (kSize & 1);
        }
      } else if (id == cc("idx1")) {
        seg.hasIdx1 = true;
        seg.idx1 = f.read(p + 8, size);
      }
      p = next;
    }
    out.segments.push_back(std::move(seg));
    pos += 8 + static_cast<uint64_t>(out.segments.back().size);
  }
  return out;
}

// The data chunks of one stream ('00dc', '01wb', ...), in file order.
inline std::vector<AviLayout::Chunk> chunksOf(const AviLayout& avi, int number) {
  std::vector<AviLayout::Chunk> out;
  const char d0 = static_cast<char>('0' + number / 10), d1 = static_cast<char>('0' + number % 10);
  for (const auto& seg : avi.segments)
    for (const auto& c : seg.chunks)
      if ((c.id & 0xFFFF) == fourCc(d0, d1, 0, 0) && (c.id >> 16) != fourCc('i', 'x', 0, 0))
        out.push_back(c);
  return out;
}

inline uint32_t strhField(const AviLayout::StreamList& s, int offset) {
  return readLe32(s.strh.data() + offset);
}

}  // namespace stationhub::media::testing
