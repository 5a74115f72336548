// The relay's HTTP side without the program: the figures its hooks count, the
// snapshot cache's bounds, the renderers, and the server's answers.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <regex>
#include <set>
#include <sstream>

#include "relay/ClientTable.h"
#include "relay/RelayStats.h"
#include "relay/SnapshotCache.h"
#include "relay/StationSupervisor.h"
#include "relay/StreamFanOut.h"
#include "relay/UplinkReceivers.h"
#include "relay/http/StatusRender.h"
#include "relay/http/StatusServer.h"
#include "tests/relay/RelayTestSupport.h"
#include "tests/support/Djpeg.h"
#include "tests/support/Mpeg4TestStream.h"

namespace stationhub::relay::http {
namespace {

using relay::testing::address;
using relay::testing::FakeStationControl;
using relay::testing::RecordingSender;
using relay::testing::TempDir;

// --- The hooks ---

class NoHeaders : public LoginHeaderSender {
 public:
  // Returns false from both header hooks and sends nothing, so logins in these tests go through
  // ClientTable without any socket or stream header.
  bool sendVideoHeaderToSlot(int, int, const ClientSlot&) override { return false; }
  bool sendAudioHeaderToSlot(int, int, const ClientSlot&) override { return false; }
};

// One table with one RelayStats attached: each login, refusal, logout and expiry must land in the
// counters of the stream it concerns and nowhere else.
TEST(RelayStatsTest, ClientTableCountsLoginsRefusalsLogoutsAndExpiries) {
  RelayStats stats;
  ClientTable table;
  table.setStats(&stats);
  NoHeaders headers;
  // Ports 1000 to 1010 make eleven distinct clients on stream (1, 2); the expectations below put
  // the table's limit at ten, so the eleventh is refused.
  for (int i = 0; i < 11; ++i) table.login(1, 2, address("127.0.0.9", 1000 + i), headers);
  EXPECT_EQ(stats.clients(1, 2).logins.get(), 10u);
  EXPECT_EQ(stats.clients(1, 2).loginsRefused.get(), 1u);
  // Port 1000 logged in above, so this logout matches a client and counts once.
  table.logout(1, 2, address("127.0.0.9", 1000));
  table.logout(1, 2, address("127.0.0.9", 5555));  // matches nothing: not counted
  EXPECT_EQ(stats.clients(1, 2).logouts.get(), 1u);
  // Nine left; one keeps itself alive, so the fifth tick frees the other eight.
  for (int tick = 0; tick < 5; ++tick) {
    // Refreshing port 1009 before every tick keeps it from expiring, while the other eight get no
    // keep-alive.
    table.keepAlive(1, 2, address("127.0.0.9", 1009));
    table.expiryTick();
    // Only the first four ticks must leave expiries at zero; after the fifth tick, the loop's end
    // checks that all eight lapsed together.
    if (tick < 4) {
      EXPECT_EQ(stats.stream(1, 2).expiries.get(), 0u) << tick;
    }
  }
  EXPECT_EQ(stats.stream(1, 2).expiries.get(), 8u);
  // Expiries are counted per stream: (0, 0) had no clients and stays at zero.
  EXPECT_EQ(stats.stream(0, 0).expiries.get(), 0u);
}

// Packets are counted as the fan-out drains its rings, once per datagram per client, not once per
// frame.
TEST(RelayStatsTest, FanOutCountsEveryDatagramSentToClients) {
  RelayStats stats;
  ClientTable table;
  table.setStats(&stats);
  RecordingSender sender;
  SettingsTable settings;
  TempDir dir;
  EventLog log(dir.file("log"));
  StreamFanOut fanOut(table, sender, settings, log);
  fanOut.setStats(&stats);
  // Passing fanOut as the header sender ties the login to the same object that later sends the
  // stream.
  table.login(0, 1, address("127.0.0.9", 2000), fanOut);
  table.login(0, 1, address("127.0.0.9", 2001), fanOut);
  std::vector<uint8_t> frame(3000, 7);
  // The third argument picks video; 3000 bytes are cut into three datagrams, as the trailing
  // comment says.
  fanOut.onDataStreamReady(0, 1, true, 1, true, frame.data(), 3000);  // three fragments
  fanOut.onDataStreamReady(0, 1, false, 1, true, frame.data(), 100);  // one audio packet
  // Several drain ticks so every queued datagram has gone out before counting.
  for (int i = 0; i < 5; ++i) fanOut.drainTick();
  // Eight is (three video fragments + one audio packet) × two clients.
  EXPECT_EQ(sender.count(), 8u);
  EXPECT_EQ(stats.stream(0, 1).packetsSent.get(), 8u);
  // A ring without clients drains to nobody: nothing counted.
  fanOut.onDataStreamReady(2, 0, true, 1, true, frame.data(), 3000);
  for (int i = 0; i < 5; ++i) fanOut.drainTick();
  EXPECT_EQ(stats.stream(2, 0).packetsSent.get(), 0u);
}

// An uplink datagram is accepted only when it comes from the registered peer's host and begins
// with that peer's token; every other datagram still counts as received.
TEST(RelayStatsTest, UplinkCountsAcceptedAndRefusedDatagramsPerStation) {
  RelayStats stats;
  UplinkPeers peers;
  peers.setStats(&stats);
  StationBank bank;
  FakeStationControl control;
  bank.attach(1, &control);
  UplinkReceivers uplinks(peers, bank);
  uplinks.setStats(&stats);
  UplinkPeer peer;
  peer.address = address("127.0.0.9", 3000);
  // The token is compared with the first four bytes of a datagram, as the good and bad buffers
  // below show.
  const uint8_t token[4] = {1, 2, 3, 4};
  std::copy(token, token + 4, peer.token);
  // Registering a peer counts as one audio-out request and stamps its time with a nonzero value.
  peers.replace(1, peer);
  EXPECT_EQ(stats.station(1).audioOutRequests.get(), 1u);
  EXPECT_GT(stats.station(1).lastAudioOut.load(), 0);
  uint8_t good[20] = {1, 2, 3, 4};
  uint8_t bad[20] = {9, 9, 9, 9};
  // Same host, other port: accepted, so the source port is not checked.
  EXPECT_TRUE(uplinks.handle(1, good, 20, address("127.0.0.9", 3999)));
  // Right host and port but the wrong token: refused.
  EXPECT_FALSE(uplinks.handle(1, bad, 20, address("127.0.0.9", 3000)));
  // Right token from another host: refused.
  EXPECT_FALSE(uplinks.handle(1, good, 20, address("127.0.0.8", 3000)));
  // Two bytes are too short to hold the token: refused.
  EXPECT_FALSE(uplinks.handle(1, good, 2, address("127.0.0.9", 3000)));
  const auto& s = stats.station(1);
  EXPECT_EQ(s.uplinkAccepted.get(), 1u);
  // Received minus accepted is the refused count: the three failing calls above.
  EXPECT_EQ(s.uplinkReceived.get() - s.uplinkAccepted.get(), 3u);
}

// State changes keep the moment they first happened; a relink is counted only for a link that
// follows a server-down.
TEST(RelayStatsTest, ARelinkIsALinkAfterAServerDownAndStateChangesAreStamped) {
  RelayStats stats;
  // The third argument is the time stored as stateSince.
  stats.noteState(0, LinkState::kReady, 100);
  EXPECT_EQ(stats.station(0).stateSince.load(), 100);
  // Noting the same state again keeps the first time, so stateSince marks when the state began.
  stats.noteState(0, LinkState::kReady, 150);  // no change: the moment stays
  EXPECT_EQ(stats.station(0).stateSince.load(), 100);
  stats.linked(0);
  EXPECT_EQ(stats.station(0).state.load(), static_cast<int>(LinkState::kLinked));
  stats.serverDown(0);
  EXPECT_EQ(stats.station(0).state.load(), static_cast<int>(LinkState::kNotReady));
  // This link follows the serverDown above, so it is the one relink; the next one follows a link,
  // not a loss.
  stats.linked(0);
  stats.linked(0);  // STOP and RUN link again without a loss
  // Three links in all: the calls before and after the serverDown.
  EXPECT_EQ(stats.station(0).links.get(), 3u);
  EXPECT_EQ(stats.station(0).relinks.get(), 1u);
  EXPECT_EQ(stats.station(0).serverDowns.get(), 1u);
  // Both calls pass out-of-range indices, station 16 and channel 4; no expectation follows, so
  // they only have to return without failing.
  stats.linked(16);  // outside the table: ignored
  stats.frame(3, 4, true, true, 10);
}

// --- The snapshot cache ---

std::vector<uint8_t> bytes(size_t n, uint8_t v) {
  // n copies of v, used as frame bodies whose contents only mark which frame a byte came from.
  return std::vector<uint8_t>(n, v);
}

// The cache holds, per station and channel, the frames from the latest key frame onward; copy
// reports why it has no picture through its Result.
TEST(SnapshotCacheTest, KeepsNothingUntilEnabledAndStartsAtAKeyFrame) {
  SnapshotCache cache;
  const auto f = bytes(100, 1);
  // Not enabled yet, so even a key frame is dropped and the stream reads as absent.
  cache.putFrame(0, 0, true, f.data(), 100);
  SnapshotCache::Frames out;
  EXPECT_EQ(cache.copy(0, 0, out), SnapshotCache::Result::kNoStream);
  cache.enable();
  // Enabled, but a delta frame without a key frame before it cannot start an interval.
  cache.putFrame(0, 0, false, f.data(), 100);
  EXPECT_EQ(cache.copy(0, 0, out), SnapshotCache::Result::kNoKeyFrame);
  // Width and height read as little-endian 16-bit values: 0x0160 = 352 and 0x0120 = 288.
  const uint8_t header[5] = {0x60, 0x01, 0x20, 0x01, 1};  // 352 x 288
  cache.putHeader(0, 0, header, 5);
  cache.putFrame(0, 0, true, bytes(50, 2).data(), 50);
  cache.putFrame(0, 0, false, bytes(30, 3).data(), 30);
  ASSERT_EQ(cache.copy(0, 0, out), SnapshotCache::Result::kOk);
  EXPECT_EQ(out.width, 352);
  EXPECT_EQ(out.height, 288);
  // ends holds the cumulative end offset of each frame: the key frame ends at 50, and the 30-byte
  // delta ends at 50 + 30 = 80.
  EXPECT_EQ(out.ends, (std::vector<size_t>{50, 80}));
  // Byte 49 is the last of the key frame (value 2), and byte 50 is the first of the delta (value
  // 3).
  EXPECT_EQ(out.bytes[49], 2);
  EXPECT_EQ(out.bytes[50], 3);
  // The next key frame starts over.
  cache.putFrame(0, 0, true, bytes(40, 4).data(), 40);
  ASSERT_EQ(cache.copy(0, 0, out), SnapshotCache::Result::kOk);
  EXPECT_EQ(out.ends, (std::vector<size_t>{40}));
  // Stations without a link control have no stream.
  EXPECT_EQ(cache.copy(4, 0, out), SnapshotCache::Result::kNoStream);
  EXPECT_EQ(cache.copy(0, 4, out), SnapshotCache::Result::kNoStream);
}

// Run twice, once hitting the byte bound and once the frame-count bound, on the same channel,
// which the key frame at the start of each run resets.
TEST(SnapshotCacheTest, AnIntervalThatOutgrowsItsBoundsKeepsItsBeginningUntilTheNextKeyFrame) {
  SnapshotCache cache;
  cache.enable();
  struct Case {
    const char* name;
    size_t frameBytes;
    size_t maxFrames;
  };
  // A frame of one eighth of the byte bound means the byte case fits kBytesPerChannel / big whole
  // frames, which is eight when the constant divides by eight.
  const size_t big = SnapshotCache::kBytesPerChannel / 8;
  for (const Case c : {Case{"bytes", big, SnapshotCache::kBytesPerChannel / big},
                       Case{"frames", 16, SnapshotCache::kFramesPerChannel}}) {
    const auto frame = bytes(c.frameBytes, 5);
    cache.putFrame(1, 3, true, frame.data(), static_cast<int>(c.frameBytes));
    // Ten frames past the bound make sure the limit is reached and then held.
    for (size_t i = 0; i < c.maxFrames + 10; ++i)
      cache.putFrame(1, 3, false, frame.data(), static_cast<int>(c.frameBytes));
    SnapshotCache::Frames out;
    ASSERT_EQ(cache.copy(1, 3, out), SnapshotCache::Result::kOk) << c.name;
    // The count includes the key frame itself.
    EXPECT_EQ(out.ends.size(), c.maxFrames) << c.name;
    EXPECT_LE(out.bytes.size(), SnapshotCache::kBytesPerChannel) << c.name;
    // Closed: a small frame that would fit is not taken either, since the
    // frames before it are missing.
    cache.putFrame(1, 3, false, frame.data(), 1);
    ASSERT_EQ(cache.copy(1, 3, out), SnapshotCache::Result::kOk);
    EXPECT_EQ(out.ends.size(), c.maxFrames) << c.name;
    // A new key frame reopens the channel and starts a fresh interval of one frame.
    cache.putFrame(1, 3, true, frame.data(), 10);
    ASSERT_EQ(cache.copy(1, 3, out), SnapshotCache::Result::kOk);
    EXPECT_EQ(out.ends.size(), 1u) << c.name;
  }
  // A key frame larger than the whole buffer: no picture until the next one.
  const auto huge = bytes(SnapshotCache::kBytesPerChannel + 1, 6);
  // A key frame that cannot fit also drops the interval before it, so copy finds no key frame at
  // all.
  cache.putFrame(1, 3, true, huge.data(), static_cast<int>(huge.size()));
  SnapshotCache::Frames out;
  EXPECT_EQ(cache.copy(1, 3, out), SnapshotCache::Result::kNoKeyFrame);
}

// Losing a frame closes only its own channel; resetting a station clears every channel's frames
// but keeps the cache enabled.
TEST(SnapshotCacheTest, ALostFrameClosesTheChannelAndAServerDownEmptiesTheStation) {
  SnapshotCache cache;
  cache.enable();
  const auto f = bytes(10, 1);
  for (int c = 0; c < 4; ++c) cache.putFrame(2, c, true, f.data(), 10);
  // After the loss, channel 1 accepts no delta until a new key frame, while channel 0 goes on
  // growing.
  cache.frameLost(2, 1);
  cache.putFrame(2, 1, false, f.data(), 10);
  cache.putFrame(2, 0, false, f.data(), 10);
  SnapshotCache::Frames out;
  ASSERT_EQ(cache.copy(2, 1, out), SnapshotCache::Result::kOk);
  EXPECT_EQ(out.ends.size(), 1u);
  ASSERT_EQ(cache.copy(2, 0, out), SnapshotCache::Result::kOk);
  EXPECT_EQ(out.ends.size(), 2u);
  cache.resetStation(2);
  // After the reset, each channel answers kNoKeyFrame rather than kNoStream, because the cache is
  // still enabled.
  for (int c = 0; c < 4; ++c) EXPECT_EQ(cache.copy(2, c, out), SnapshotCache::Result::kNoKeyFrame);
  EXPECT_EQ(cache.bytesHeld(2, 0), 0u);
}

// --- The renderers ---

StatusReport sampleReport() {
  StatusReport r;
  r.now = 1'700'000'100;
  r.started = 1'700'000'000;
  r.version = "1.0";
  for (int s = 0; s < 2; ++s) {
    StationStatus st;
    st.station = s;
    // Station 1's address holds <, >, & and quotes, to test HTML and JSON escaping.
    st.address = s == 0 ? "127.0.0.2" : "cam<1>&\"x\"";
    st.state = s == 0 ? LinkState::kLinked : LinkState::kNotReady;
    st.since = 1'700'000'040;
    st.links = 2;
    st.relinks = 1;
    st.serverDowns = 1;
    // Zero means no audio-out yet, which the JSON renders as null.
    st.uplink.lastAudioOut = s == 0 ? 1'700'000'090 : 0;
    st.uplink.from = s == 0 ? "127.0.0.50:4000" : "";
    st.uplink.accepted = 20;
    st.uplink.refused = 3;
    st.uplink.limited = 7;
    for (int c = 0; c < 4; ++c) {
      ChannelStatus ch;
      ch.channel = c;
      // Channels 0 and 1 are enabled; 2 and 3 are off.
      ch.enabled = c < 2;
      ch.hasPicture = s == 0 && c < 2;
      ch.width = 352;
      ch.height = 288;
      ch.frames = 1000 + c;
      ch.frameDrops = c == 1 ? 4 : 0;
      ch.clients = c;
      ch.logins = 5;
      ch.loginsRefused = 1;
      ch.loginsIgnored = 6;
      // Larger than 32 bits, so the renderers must print the full 64-bit value.
      ch.packetsSent = 123456789012ull;
      // Seventy samples, more than a 60 s chart shows; the single drop at index 65 falls inside
      // the last sixty (indices 10 to 69).
      for (int i = 0; i < 70; ++i) ch.history.push_back({25, i == 65 ? 1u : 0u, 800000});
      ch.framesPerSecond = 25;
      ch.bitsPerSecond = 800000;
      st.channels.push_back(ch);
    }
    r.stations.push_back(st);
  }
  return r;
}

// Counts occurrences of what in text; searching again from one past each hit also counts
// overlapping ones.
int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(StatusRenderTest, PageNamesEachStationRefreshesItselfAndRunsNoScript) {
  const std::string page = renderStatusPage(sampleReport());
  // rfind with start 0 succeeds only at position 0, so this checks the page starts with the
  // doctype.
  EXPECT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u);
  EXPECT_NE(page.find("<meta http-equiv=\"refresh\" content=\"5\">"), std::string::npos);
  EXPECT_NE(page.find("Station 0"), std::string::npos);
  EXPECT_NE(page.find("Station 1"), std::string::npos);
  EXPECT_NE(page.find("127.0.0.2"), std::string::npos);
  // Text from the settings file is escaped.
  EXPECT_NE(page.find("cam&lt;1&gt;&amp;&quot;x&quot;"), std::string::npos);
  EXPECT_EQ(page.find("cam<1>"), std::string::npos);
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_EQ(page.find("http://"), std::string::npos) << "nothing from elsewhere";
  // Thumbnails for the channels that have a picture only; a chart per channel.
  EXPECT_EQ(count(page, "<img "), 2);
  EXPECT_NE(page.find("src=\"/snapshot/0/1.jpg\""), std::string::npos);
  // Four charts: channels 0 and 1 on each of the two stations.
  EXPECT_EQ(count(page, "<svg "), 4);  // enabled channels only
  // Once per station, since both stations have channels 2 and 3 off.
  EXPECT_EQ(count(page, "Channels off: 2, 3"), 2);
  EXPECT_EQ(count(page, "no picture yet"), 2);  // station 1's enabled channels
  EXPECT_NE(page.find("127.0.0.50:4000"), std::string::npos);
  // 1'700'000'100 − 1'700'000'040 = 60 s since the state change.
  EXPECT_NE(page.find("linked for 1 min 00 s"), std::string::npos);
  // 800000 bit/s is shown in kbit/s with no fraction.
  EXPECT_NE(page.find("800 kbit/s"), std::string::npos);
  EXPECT_EQ(page.find("No station is used"), std::string::npos);

  // A station whose links keep being taken over says so, in each form.
  StatusReport takenOver = sampleReport();
  // Only station 1 is flagged, so the page warns once and the metric is 1 for station 1 and 0 for
  // station 0.
  takenOver.stations[1].takeoverSuspected = true;
  EXPECT_EQ(count(renderStatusPage(takenOver), "Another host may be linking this video server"), 1);
  EXPECT_NE(renderStatusJson(takenOver).find("\"takeoverSuspected\":true"), std::string::npos);
  const std::string metrics = renderMetrics(takenOver);
  EXPECT_NE(metrics.find("stationhub_link_takeover_suspected{station=\"1\"} 1"), std::string::npos)
      << metrics;
  EXPECT_NE(metrics.find("stationhub_link_takeover_suspected{station=\"0\"} 0"), std::string::npos);

  // A relay with no station used says how to add one.
  StatusReport empty = sampleReport();
  // With no stations, the page shows instructions in place of station sections.
  empty.stations.clear();
  const std::string none = renderStatusPage(empty);
  EXPECT_NE(none.find("No station is used. Add one in the window, or with <code>stationhub config "
                      "set 0 address=ADDRESS used=1 channels=0,1</code>"),
            std::string::npos)
      << none;
}

// The chart draws only the newest `seconds` samples, right-aligned, with bar heights scaled to the
// largest frame count in that window.
TEST(StatusRenderTest, HistoryChartShowsTheLastSecondsWithDropsMarked) {
  std::vector<HistorySample> history(70, {10, 0, 0});
  history[69] = {20, 2, 0};
  // Index 0 is eleven samples before the window, so its five drops must not be drawn.
  history[0] = {0, 5, 0};  // older than the chart's 60 s
  const std::string svg = historyChartSvg(history, 60);
  // One blue bar per sample in the 60-sample window.
  EXPECT_EQ(count(svg, "fill=\"#3a7bc8\""), 60);
  // One red mark: within the window, only the newest sample has drops.
  EXPECT_EQ(count(svg, "fill=\"#d93025\""), 1);
  EXPECT_NE(svg.find("most 20"), std::string::npos);
  // The newest bar, full height, ends at the right edge.
  EXPECT_NE(svg.find("<rect x=\"177\" y=\"4\" width=\"2\" height=\"28\""), std::string::npos);
  // A short history sits on the right.
  const std::string young = historyChartSvg({{5, 0, 0}}, 60);
  EXPECT_NE(young.find("<rect x=\"177\""), std::string::npos);
  EXPECT_EQ(count(young, "fill=\"#3a7bc8\""), 1);
}

// Checks the text format line by line: each family has one HELP and one TYPE before its samples,
// no family is split, and every value is a bare unsigned integer.
TEST(StatusRenderTest, MetricsAreWellFormedWithOneHelpAndTypePerFamily) {
  const std::string text = renderMetrics(sampleReport());
  std::istringstream in(text);
  // Label values may hold only lowercase letters and digits, so text such as station addresses
  // must never be used as a label value.
  const std::regex sample(R"(^([a-z_]+)(\{[a-z]+="[a-z0-9]+"(,[a-z]+="[a-z0-9]+")*\})? [0-9]+$)");
  const std::regex meta(R"(^# (HELP|TYPE) ([a-z_]+) .+$)");
  std::set<std::string> helped, typed, sampled;
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_match(line, m, meta)) {
      auto& seen = m[1] == "HELP" ? helped : typed;
      EXPECT_TRUE(seen.insert(m[2]).second) << "twice: " << line;
      // Seeing HELP or TYPE after samples of that family means the family was split.
      EXPECT_EQ(sampled.count(m[2]), 0u) << "family split: " << line;
    } else {
      ASSERT_TRUE(std::regex_match(line, m, sample)) << line;
      EXPECT_EQ(typed.count(m[1]), 1u) << "no TYPE before " << line;
      sampled.insert(m[1]);
    }
  }
  // Every family that has a TYPE also has a HELP.
  EXPECT_EQ(helped, typed);
  for (const std::string line :
       {"stationhub_link_up{station=\"0\"} 1", "stationhub_link_up{station=\"1\"} 0",
        "stationhub_frames_total{station=\"0\",channel=\"3\"} 1003",
        "stationhub_frame_drops_total{station=\"1\",channel=\"1\"} 4",
        "stationhub_clients{station=\"0\",channel=\"2\"} 2",
        "stationhub_packets_sent_total{station=\"0\",channel=\"0\"} 123456789012",
        "stationhub_relinks_total{station=\"0\"} 1",
        "stationhub_logins_total{station=\"0\",channel=\"0\",result=\"refused\"} 1",
        "stationhub_uplink_packets_total{station=\"1\",result=\"accepted\"} 20",
        "stationhub_uplink_packets_total{station=\"1\",result=\"refused\"} 3",
        "stationhub_uplink_packets_total{station=\"1\",result=\"limited\"} 7",
        "stationhub_logins_total{station=\"1\",channel=\"3\",result=\"ignored\"} 6",
        "stationhub_video_bits_per_second{station=\"0\",channel=\"0\"} 800000"})
    EXPECT_NE(text.find(std::string(line) + "\n"), std::string::npos) << line;
}

// Address text keeps < and &, but its quotes are backslash-escaped; missing values become null.
TEST(StatusRenderTest, JsonCarriesTheFiguresAndEscapesText) {
  const std::string json = renderStatusJson(sampleReport());
  EXPECT_NE(json.find("\"address\":\"cam<1>&\\\"x\\\"\""), std::string::npos);
  EXPECT_NE(json.find("\"state\":\"linked\""), std::string::npos);
  EXPECT_NE(json.find("\"state\":\"not ready\""), std::string::npos);
  EXPECT_NE(json.find("\"lastAudioOut\":null"), std::string::npos);
  EXPECT_NE(json.find("\"snapshot\":\"/snapshot/0/1.jpg\""), std::string::npos);
  EXPECT_NE(json.find("\"snapshot\":null"), std::string::npos);
  // Eight channel objects: two stations with four channels each.
  EXPECT_EQ(count(json, "{\"channel\":"), 8);
  EXPECT_EQ(json.front(), '{');
  // The document ends with the stations array, the object and a newline.
  EXPECT_EQ(json.substr(json.size() - 3), "]}\n");
}

TEST(StatusRenderTest, TextHelpers) {
  EXPECT_EQ(htmlEscape("a<b>&'\"c"), "a&lt;b&gt;&amp;&#39;&quot;c");
  EXPECT_EQ(jsonEscape(std::string("a\"b\\c\n\x01", 7)), "a\\\"b\\\\c\\u000a\\u0001");
  const std::pair<int64_t, const char*> durations[] = {
      {-5, "0 s"},           {0, "0 s"},           {59, "59 s"},           {60, "1 min 00 s"},
      {3599, "59 min 59 s"}, {3600, "1 h 00 min"}, {86399, "23 h 59 min"}, {90000, "1 d 01 h"}};
  for (const auto& [seconds, text] : durations) EXPECT_EQ(formatDuration(seconds), text) << seconds;
  const std::pair<uint64_t, const char*> rates[] = {{0, "0 bit/s"},
                                                    {999, "999 bit/s"},
                                                    {1000, "1 kbit/s"},
                                                    {999999, "999 kbit/s"},
                                                    {1234567, "1.23 Mbit/s"}};
  for (const auto& [bits, text] : rates) EXPECT_EQ(formatBitRate(bits), text) << bits;
}

TEST(HttpAddressTest, APortAloneMeansLoopback) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    int port;
  };
  const Case cases[] = {{"8550", true, "127.0.0.1", 8550},
                        {"0.0.0.0:80", true, "0.0.0.0", 80},
                        {"localhost:9000", true, "localhost", 9000},
                        {"[::1]:8550", true, "::1", 8550},
                        {"::1:8550", false, "", 0},
                        {"0", false, "", 0},
                        {"65536", false, "", 0},
                        {"host:", false, "", 0},
                        {":8550", false, "", 0},
                        {"[]:80", false, "", 0},
                        {"85x0", false, "", 0},
                        {"", false, "", 0}};
  for (const Case& c : cases) {
    std::string host;
    int port = 0;
    EXPECT_EQ(parseHttpAddress(c.text, host, port), c.ok) << c.text;
    // Host and port are compared only for addresses that parse.
    if (!c.ok) continue;
    EXPECT_EQ(host, c.host) << c.text;
    EXPECT_EQ(port, c.port) << c.text;
  }
}

// --- The server, over real HTTP on loopback ---

class StatusServerTest : public ::testing::Test {
 protected:
  // Members are built in declaration order: dir_ before log_, which names a file in it; everything
  // the supervisor uses before supervisor_; and server_, last, after every source it is handed.
  StatusServerTest() : log_(dir_.file("log")), supervisor_(bank_, settings_, log_, quit_) {
    StationSettings s;
    std::snprintf(s.address, sizeof(s.address), "127.0.0.2");
    s.used = 1;
    // Only station 0 is used, with channels 0 and 1 enabled; the server tests' 404 cases and page
    // checks depend on this.
    s.channelEnable[0] = 1;
    s.channelEnable[1] = 1;
    settings_.set(0, s);
    cache_.enable();
    table_.setStats(&stats_);
  }
  StatusSources sources() { return {stats_, cache_, settings_, supervisor_, table_, peers_}; }
  httplib::Result get(const std::string& path) { return client_->Get(path.c_str()); }
  void startServer() {
    // Automatic sampling is off, so tests call sample() themselves and the figures stay
    // predictable.
    server_->setSampling(false);
    std::string error;
    // Port 0 lets the system pick a free port; server_->port() then reports the one chosen.
    ASSERT_TRUE(server_->start("127.0.0.1", 0, error)) << error;
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
    // A five-second read timeout makes a stuck server fail the request instead of hanging the
    // test.
    client_->set_read_timeout(5, 0);
  }

  TempDir dir_;
  EventLog log_;
  std::atomic<bool> quit_{false};
  StationBank bank_;
  SettingsTable settings_;
  StationSupervisor supervisor_;
  RelayStats stats_;
  SnapshotCache cache_;
  ClientTable table_;
  UplinkPeers peers_;
  // Its initializer calls sources(), so it must stay declared after every member that sources()
  // passes on.
  std::unique_ptr<StatusServer> server_ = std::make_unique<StatusServer>(sources());
  std::unique_ptr<httplib::Client> client_;
};

// Station 1 is unused, channel 2 is off, station 9 and channel 77 are out of range, x is not a
// number, and /nothing is no route: all give 404.
TEST_F(StatusServerTest, SnapshotIs404WithoutAStream503BeforeAKeyFrameThenAJpeg) {
  startServer();
  for (const char* path : {"/snapshot/1/0.jpg", "/snapshot/0/2.jpg", "/snapshot/9/0.jpg",
                           "/snapshot/0/77.jpg", "/snapshot/x/0.jpg", "/nothing"}) {
    auto res = get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 404) << path;
  }
  auto res = get("/snapshot/0/0.jpg");
  ASSERT_TRUE(res);
  // A used, enabled channel whose cache holds no key frame yet gives 503 with Retry-After 1, not
  // 404.
  EXPECT_EQ(res->status, 503);
  EXPECT_EQ(res->get_header_value("Retry-After"), "1");

  // Real MPEG-4 frames, red left and blue right, 176 x 144; the cache starts at a key frame.
  const auto frames = media::testing::encodeTestFrames(176, 144, 14, 10);
  ASSERT_EQ(frames.size(), 14u);
  // The same little-endian reading as in the cache test: 176 × 144.
  const uint8_t header[5] = {176, 0, 144, 0, 1};
  cache_.putHeader(0, 0, header, 5);
  for (const auto& f : frames)
    cache_.putFrame(0, 0, f.key, f.data.data(), static_cast<int>(f.data.size()));
  res = get("/snapshot/0/0.jpg");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "image/jpeg");
  const std::string file = dir_.file("shot.jpg");
  {
    std::ofstream out(file, std::ios::binary);
    out << res->body;
  }
  const auto picture = stationhub::testing::decodeWithDjpeg(file);
  ASSERT_EQ(picture.width, 176);
  ASSERT_EQ(picture.height, 144);
  ASSERT_EQ(picture.rgb.size(), 176u * 144 * 3);
  // Pixels on the middle row (72), at columns 20 and 150; each RGB pixel takes three bytes at (row
  // × 176 + column) × 3.
  const uint8_t* left = &picture.rgb[(72 * 176 + 20) * 3];
  const uint8_t* right = &picture.rgb[(72 * 176 + 150) * 3];
  EXPECT_GT(left[0], 180);
  EXPECT_LT(left[2], 80);
  EXPECT_LT(right[0], 80);
  EXPECT_GT(right[2], 180);
  // Asked again at once: the same picture, not a second decode.
  auto again = get("/snapshot/0/0.jpg");
  ASSERT_TRUE(again);
  // A second request right away returns byte-identical JPEG data.
  EXPECT_EQ(again->body, res->body);
}

// Counters are turned into rates and history by sample(); between the two calls there is one frame
// of 500 bytes and one drop.
TEST_F(StatusServerTest, PageJsonAndMetricsAreServedReadOnlyWithTheirTypes) {
  startServer();
  NoHeaders headers;
  table_.login(0, 1, address("127.0.0.9", 1234), headers);
  stats_.frame(0, 1, true, true, 1000);
  // The first sample adds no history entry of its own: the JSON below holds a single entry with
  // only the second interval's figures.
  server_->sample();
  stats_.frame(0, 1, true, false, 500);
  stats_.frameDrop(0, 1);
  server_->sample();

  auto page = get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  // The policy forbids loading anything by default, matching a page with no scripts and nothing
  // from elsewhere.
  EXPECT_NE(page->get_header_value("Content-Security-Policy").find("default-src 'none'"),
            std::string::npos);
  EXPECT_NE(page->body.find("Station 0"), std::string::npos);
  // Station 1 is not marked used in the settings, so it is left off the page.
  EXPECT_EQ(page->body.find("Station 1"), std::string::npos) << "not used";

  auto metrics = get("/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  for (const char* line : {"stationhub_clients{station=\"0\",channel=\"1\"} 1\n",
                           "stationhub_frames_total{station=\"0\",channel=\"1\"} 2\n",
                           "stationhub_frame_drops_total{station=\"0\",channel=\"1\"} 1\n",
                           "stationhub_video_bits_per_second{station=\"0\",channel=\"1\"} 4000\n",
                           "stationhub_link_up{station=\"0\"} 0\n"})
    EXPECT_NE(metrics->body.find(line), std::string::npos) << line << metrics->body;

  auto json = get("/status.json");
  ASSERT_TRUE(json);
  EXPECT_EQ(json->get_header_value("Content-Type"), "application/json");
  EXPECT_NE(json->body.find("\"history\":[{\"frames\":1,\"drops\":1,\"bits\":4000}]"),
            std::string::npos)
      << json->body;

  // Read-only: no other method is served.
  auto post = client_->Post("/", "x", "text/plain");
  ASSERT_TRUE(post);
  // Only GET routes exist, so a POST gets an error status.
  EXPECT_GE(post->status, 400);
}

TEST_F(StatusServerTest, ATakenAddressIsReportedAndStopIsPrompt) {
  startServer();
  StatusServer second(sources());
  std::string error;
  // The port is held by the running server, so a second start must fail and name host:port in the
  // error.
  EXPECT_FALSE(second.start("127.0.0.1", server_->port(), error));
  EXPECT_NE(error.find("127.0.0.1:" + std::to_string(server_->port())), std::string::npos);
  const auto begin = std::chrono::steady_clock::now();
  server_->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(2));
  // After stop the port no longer answers, so the request gets no response.
  EXPECT_FALSE(get("/"));
}

// With TLS and a user set, every route, including one added through addRoutes, needs the right
// user and password, and plain HTTP gets no page.
TEST_F(StatusServerTest, HttpsWithBasicAuthenticationGuardsEveryRouteAlsoThoseAddedByOthers) {
  const std::string cert = dir_.file("cert.pem");
  const std::string key = dir_.file("key.pem");
  const std::string make =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
      "-keyout " +
      key + " -out " + cert + " > /dev/null 2>&1";
  ASSERT_EQ(std::system(make.c_str()), 0);
  std::string error;
  // A missing certificate file fails, and the error names it.
  EXPECT_FALSE(server_->setTls(dir_.file("missing.pem"), key, error));
  EXPECT_NE(error.find("missing.pem"), std::string::npos);
  // Passing the certificate as the key must fail too.
  EXPECT_FALSE(server_->setTls(cert, cert, error)) << "a certificate is no key";
  ASSERT_TRUE(server_->setTls(cert, key, error)) << error;
  server_->setAuth("viewer", "open sesame");
  // This route is added after setAuth and must still be guarded.
  server_->addRoutes([](httplib::Server& s) {
    s.Get("/extra", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("extra\n", "text/plain");
    });
  });
  server_->setSampling(false);
  ASSERT_TRUE(server_->start("127.0.0.1", 0, error)) << error;

  struct Case {
    const char* path;
    const char* user;
    const char* password;
    int status;
  };
  for (const Case& c :
       {Case{"/", nullptr, nullptr, 401}, Case{"/", "viewer", "open sesame", 200},
        Case{"/", "viewer", "open sesam", 401}, Case{"/", "viewe", "open sesame", 401},
        Case{"/extra", nullptr, nullptr, 401}, Case{"/extra", "viewer", "open sesame", 200},
        Case{"/metrics", "viewer", "open sesame", 200}}) {
    // A new client for each case, so credentials from one case never carry into the next;
    // verification is off because the certificate is self-signed.
    httplib::SSLClient tls("127.0.0.1", server_->port());
    tls.enable_server_certificate_verification(false);
    if (c.user != nullptr) tls.set_basic_auth(c.user, c.password);
    auto res = tls.Get(c.path);
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, c.status) << c.path << " " << (c.user ? c.user : "-");
    if (c.status == 401) {
      // Each 401 must ask for Basic credentials.
      EXPECT_EQ(res->get_header_value("WWW-Authenticate").rfind("Basic realm=", 0), 0u);
    }
  }
  // Plain HTTP gets no page.
  httplib::Client plain("127.0.0.1", server_->port());
  plain.set_read_timeout(2, 0);
  auto res = plain.Get("/");
  // Plain HTTP to the TLS port may fail outright or get an error, but never a page.
  EXPECT_TRUE(!res || res->status != 200);
}

}  // namespace
}  // namespace stationhub::relay::http
