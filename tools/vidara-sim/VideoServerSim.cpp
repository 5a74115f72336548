#include "tools/vidara-sim/VideoServerSim.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>

#include "platform/ByteOrder.h"

namespace stationhub::vidarasim {

namespace dl = devicelink;

namespace {

using std::chrono::milliseconds;

// A function-local static exists before its first use, whatever order static objects are
// initialized in, and all servers in the process share it.
std::mutex& stdoutMutex() {
  static std::mutex m;
  return m;
}

}  // namespace

// Holding the lock across the write, the newline and the flush keeps each line whole when servers
// on several threads log at once.
void logToStdout(std::string_view line) {
  std::lock_guard lock(stdoutMutex());
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// streamer_ is built in the initializer list before the body fills in stationName, so it applies
// the same fallback to the address itself; options_ is declared before streamer_, so it is already
// moved in by then.
VideoServerSim::VideoServerSim(ServerOptions options)
    : options_(std::move(options)),
      streamer_(*this, options_.stationName.empty() ? options_.address : options_.stationName,
                options_.headerPeriod) {
  if (options_.stationName.empty()) options_.stationName = options_.address;
  // An empty std::function throws when called; a do-nothing sink lets log() call it without a
  // check.
  if (!options_.log) options_.log = [](std::string_view) {};
  // The fault switches start from the options, and the setters later change only these copies,
  // never options_.
  linkRefusal_ = options_.linkRefusal;
  configRefusal_ = options_.configRefusal;
  probeStatus_ = options_.probeStatus;
  streamer_.setDropEvery(options_.dropEvery);
  for (int ch = 0; ch < kChannels; ++ch) streamer_.setMotion(ch, options_.motionPeriod[ch]);
  for (const ServerOptions::MotionBurst& b : options_.motionBursts)
    streamer_.addMotionBurst(b.channel, b.start, b.length);
}

VideoServerSim::~VideoServerSim() {
  stop();
}

bool VideoServerSim::start(std::string* error) {
  // fail closes every socket and file that may have been opened so far and detaches the frame log
  // from the streamer, so an address or port error leaves nothing bound.
  auto fail = [&](const std::string& why) {
    if (error) *error = options_.address + ": " + why;
    mp3Socket_.Close();
    linkSocket_.Close();
    commandSocket_.Close();
    serialListener_.Close();
    streamer_.close();
    streamer_.setFrameLog(nullptr);
    mp3File_.reset();
    frameLog_.reset();
    return false;
  };
  if (started_) return fail("already started");
  in_addr parsed{};
  if (inet_pton(AF_INET, options_.address.c_str(), &parsed) != 1)
    return fail("not an IPv4 address");
  // inet_pton stores the address in network byte order, and it is passed on in that form
  // everywhere, as the header's comment on address_ says.
  address_ = parsed.s_addr;
  // The simulator lives on loopback only: nothing outside 127.0.0.0/8 is bound or sent to.
  if (!isLoopback(address_)) return fail("not a loopback address (127.0.0.0/8)");

  // Each socket is bound to this server's own address rather than to all interfaces, so servers on
  // different loopback addresses can share the same port numbers.
  auto bindUdp = [&](link::UdpEndpoint& socket, uint16_t port) {
    const sockaddr_in sin = link::ipv4Address(address_, port);
    return socket.Create(0, link::UdpEndpoint::kDatagram) &&
           socket.BindAddress(reinterpret_cast<const sockaddr*>(&sin), sizeof(sin));
  };
  if (!bindUdp(mp3Socket_, dl::kAudioOutPort))
    return fail("cannot bind UDP port 8000: " + std::string(strerror(errno)));
  if (!bindUdp(linkSocket_, dl::kLinkPort))
    return fail("cannot bind UDP port 8001: " + std::string(strerror(errno)));
  if (!bindUdp(commandSocket_, dl::kCommandPort))
    return fail("cannot bind UDP port 8002: " + std::string(strerror(errno)));
  if (!streamer_.open(address_))
    return fail("cannot bind the stream socket: " + std::string(strerror(errno)));

  // The serial listener is a stream socket made by the same endpoint class as the datagram
  // sockets.
  if (!serialListener_.Create(0, link::UdpEndpoint::kStream))
    return fail("cannot create the serial socket");
  const int reuse = 1;
  // A restarted server must get its serial port back while old connections linger.
  setsockopt(serialListener_.handle(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse));
  const sockaddr_in serialAddress = link::ipv4Address(address_, dl::kSerialPort);
  // The backlog of 4 only bounds pending connections; acceptSerial keeps one connection at a time.
  if (!serialListener_.BindAddress(reinterpret_cast<const sockaddr*>(&serialAddress),
                                   sizeof(serialAddress)) ||
      ::listen(serialListener_.handle(), 4) != 0)
    return fail("cannot listen on TCP port 8100: " + std::string(strerror(errno)));

  if (!options_.frameLogPath.empty()) {
    frameLog_.reset(std::fopen(options_.frameLogPath.c_str(), "w"));
    if (!frameLog_) return fail("cannot write " + options_.frameLogPath + ": " + strerror(errno));
  }
  // This is set even when no path was given, so the streamer then gets a null log and writes no
  // frame lines.
  streamer_.setFrameLog(frameLog_.get());
  streamer_.setTimeMarker(options_.timeMarker);
  if (!options_.mp3OutPath.empty()) {
    mp3File_.reset(std::fopen(options_.mp3OutPath.c_str(), "wb"));
    if (!mp3File_) return fail("cannot write " + options_.mp3OutPath + ": " + strerror(errno));
  }

  // stop_ is cleared first so that a server started again after stop() runs its loops, and
  // started_ is set before the threads so that stop() joins them.
  stop_ = false;
  started_ = true;
  controlThread_ = std::thread([this] { controlLoop(); });
  streamThread_ = std::thread([this] { streamer_.run(); });
  log("listening on UDP 8000-8002 and TCP 8100");
  return true;
}

void VideoServerSim::stop() {
  // Setting stop_ under the mutex and then notifying means a stream thread inside waitForLink
  // cannot check its predicate, miss the wake-up and sleep on. Sockets and files close only after
  // both threads have joined, so neither thread touches a closed handle.
  if (!started_) return;
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
    changed_.notify_all();
  }
  if (controlThread_.joinable()) controlThread_.join();
  if (streamThread_.joinable()) streamThread_.join();
  serialConnection_.Close();
  serialListener_.Close();
  mp3Socket_.Close();
  linkSocket_.Close();
  commandSocket_.Close();
  streamer_.close();
  streamer_.setFrameLog(nullptr);
  mp3File_.reset();
  frameLog_.reset();
  started_ = false;
  const SimStats s = stats();
  log("stopped: %u links, %u keep-alives, %u mp3 frames (%u sequence errors, %u bad), %llu serial "
      "bytes echoed",
      s.linksAccepted, s.keepAlives, s.mp3Packets, s.mp3SequenceErrors, s.mp3BadPackets,
      static_cast<unsigned long long>(s.serialBytesEchoed));
}

// ---- fault switches ------------------------------------------------------

void VideoServerSim::setLinkRefusal(int status) {
  std::lock_guard lock(mutex_);
  // Statuses travel as one byte, so they are clamped: 300 becomes 255, and -1 becomes 0, which
  // means accept.
  linkRefusal_ = std::clamp(status, 0, 255);
}

void VideoServerSim::setConfigRefusal(int status) {
  std::lock_guard lock(mutex_);
  configRefusal_ = std::clamp(status, 0, 255);
}

void VideoServerSim::setProbeStatus(int status) {
  std::lock_guard lock(mutex_);
  probeStatus_ = std::clamp(status, 0, 255);
}

void VideoServerSim::setKeepAliveReplies(bool answer) {
  std::lock_guard lock(mutex_);
  // The manual flag wins over any timed window. Setting both bounds to max also cancels a window
  // armed by a link, so answer=true returns to always replying.
  muteManual_ = !answer;
  muteFrom_ = Clock::time_point::max();
  muteUntil_ = Clock::time_point::max();
}

void VideoServerSim::muteKeepAlivesFor(milliseconds span) {
  std::lock_guard lock(mutex_);
  muteManual_ = false;
  // This clears the manual flag, so replies come back by themselves once `span` has passed.
  muteFrom_ = Clock::now();
  muteUntil_ = muteFrom_ + span;
}

bool VideoServerSim::answeringKeepAlives() const {
  std::lock_guard lock(mutex_);
  return !keepAliveMutedLocked(Clock::now());
}

void VideoServerSim::dropVideoFragments(int count) {
  streamer_.dropVideoFragments(count);
}

void VideoServerSim::setDropEvery(int n) {
  streamer_.setDropEvery(n);
}

void VideoServerSim::setMotion(int channel, milliseconds period) {
  streamer_.setMotion(channel, period);
}

SimStats VideoServerSim::stats() const {
  std::lock_guard lock(mutex_);
  return stats_;
}

bool VideoServerSim::waitFor(const std::function<bool(const SimStats&)>& done,
                             milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The predicate is checked before waiting, so a condition that already holds returns true at
  // once; it is checked again on every changed() notification.
  return changed_.wait_for(lock, timeout, [&] { return done(stats_); });
}

bool VideoServerSim::keepAliveMutedLocked(Clock::time_point now) const {
  // The window is half-open. With muteFrom_ = t0 and muteUntil_ = t0 + 2 s, a keep-alive at t0 + 1
  // s is muted and one at t0 + 2 s is answered. With both bounds at max, only muteManual_ can
  // mute.
  return muteManual_ || (now >= muteFrom_ && now < muteUntil_);
}

void VideoServerSim::changed() {
  // There is no lock here because every caller already holds mutex_.
  changed_.notify_all();
}

// ---- output ----------------------------------------------------------------

void VideoServerSim::log(const char* format, ...) {
  char line[640];
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm local{};
  localtime_r(&ts.tv_sec, &local);
  // The prefix is "HH:MM:SS.mmm address ", taken from local wall-clock time, and the formatted
  // text follows it.
  int n = std::snprintf(line, sizeof(line), "%02d:%02d:%02d.%03ld %s ", local.tm_hour, local.tm_min,
                        local.tm_sec, ts.tv_nsec / 1000000, options_.address.c_str());
  if (n < 0) return;
  va_list args;
  va_start(args, format);
  const int m = std::vsnprintf(line + n, sizeof(line) - static_cast<size_t>(n), format, args);
  va_end(args);
  if (m < 0) return;
  // vsnprintf returns the length it would have written, so n + m can exceed the buffer. For
  // example, a 30-byte prefix plus 700 bytes of text is clamped to the 639 bytes actually stored.
  const size_t length = std::min(sizeof(line) - 1, static_cast<size_t>(n + m));
  options_.log(std::string_view(line, length));
}

void VideoServerSim::sendReply(link::UdpEndpoint& from, uint32_t host, uint16_t port,
                               const uint8_t* data, size_t size) {
  // Every outgoing reply passes through this check; a host outside loopback is only logged.
  if (!isLoopback(host)) {
    log("not sending to %s: outside 127.0.0.0/8", link::addressText(host).c_str());
    return;
  }
  const sockaddr_in to = link::ipv4Address(host, port);
  from.SendToAddress(data, static_cast<int>(size), reinterpret_cast<const sockaddr*>(&to),
                     sizeof(to));
}

// ---- control thread --------------------------------------------------------

void VideoServerSim::controlLoop() {
  uint8_t buffer[2048];
  // The order of this array fixes the index used in dispatch: 0 is MP3, 1 is link requests, 2 is
  // commands.
  link::UdpEndpoint* udp[3] = {&mp3Socket_, &linkSocket_, &commandSocket_};
  while (!stop_) {
    pollfd fds[5] = {};
    // The poll set is rebuilt each pass because serialConnection_'s handle changes as connections
    // are accepted and closed.
    for (int i = 0; i < 3; ++i) fds[i] = pollfd{udp[i]->handle(), POLLIN, 0};
    fds[3] = pollfd{serialListener_.handle(), POLLIN, 0};
    fds[4] = pollfd{serialConnection_.handle(), POLLIN, 0};  // -1 is skipped by poll
    // A short wait keeps stop() and the keep-alive clock within 50 ms.
    const int ready = ::poll(fds, 5, 50);
    const auto now = Clock::now();
    bool rebooting;
    {
      std::lock_guard lock(mutex_);
      // The flag is read once per pass. Datagrams are still drained during a reboot so that they
      // do not pile up and get answered afterwards.
      rebooting = rebooting_;
    }
    if (ready > 0) {
      for (int i = 0; i < 3; ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        // Each socket gives at most 64 datagrams per pass, so one busy port cannot starve the
        // others or housekeeping. MSG_DONTWAIT makes recvfrom fail, ending the drain, once the
        // queue is empty.
        for (int k = 0; k < 64; ++k) {
          sockaddr_in from{};
          socklen_t fromLength = sizeof(from);
          const ssize_t n =
              ::recvfrom(udp[i]->handle(), buffer, sizeof(buffer), MSG_DONTWAIT | MSG_TRUNC,
                         reinterpret_cast<sockaddr*>(&from), &fromLength);
          if (n < 0) break;
          if (rebooting) continue;  // a rebooting server hears nothing
          // MSG_TRUNC makes recvfrom report a datagram's full length even past the buffer, so a
          // 3000-byte datagram gives n = 3000 and is handled as its first 2048 bytes.
          const int size = static_cast<int>(std::min<ssize_t>(n, sizeof(buffer)));
          if (i == 0)
            handleMp3(buffer, size);
          else if (i == 1)
            handleLinkRequest(buffer, size);
          else
            handleCommand(buffer, size);
        }
      }
      // The connection polled may have been closed (link ended) or replaced meanwhile.
      if ((fds[4].revents & (POLLIN | POLLHUP | POLLERR)) && fds[4].fd != -1 &&
          fds[4].fd == serialConnection_.handle())
        serviceSerial();
      // The listener is serviced after the old connection, so bytes already waiting on it are
      // echoed before a new connection takes over.
      if (fds[3].revents & POLLIN) acceptSerial();
    }
    // Housekeeping runs on every pass, including poll timeouts, so its checks happen at least
    // every 50 ms.
    housekeeping(now);
  }
}

void VideoServerSim::logRecord(const char* what, const ConfigurationRecord& r) {
  log("%s: enables 0x%02X, %s %dx%d, %g frames/s, quantizer %u, key frame every %d, motion "
      "sensitivity %d",
      what, r.enables, recordStandard(r), recordWidth(r), recordHeight(r),
      static_cast<double>(rateNumerator(r)) / rateDenominator(r), r.quantization, keyInterval(r),
      r.motionSensitivity());
}

void VideoServerSim::handleLinkRequest(const uint8_t* data, int size) {
  dl::LinkRequest request;
  // Checks run in this order: parse, host inside loopback, a nonzero reply port, then a probe (no
  // stream port), which never touches the link. Only then come refusal or acceptance. Replies are
  // sent after the lock is released.
  if (!dl::parseLinkRequest(data, static_cast<size_t>(size), request)) {
    log("link port: ignored a %d-byte datagram", size);
    return;
  }
  // Replies go to the host and port named inside the request, not to the datagram's source
  // address.
  const uint32_t host = request.hostAddress;
  const uint16_t replyPort = request.localPort;
  const std::string hostText = link::addressText(host);

  std::unique_lock lock(mutex_);
  if (!isLoopback(host)) {
    ++stats_.refusedDestinations;
    changed();
    lock.unlock();
    log("link request names host %s outside 127.0.0.0/8: ignored", hostText.c_str());
    return;
  }
  if (replyPort == 0) {
    lock.unlock();
    log("link request without a reply port: ignored");
    return;
  }
  uint8_t reply[dl::kStatusReplySize];
  if (request.avLocalPort == 0) {
    ++stats_.probes;
    const uint8_t status = static_cast<uint8_t>(probeStatus_);
    changed();
    lock.unlock();
    dl::buildStatusReply(reply, sizeof(reply), status);
    sendReply(linkSocket_, host, replyPort, reply, sizeof(reply));
    log("probe from %s:%u answered with status %u", hostText.c_str(), replyPort, status);
    return;
  }
  ++stats_.linkRequests;
  uint8_t status = static_cast<uint8_t>(linkRefusal_);
  // A forced refusal wins over the record check. With linkRefusal_ at 3, an invalid record is
  // refused with 3; only at 0 does kRefuseInvalidRecord apply.
  if (status == 0 && !recordInRange(request.record)) status = kRefuseInvalidRecord;
  dl::buildStatusReply(reply, sizeof(reply), status);
  if (status != 0) {
    changed();
    lock.unlock();
    sendReply(linkSocket_, host, replyPort, reply, sizeof(reply));
    log("link request from %s:%u refused with status %u", hostText.c_str(), replyPort, status);
    return;
  }
  const bool wasLinked = stats_.linked;
  const auto now = Clock::now();
  stats_.linked = true;
  stats_.record = request.record;
  stats_.hostAddress = host;
  stats_.replyPort = replyPort;
  stats_.streamPort = request.avLocalPort;
  ++stats_.linksAccepted;
  // replyKnown_ stays true after the link ends, so later commands are still answered at the last
  // accepted host.
  replyKnown_ = true;
  // The timeout clock restarts at each accepted link instead of running on from an earlier link's
  // last keep-alive.
  lastKeepAlive_ = now;
  // Each accepted link re-arms the timed mute window and clears manual muting. With 5000 and 2000,
  // replies stop 5 s after the link and resume 2 s later; with a length of 0 they stay stopped
  // until a fault switch changes them.
  if (options_.keepAliveMuteAfter.count() >= 0) {
    muteManual_ = false;
    muteFrom_ = now + options_.keepAliveMuteAfter;
    muteUntil_ = options_.keepAliveMuteFor.count() > 0 ? muteFrom_ + options_.keepAliveMuteFor
                                                       : Clock::time_point::max();
  }
  // The generation bump makes followLink hand the streamer the new destination and record, also
  // when a link replaces the current one.
  ++generation_;
  changed();
  lock.unlock();
  sendReply(linkSocket_, host, replyPort, reply, sizeof(reply));
  char what[128];
  std::snprintf(what, sizeof(what), "%s %s, replies to port %u, streams to port %u",
                wasLinked ? "linked again by" : "linked by", hostText.c_str(), replyPort,
                request.avLocalPort);
  logRecord(what, request.record);
}

void VideoServerSim::handleCommand(const uint8_t* data, int size) {
  dl::CommandPacket packet;
  if (!dl::parseCommandPacket(data, static_cast<size_t>(size), packet)) {
    log("command port: ignored a %d-byte datagram (code %d)", size, size > 0 ? data[0] : -1);
    return;
  }
  std::unique_lock lock(mutex_);
  // Until an accepted link has named a host and reply port, a command has nowhere to be answered.
  if (!replyKnown_) {
    lock.unlock();
    log("command %u before any link request: ignored", static_cast<unsigned>(packet.command));
    return;
  }
  const uint32_t host = stats_.hostAddress;
  const uint16_t port = stats_.replyPort;
  uint8_t reply[dl::kQueryReplySize];
  switch (packet.command) {
    case dl::Command::kQuery: {
      ++stats_.queries;
      const ConfigurationRecord record = stats_.record;
      changed();
      lock.unlock();
      const size_t n = dl::buildQueryReply(reply, sizeof(reply), record);
      sendReply(commandSocket_, host, port, reply, n);
      logRecord("query answered", record);
      return;
    }
    case dl::Command::kKeepAlive: {
      ++stats_.keepAlives;
      const auto now = Clock::now();
      // A server that has ended the link stays silent, so that the link side
      // notices and links again.
      if (!stats_.linked) {
        changed();
        return;
      }
      // This is refreshed even while replies are muted, so muting never makes the server end the
      // link itself; only the link side notices the silence.
      lastKeepAlive_ = now;
      if (keepAliveMutedLocked(now)) {
        changed();
        return;
      }
      ++stats_.keepAliveReplies;
      changed();
      lock.unlock();
      const size_t n = dl::buildKeepAliveReply(reply, sizeof(reply));
      sendReply(commandSocket_, host, port, reply, n);
      return;
    }
    case dl::Command::kConfigure: {
      ++stats_.configCommands;
      uint8_t status = static_cast<uint8_t>(configRefusal_);
      // The same precedence applies as for links. A refused configuration leaves the record and
      // the generation alone, so the streamer keeps its old settings.
      if (status == 0 && !recordInRange(packet.record)) status = kRefuseInvalidRecord;
      if (status == 0) {
        stats_.record = packet.record;
        ++generation_;
      }
      changed();
      lock.unlock();
      const size_t n =
          dl::buildConfigurationReply(reply, sizeof(reply), static_cast<int8_t>(status));
      sendReply(commandSocket_, host, port, reply, n);
      if (status == 0)
        logRecord("configuration applied", packet.record);
      else
        log("configuration refused with status %u", status);
      return;
    }
    case dl::Command::kReset: {
      ++stats_.resets;
      // A reset ends any link but keeps stats_.record. With a reboot time, controlLoop drops
      // datagrams and acceptSerial closes new connections until housekeeping clears rebooting_.
      if (stats_.linked) endLinkLocked("reset command");
      if (options_.rebootTime.count() > 0) {
        rebooting_ = true;
        rebootUntil_ = Clock::now() + options_.rebootTime;
      }
      changed();
      lock.unlock();
      log("reset: restarting%s", options_.rebootTime.count() > 0 ? ", silent while rebooting" : "");
      return;
    }
    case dl::Command::kUnlink: {
      ++stats_.unlinks;
      const bool wasLinked = stats_.linked;
      if (wasLinked) endLinkLocked("unlink command");
      changed();
      lock.unlock();
      if (!wasLinked) log("unlink command while not linked");
      return;
    }
  }
}

// Both callers run on the control thread, which owns serialConnection_. Logging here happens under
// mutex_, which is why a log sink must not call back into the server.
void VideoServerSim::endLinkLocked(const char* why) {
  stats_.linked = false;
  ++generation_;
  // The serial channel belongs to the link; the control thread owns the socket.
  serialConnection_.Close();
  changed();
  log("link ended: %s", why);
}

void VideoServerSim::handleMp3(const uint8_t* data, int size) {
  dl::Mp3FramePacket packet;
  std::unique_lock lock(mutex_);
  // Every datagram on this port is counted here, including ones later found bad.
  ++stats_.mp3Packets;
  if (!dl::parseMp3FramePacket(data, static_cast<size_t>(size), packet)) {
    ++stats_.mp3BadPackets;
    changed();
    lock.unlock();
    log("mp3 packet of %d bytes rejected: a frame must be 417 or 418 bytes", size);
    return;
  }
  const auto now = Clock::now();
  // A first frame, or a gap of more than a second, is logged as frames resuming.
  const bool resumed = !mp3ExpectKnown_ || now - lastMp3_ > std::chrono::seconds(1);
  lastMp3_ = now;
  const bool inSequence = !mp3ExpectKnown_ || packet.sequence == mp3Expected_;
  const uint16_t expected = mp3Expected_;
  mp3ExpectKnown_ = true;
  // The cast wraps the expected number, so 0 is in sequence after 65535. After an error, the
  // expectation resyncs to the received number plus one, so a single gap is counted once.
  mp3Expected_ = static_cast<uint16_t>(packet.sequence + 1);
  if (!inSequence) ++stats_.mp3SequenceErrors;
  // MPEG-1 Layer III, 128 kbit/s, 44.1 kHz, and a padding bit that matches the size.
  const uint8_t* frame = packet.frame;
  // A frame one byte longer than kMp3FrameSize must carry the padding bit, and one of the base
  // size must not.
  const bool padded = packet.frameSize == dl::kMp3FrameSize + 1;
  // The 0xFE mask ignores the protection bit, so frames with or without a CRC both pass.
  const bool headerOk = frame[0] == 0xFF && (frame[1] & 0xFE) == 0xFA && (frame[2] >> 4) == 9 &&
                        ((frame[2] >> 2) & 3) == 0 && ((frame[2] >> 1) & 1) == (padded ? 1 : 0);
  if (!headerOk) {
    ++stats_.mp3BadPackets;
  } else if (mp3File_) {
    // Only frames that pass the header check are written. A short write is not counted, and
    // flushing each frame keeps the file usable while the server runs.
    if (std::fwrite(frame, 1, packet.frameSize, mp3File_.get()) == packet.frameSize) {
      std::fflush(mp3File_.get());
      ++stats_.mp3FramesWritten;
    }
  }
  changed();
  lock.unlock();
  if (resumed) log("mp3 frames arriving, sequence %u", packet.sequence);
  if (!inSequence) log("mp3 sequence %u where %u was due", packet.sequence, expected);
  if (!headerOk)
    log("mp3 packet %u: not a 128 kbit/s 44.1 kHz Layer III frame of %zu bytes", packet.sequence,
        packet.frameSize);
}

void VideoServerSim::acceptSerial() {
  // One serial port, one connection: a new one takes over from the last.
  const bool replaced = serialConnection_.handle() != -1;
  sockaddr_in peer{};
  socklen_t length = sizeof(peer);
  // If accepting fails while a connection existed, the log reports the serial channel as closed.
  if (!serialListener_.Accept(serialConnection_, reinterpret_cast<sockaddr*>(&peer), &length)) {
    if (replaced) log("serial channel closed: accepting a new connection failed");
    return;
  }
  if (!isLoopback(peer.sin_addr.s_addr)) {
    serialConnection_.Close();
    log("serial connection from %s refused: outside 127.0.0.0/8", link::addressText(peer).c_str());
    return;
  }
  {
    std::lock_guard lock(mutex_);
    // While rebooting, the new connection is closed at once without counting or logging it.
    if (rebooting_) {
      serialConnection_.Close();
      return;
    }
    ++stats_.serialConnections;
    changed();
  }
  log("serial channel connected from %s:%u%s", link::addressText(peer).c_str(), link::portOf(peer),
      replaced ? " (replacing the previous one)" : "");
}

void VideoServerSim::serviceSerial() {
  uint8_t buffer[4096];
  const int n = serialConnection_.Receive(buffer, sizeof(buffer), MSG_DONTWAIT);
  // n == 0 means the peer shut down its side; any error other than would-block also closes the
  // channel. A would-block result with no data just returns.
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
    serialConnection_.Close();
    log("serial channel closed by the link");
    return;
  }
  if (n < 0) return;
  // The RS-232 port is wired back to itself: every byte comes straight back.
  int sent = 0;
  // Sends do not block, so the loop stops at the first send that would block. Bytes from a peer
  // that is not reading are then dropped, and only the bytes actually sent are counted.
  while (sent < n) {
    const int m = serialConnection_.Send(buffer + sent, n - sent, MSG_DONTWAIT);
    if (m <= 0) break;
    sent += m;
  }
  {
    std::lock_guard lock(mutex_);
    stats_.serialBytesEchoed += static_cast<uint64_t>(sent);
    changed();
  }
  if (sent < n)
    log("serial: echoed %d of %d bytes (the link is not reading)", sent, n);
  else
    log("serial: echoed %d bytes", n);
}

void VideoServerSim::housekeeping(Clock::time_point now) {
  std::unique_lock lock(mutex_);
  if (rebooting_ && now >= rebootUntil_) {
    rebooting_ = false;
    changed();
    log("reboot done: ready");
  }
  // The comparison is strict and is checked once per poll pass. With a 10000 ms timeout and the
  // last keep-alive at t, the link ends on the first pass after t + 10 s, at most about 50 ms
  // later.
  if (stats_.linked && now - lastKeepAlive_ > options_.keepAliveTimeout) {
    ++stats_.keepAliveTimeouts;
    const auto seconds = std::chrono::duration<double>(options_.keepAliveTimeout).count();
    char why[96];
    std::snprintf(why, sizeof(why), "no keep-alive command for %g s, streams stopped", seconds);
    endLinkLocked(why);
  }
  const bool muted = keepAliveMutedLocked(now);
  // mutedLogged_ makes each change between muted and answering log once, not on every pass.
  if (muted != mutedLogged_) {
    mutedLogged_ = muted;
    log(muted ? "keep-alive replies stopped" : "keep-alive replies resumed");
  }
}

// ---- the streamer's host ---------------------------------------------------

bool VideoServerSim::followLink(StreamLink& link) {
  std::lock_guard lock(mutex_);
  // It returns true only when generation_ has moved since the streamer's last look. All fields are
  // copied under one lock, so destination and record always come from the same moment.
  if (generation_ == link.generation) return false;
  link.generation = generation_;
  link.linked = stats_.linked;
  link.record = stats_.record;
  link.host = stats_.hostAddress;
  // The streamer sends to the stream port from the request, not to the reply port.
  link.port = stats_.streamPort;
  return true;
}

void VideoServerSim::waitForLink(uint64_t seen, Clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  // It wakes on stop, on a new generation, or at the deadline; checking stop_ in the predicate
  // lets stop()'s notification end the wait.
  changed_.wait_until(lock, deadline, [&] { return stop_.load() || generation_ != seen; });
}

void VideoServerSim::countHeaders(uint32_t sent) {
  std::lock_guard lock(mutex_);
  stats_.headersSent += sent;
  changed();
}

void VideoServerSim::countVideoFrame(int channel, bool key, bool motion) {
  std::lock_guard lock(mutex_);
  // channel indexes the arrays directly, so the streamer must pass 0 to kChannels - 1.
  ++stats_.videoFrames[channel];
  if (key) ++stats_.keyFrames[channel];
  if (motion) ++stats_.motionFrames[channel];
  changed();
}

void VideoServerSim::countAudioFrame(int channel) {
  std::lock_guard lock(mutex_);
  ++stats_.audioFrames[channel];
  changed();
}

void VideoServerSim::countOversizedFrame() {
  std::lock_guard lock(mutex_);
  ++stats_.oversizedFrames;
  changed();
}

void VideoServerSim::countDroppedFragment() {
  std::lock_guard lock(mutex_);
  ++stats_.fragmentsDropped;
  changed();
}

void VideoServerSim::streamLog(std::string_view line) {
  // "%.*s" is needed because a string_view need not end in a NUL.
  log("%.*s", static_cast<int>(line.size()), line.data());
}

}  // namespace stationhub::vidarasim
