#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "audio/WaveIn.h"
#include "link/RelayProtocol.h"
#include "link/UdpEndpoint.h"
#include "mp3/Mp3Encoder.h"
#include "platform/control/Control.h"
#include "platform/control/PropertyPage.h"
#include "uplink/VoxcastInterface.h"

namespace stationhub::voxcast {

// Voxcast, the audio uplink control: captures the first sound input, encodes
// it to MP3 and sends each chunk behind a 4-byte token through the Stationhub
// relay to a station's video server, which plays it. It talks only to the
// relay (one audio-out request per Start to the request port, then the uplink
// datagrams to the station's uplink port) and never receives anything. It has
// no events and shows nothing at run time.
//
// One engine a process: the module holds one Mp3Encoder. Each new control
// makes its own engine (on the control's event loop, its send step taking the
// chunks) and puts it in the module's place, releasing the one there before;
// every engine call of every control goes through that place. The engine is
// released once: by the control that made it, when that control goes, or by
// the next control made. So more than one Voxcast control in a process works
// as one: the last one made captures and sends.
//
// Its status for a program's user (VoxcastStatus, not part of _DVoxcast) is an
// extension a host reaches with extension<VoxcastStatus>().
class CVoxcastCtrl : public control::Control,
                     public VoxcastStatus,
                     public VoxcastRelayPorts,
                     private mp3::Mp3EncoderOwner {
 public:
  static constexpr size_t kSendAreaSize = link::kMaxDatagram;

  // The engine captures device 0 (ALSA: STATIONHUB_AUDIO_IN, else "default");
  // tests give their own wave input and encoder options.
  explicit CVoxcastCtrl(QWidget* parent = nullptr, platform::EventLoop* loop = nullptr,
                        std::unique_ptr<audio::WaveIn> waveIn = nullptr,
                        mp3::Mp3EncoderOptions options = engineOptions());
  // Releases the module's engine when it is this control's (stopping a
  // running capture; the flushed bytes are not sent), then the socket.
  ~CVoxcastCtrl() override;

  // --- Properties: each change takes effect at the next packet.
  int16_t GetStationID() const { return stationId_; }
  void SetStationID(int16_t station);
  std::string GetStationhubIP() const { return stationhubIp_; }
  void SetStationhubIP(std::string address);

  // --- Methods.
  void Start();
  void Stop();

  // The send step: the engine's chunk hook. A chunk of up to 1,020 bytes goes
  // as one datagram behind the token, as returned (also an empty one).
  void sendChunk(const uint8_t* data, uint32_t size);

  // --- Status (VoxcastStatus).
  uint64_t packetsSent() const override { return packetsSent_; }
  bool encoderReady() const override;
  std::string encoderFailure() const override;
  int lastStartResult() const override { return lastStartResult_; }
  int deviceResult() const override;
  bool capturing() const override;
  int takeInputPeak() override;
  void* queryExtension(std::string_view interfaceId) override;
  // The cause written on standard error when the relay's address last failed.
  const std::string& relayAddressProblem() const { return resolver_.lastCause(); }

  // The relay's ports; 25500 and 25501 unless a program or a test moves them.
  void setRelayPorts(uint16_t requestPort, uint16_t uplinkBasePort) override;
  uint32_t token() const { return token_; }
  // The module's engine (null once released).
  static mp3::Mp3Encoder* moduleEngine();
  static mp3::Mp3EncoderOptions engineOptions();

  static const control::DispatchEntry kDispatch[];
  // The design-mode icon.
  static QPixmap icon();

 protected:
  void doPropExchange(control::PropertyExchange& px) override;
  void onDraw(QPainter& painter, const QRect& bounds) override;
  void onCreate() override;
  void onDestroy() override;

 private:
  void takeChunk(const uint8_t* data, uint32_t size) override { sendChunk(data, size); }

  // Resolves the relay's address for one send; a failure is reported once
  // per Start. Returns false when there is no address to send to.
  bool resolveRelay(sockaddr_in& to, uint16_t port);
  void sendPayload(const uint8_t* data, uint32_t size);

  int16_t stationId_ = 0;
  std::string stationhubIp_;
  uint32_t token_ = 0;
  // The token as it leads every uplink datagram (little-endian).
  std::array<uint8_t, link::kUplinkTokenSize> tokenWire_{};
  // Bytes 0-3 the token, 4-1,023 one chunk's MP3 bytes; every uplink datagram
  // is built and sent from its start.
  std::array<uint8_t, kSendAreaSize> sendArea_{};
  link::UdpEndpoint endpoint_;
  uint16_t requestPort_ = kRelayPort;
  uint16_t uplinkBasePort_ = kUplinkPort;
  // Reports an address that does not resolve once per Start.
  link::AddressResolver resolver_;
  uint64_t packetsSent_ = 0;
  int lastStartResult_ = -1;
};

// The property page: caption "General" and a single static text, no fields.
class CVoxcastPropPage : public control::PropertyPage {
 public:
  CVoxcastPropPage(control::Control& control, QWidget* parent = nullptr);
};

// A new uplink token from the system's cryptographically secure generator,
// never equal to `previous`.
uint32_t drawToken(uint32_t previous);

}  // namespace stationhub::voxcast
