#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace stationhub::relay::live {

// How a channel is transcoded for browsers: H.264 for low delay (no
// B-frames, a short GOP, no look-ahead, one thread) at a bit rate fit for a
// LAN, and AAC-LC at 48 kHz (1024-sample frames of 21 ms, so the sound adds
// little delay).
struct LiveSettings {
  const char* preset = "veryfast";
  int64_t videoBitRate = 1'500'000;
  int64_t videoMaxRate = 2'000'000;
  int64_t videoBuffer = 1'000'000;
  // Seconds between key frames (a viewer that joins asks for one at once).
  int keySeconds = 2;
  int audioRate = 48000;
  int64_t audioBitRate = 64'000;
};

// One channel's transcoder, used by one thread at a time: the station's
// MPEG-4 frames decoded with libavcodec and encoded with libx264, its IMA
// ADPCM sound decoded, resampled and encoded as AAC, both muxed by
// libavformat's MP4 muxer as fragmented MP4 (an init segment, then one
// fragment per picture with the sound since the last, each starting at its
// own moof as Media Source Extensions take it).
//
// Timestamps are the arrival times the caller gives (nanoseconds on one
// clock): a picture is shown as it came, and a block of sound ends when it
// came, so both tracks end together at the live edge.
class LiveEncoder {
 public:
  // A fragment: moof and mdat of one picture (and the sound before it).
  using FragmentSink = std::function<void(const uint8_t* data, size_t size, bool key)>;

  explicit LiveEncoder(LiveSettings settings = {});
  ~LiveEncoder();
  LiveEncoder(const LiveEncoder&) = delete;
  LiveEncoder& operator=(const LiveEncoder&) = delete;

  // Makes the encoders and the muxer for this picture (frames per second as
  // a fraction) and, with audioRate > 0, sound; the init segment is then
  // ready. False when one of them cannot be made.
  bool open(int width, int height, int rateNum, int rateDen, int audioRate, int audioChannels);
  void close();
  bool isOpen() const;
  bool hasAudio() const;
  int width() const;
  int height() const;

  // ftyp and moov, for each new viewer first; and the codecs for the MSE
  // type ("avc1.64001f,mp4a.40.2").
  const std::vector<uint8_t>& initSegment() const;
  const std::string& codecs() const;

  // The next picture is a key frame (a viewer joined).
  void requestKeyFrame();
  // A station frame; fragments made go to `sink`. Frames before the first
  // key frame are skipped. False when the decoder refused it.
  bool video(const uint8_t* data, size_t size, bool key, int64_t arrivalNs,
             const FragmentSink& sink);
  // An IMA ADPCM block; its samples wait for the next picture's fragment.
  void audio(const uint8_t* data, size_t size, int64_t arrivalNs);
  // A frame was lost: decoding resumes at the next key frame.
  void frameLost();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace stationhub::relay::live
