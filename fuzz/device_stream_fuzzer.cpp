// The device protocol as the link and the video server read it: stream
// datagrams through the StreamAssembler (eight frame slots, loss rules), and
// the parsers of replies, requests and stream datagrams, each checked against
// its builder, and the configuration record's edit rules.
//
// Input: a mode byte, then
//   even mode   an enables byte, then datagrams: size (u16 % 1600), bytes
//   odd mode    the bytes every parser is given; then edits of a
//               configuration record: kind (u8), value (u8) pairs
// What the assembler hands its sink lies inside its frame buffer and is
// readable; a parsed packet built again gives the same fields; no edit
// breaks the record's rules.
#include <cstring>

#include "devicelink/DeviceProtocol.h"
#include "devicelink/StreamAssembler.h"
#include "fuzz/FuzzInput.h"

namespace {

using namespace stationhub;
using namespace stationhub::devicelink;
using fuzz::fail;
using link::AudioHeader;
using link::parseAudioHeader;
using link::parseVideoHeader;
using link::VideoHeader;

constexpr const char* kName = "device_stream";

class CheckingSink : public StreamEventSink {
 public:
  void FrameDrop(int32_t channel) override { checkChannel(channel); }
  void HeadStreamReady(int32_t channel, bool, const uint8_t* data, int32_t size) override {
    checkChannel(channel);
    checkBlock(data, size);
  }
  void DataStreamReady(int32_t channel, bool, int32_t, bool, const uint8_t* data,
                       int32_t size) override {
    checkChannel(channel);
    checkBlock(data, size);
  }
  void MotionDetected(int32_t channel) override { checkChannel(channel); }

 private:
  static void checkChannel(int32_t channel) {
    if (channel < 0 || channel >= kChannels) fail(kName, "an event for a channel out of range");
  }
  void checkBlock(const uint8_t* data, int32_t size) {
    if (size < 0 || static_cast<size_t>(size) > kFrameBufferSize)
      fail(kName, "a block larger than a frame buffer");
    sum_ += fuzz::touch(data, static_cast<size_t>(size));
  }
  uint32_t sum_ = 0;
};

void assemble(fuzz::FuzzInput& in) {
  static CheckingSink sink;
  static StreamAssembler* assembler = new StreamAssembler(sink);
  assembler->reset();
  const uint8_t enables = in.u8();
  while (!in.empty()) {
    const auto datagram = in.bytes(in.u16() % 1600);
    const size_t counted = assembler->dispatch(datagram.data(), datagram.size(), enables);
    if (counted != 0 && counted != datagram.size()) fail(kName, "a rate count of another size");
    for (int i = 0; i < StreamAssembler::kSlots; ++i) {
      const FrameSlot& slot = assembler->slot(i);
      if (slot.byteCount < 0 || static_cast<size_t>(slot.byteCount) > kFrameBufferSize)
        fail(kName, "a frame slot holds more than its buffer");
    }
  }
}

bool same(const uint8_t* a, const uint8_t* b, size_t n) {
  return std::memcmp(a, b, n) == 0;
}

void parsers(fuzz::FuzzInput& in) {
  const auto bytes = in.bytes(in.u16() % 1600);
  const uint8_t* p = bytes.data();
  const size_t n = bytes.size();
  uint8_t out[kStreamDatagramMax];

  // A keep-alive reply is five bytes with the keep-alive code in byte 4.
  if (isKeepAliveReply(p, n) != (n == kStatusReplySize && p[4] == 2))
    fail(kName, "keep-alive reply test");

  LinkRequest request;
  if (parseLinkRequest(p, n, request)) {
    const size_t m = buildLinkRequest(out, sizeof(out), request.hostAddress, request.localPort,
                                      request.avLocalPort, request.record);
    if (m != n || !same(out, p, n)) fail(kName, "link request built again differs");
  }
  CommandPacket command;
  if (parseCommandPacket(p, n, command)) {
    const size_t m = command.hasRecord ? buildConfigurationCommand(out, sizeof(out), command.record)
                                       : buildCommand(out, sizeof(out), command.command);
    if (m == 0 || m > n || !same(out, p, m)) fail(kName, "command built again differs");
  }
  Mp3FramePacket mp3;
  if (parseMp3FramePacket(p, n, mp3)) {
    if (mp3.frame < p || mp3.frame + mp3.frameSize > p + n) fail(kName, "MP3 frame outside");
    const size_t m = buildMp3FramePacket(out, sizeof(out), mp3.sequence, mp3.frame, mp3.frameSize);
    if (m != n || !same(out, p, n)) fail(kName, "MP3 packet built again differs");
  }
  StreamDatagram datagram;
  if (parseStreamDatagram(p, n, datagram)) {
    if (datagram.payload < p || datagram.payload + datagram.length > p + n)
      fail(kName, "stream payload outside its datagram");
    Fragment fragment;
    if (parseFragment(datagram.payload, datagram.length, fragment)) {
      if (fragment.data < datagram.payload ||
          fragment.data + fragment.dataSize > datagram.payload + datagram.length)
        fail(kName, "fragment data outside its payload");
      if (fragment.channel < 0 || fragment.channel >= kChannels) fail(kName, "fragment channel");
      if (fragment.dataSize <= kFragmentDataMax) {
        const size_t m =
            buildFragment(out, sizeof(out), datagram.kind, fragment.frameNumber, fragment.index,
                          fragment.count, fragment.flags, fragment.data, fragment.dataSize);
        StreamDatagram again;
        Fragment second;
        if (m == 0 || !parseStreamDatagram(out, m, again) ||
            !parseFragment(again.payload, again.length, second) ||
            second.frameNumber != fragment.frameNumber || second.index != fragment.index ||
            second.count != fragment.count || second.flags != fragment.flags ||
            second.dataSize != fragment.dataSize ||
            !same(second.data, fragment.data, fragment.dataSize))
          fail(kName, "fragment built again differs");
      }
    }
    VideoHeader video;
    if (parseVideoHeader(datagram.payload, datagram.length, video)) {
      const size_t m = buildVideoHeader(out, sizeof(out), video);
      StreamDatagram again;
      VideoHeader second;
      if (m == 0 || !parseStreamDatagram(out, m, again) ||
          !parseVideoHeader(again.payload, again.length, second) || second.width != video.width ||
          second.height != video.height || second.frameRateDivisor != video.frameRateDivisor)
        fail(kName, "video header built again differs");
    }
    AudioHeader audio;
    if (parseAudioHeader(datagram.payload, datagram.length, audio)) {
      const size_t m = buildAudioHeader(out, sizeof(out), audio);
      StreamDatagram again;
      AudioHeader second;
      if (m == 0 || !parseStreamDatagram(out, m, again) ||
          !parseAudioHeader(again.payload, again.length, second) ||
          second.sampleRate != audio.sampleRate || second.bitRate != audio.bitRate)
        fail(kName, "audio header built again differs");
    }
  }

  // A record read from a query reply is taken as it comes; written again it
  // is the same five bytes.
  if (n >= kConfigurationRecordSize) {
    const ConfigurationRecord wire = ConfigurationRecord::read(p);
    wire.write(out);
    if (!same(out, p, kConfigurationRecordSize)) fail(kName, "record written again differs");
  }

  // Edits from the default record never break the rules: a full mode carries
  // at most one video channel, and audio is on only where its video is.
  ConfigurationRecord record;
  while (!in.empty()) {
    const uint8_t kind = in.u8();
    const int32_t value = static_cast<int8_t>(in.u8());
    switch (kind % 7) {
      case 0:
        record.setVideoEnable(value % 6 - 1, value & 0x40);
        break;
      case 1:
        record.setAudioEnable(value % 6 - 1, value & 0x40);
        break;
      case 2:
        record.setVideoMode(value);
        break;
      case 3:
        record.setMotionSensitivity(value);
        break;
      case 4:
        record.setFrameRate(value);
        break;
      case 5:
        record.setQuantization(value);
        break;
      case 6:
        record.setIPInterval(value);
        break;
    }
    int videos = 0;
    for (int ch = 0; ch < kChannels; ++ch) {
      videos += record.videoEnabled(ch);
      if (record.audioEnabled(ch) && !record.videoEnabled(ch)) fail(kName, "audio without video");
    }
    if (isFullMode(record.videoMode()) && videos > 1)
      fail(kName, "a full mode with more than one video channel");
    if (record.frameRate >= kFrameRateCodeCount || record.ipInterval >= kIPIntervalCodeCount ||
        record.quantization < kQuantizationMin || record.quantization > kQuantizationMax)
      fail(kName, "a record value out of its range");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::FuzzInput in(data, size);
  if (in.u8() % 2 == 0) {
    assemble(in);
  } else {
    parsers(in);
  }
  return 0;
}
