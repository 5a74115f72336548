/*
 * Builds the relay's status report in three forms: an HTML page with a section per station, a JSON
 * document, and Prometheus text for /metrics. Each renderer appends into one std::string through
 * appendf. Text taken from the report goes through htmlEscape or jsonEscape first. The page calls
 * renderStation for each station, which adds a row from renderChannelRow and a historyChartSvg
 * chart for each enabled channel, and lists disabled ones on one line. renderMetrics writes each
 * family through MetricFamily, whose constructor emits HELP and TYPE, so a family's samples must
 * follow before the next family begins.
 */
#include "relay/http/StatusRender.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <functional>

namespace stationhub::relay::http {
namespace {

// Appends printf-style text.
void appendf(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Each call formats into a 512-byte stack buffer and appends at most 511 bytes of it; a formatting
// error (negative n) or empty text appends nothing.
void appendf(std::string& out, const char* format, ...) {
  char buffer[512];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  if (n > 0) out.append(buffer, std::min<size_t>(static_cast<size_t>(n), sizeof(buffer) - 1));
}

// Uses the process's local time zone, with localtime_r rather than localtime so that concurrent
// calls do not share one static result.
std::string localTime(int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &tm);
  return text;
}

// 24 characters holds the largest uint64_t, which has 20 digits.
std::string u64(uint64_t v) {
  char text[24];
  std::snprintf(text, sizeof(text), "%" PRIu64, v);
  return text;
}

// Matches the 128px width of .nopic in the style, so a missing picture takes the same width as a
// thumbnail.
constexpr int kThumbWidth = 128;

constexpr const char* kPageStyle = R"(
body{font:14px/1.4 system-ui,sans-serif;margin:16px 24px;color:#1d2329;background:#f4f5f7}
header h1{font-size:22px;margin:0}
header p{margin:2px 0 12px;color:#5b6570}
a{color:#1f5fa8}
section{background:#fff;border:1px solid #d9dde2;border-radius:6px;padding:8px 14px;margin:0 0 12px}
h2{font-size:17px;margin:0 0 4px}
.state{display:inline-block;font-size:12px;padding:1px 8px;border-radius:9px;margin-left:6px;vertical-align:2px;color:#fff}
.state.linked{background:#2f8f46}.state.ready{background:#b08a12}.state.not-ready{background:#7a828a}
.meta,.uplink{margin:2px 0;color:#3c4650}
.warning{margin:4px 0;padding:4px 8px;background:#fff3cd;border:1px solid #e0c36a;border-radius:4px;color:#5a4500}
table{border-collapse:collapse;margin:6px 0}
th,td{padding:2px 10px;text-align:right;border-bottom:1px solid #e6e9ec;vertical-align:middle}
th{font-weight:600;color:#5b6570;font-size:12px}
td.ch,th.ch{text-align:left}
td.pic{text-align:center;font-size:12px;color:#5b6570}
td.pic img{display:block;margin:0 auto 2px;background:#222;border-radius:3px}
.nopic{display:inline-block;width:128px;line-height:96px;background:#e6e9ec;border-radius:3px}
td{white-space:nowrap}
p.off{margin:0 0 4px;color:#7a828a;font-size:12px}
.drops{color:#b3261e;font-weight:600}
svg{display:block}
)";

// CSS class names for the .state rules; unlike LinkStateName, the not-ready class has a hyphen,
// because a class name cannot hold a space.
const char* stateClass(LinkState state) {
  switch (state) {
    case LinkState::kLinked:
      return "linked";
    case LinkState::kReady:
      return "ready";
    default:
      return "not-ready";
  }
}

// A row for an enabled channel.
void renderChannelRow(std::string& out, const StationStatus& station, const ChannelStatus& c) {
  appendf(out, "<tr><td class=\"ch\">%d</td><td class=\"pic\">", c.channel);
  // A zero width or height would make the thumbnail's height divide by zero, so such a channel
  // shows the placeholder.
  if (c.hasPicture && c.width > 0 && c.height > 0) {
    // Keeps the picture's aspect ratio: 704×576 gives 128*576/704 = 104 (integer division), and
    // the height is never below 1.
    const int thumbHeight = std::max(1, kThumbWidth * c.height / c.width);
    appendf(out,
            "<img src=\"/snapshot/%d/%d.jpg\" width=\"%d\" height=\"%d\" "
            "alt=\"Station %d channel %d\">%d&times;%d",
            station.station, c.channel, kThumbWidth, thumbHeight, station.station, c.channel,
            c.width, c.height);
  } else {
    out += "<span class=\"nopic\">no picture yet</span>";
  }
  if (c.live)
    appendf(out, "<br><a href=\"/live/%d/%d\">Live</a> &middot; %d viewer%s", station.station,
            c.channel, c.liveViewers, c.liveViewers == 1 ? "" : "s");
  // The URL is escaped because it comes from the report and is placed in the page as text.
  if (!c.rtspUrl.empty()) {
    // As text to copy into a player: the page links to nothing beyond itself.
    appendf(out, "<br><code>%s</code> &middot; %d RTSP session%s", htmlEscape(c.rtspUrl).c_str(),
            c.rtspSessions, c.rtspSessions == 1 ? "" : "s");
  }
  out += "</td>";
  // A channel with any drops has its count marked with the drops class, which shows it in red and
  // bold.
  appendf(out, "<td>%s</td><td>%s</td><td%s>%s</td><td>%u</td><td>%s</td><td>",
          u64(c.frames).c_str(), u64(c.keyFrames).c_str(),
          c.frameDrops > 0 ? " class=\"drops\"" : "", u64(c.frameDrops).c_str(), c.framesPerSecond,
          formatBitRate(c.bitsPerSecond).c_str());
  out += historyChartSvg(c.history, 60);
  appendf(out, "</td><td>%d</td><td>%s</td><td>%s / %s / %s</td></tr>\n", c.clients,
          u64(c.packetsSent).c_str(), u64(c.logins).c_str(), u64(c.logouts).c_str(),
          u64(c.expiries).c_str());
}

// now is the report's time, so every duration in one page is measured from the same instant.
void renderStation(std::string& out, const StationStatus& s, int64_t now) {
  appendf(out, "<section id=\"station-%d\"><h2>Station %d<span class=\"state %s\">%s</span></h2>\n",
          s.station, s.station, stateClass(s.state), LinkStateName(s.state));
  appendf(
      out,
      "<p class=\"meta\">Video server <b>%s</b> &middot; %s for %s (since %s) &middot; links %s "
      "&middot; relinks %s &middot; server downs %s &middot; %s</p>\n",
      htmlEscape(s.address).c_str(), LinkStateName(s.state), formatDuration(now - s.since).c_str(),
      localTime(s.since).c_str(), u64(s.links).c_str(), u64(s.relinks).c_str(),
      u64(s.serverDowns).c_str(), formatBitRate(s.bitsPerSecond).c_str());
  if (s.takeoverSuspected)
    out +=
        "<p class=\"warning\">Another host may be linking this video server: its link was lost "
        "soon after it was made several times in a row, and a server serves one host at a "
        "time. Stop the other host's link (a vidara-view, another relay).</p>\n";
  out +=
      "<table><thead><tr><th class=\"ch\">Channel</th><th>Picture</th><th>Frames</th>"
      "<th>Key frames</th><th>Frame drops</th><th>Frames/s</th><th>Bit rate</th>"
      "<th>Last 60 s</th><th>Clients</th><th>Packets sent</th>"
      "<th>Logins / logouts / expired</th></tr></thead><tbody>\n";
  // Disabled channels get no row; they are gathered as a comma list, for example channels 2 and 3
  // give "2, 3".
  std::string off;
  for (const ChannelStatus& c : s.channels) {
    if (c.enabled)
      renderChannelRow(out, s, c);
    else
      off += (off.empty() ? "" : ", ") + std::to_string(c.channel);
  }
  out += "</tbody></table>\n";
  if (!off.empty()) appendf(out, "<p class=\"off\">Channels off: %s</p>\n", off.c_str());
  const UplinkStatus& u = s.uplink;
  out += "<p class=\"uplink\">Uplink: ";
  // A lastAudioOut of 0 stands for no request yet, and the JSON and the metrics use the same rule.
  if (u.lastAudioOut == 0) {
    out += "no audio-out request yet";
  } else {
    appendf(out, "last audio-out %s ago (%s) from %s", formatDuration(now - u.lastAudioOut).c_str(),
            localTime(u.lastAudioOut).c_str(), htmlEscape(u.from).c_str());
  }
  appendf(out, " &middot; packets accepted %s &middot; refused %s</p>\n</section>\n",
          u64(u.accepted).c_str(), u64(u.refused).c_str());
}

// One metric family: HELP, TYPE and one sample per label set.
class MetricFamily {
 public:
  // The constructor writes the HELP and TYPE lines at once, so a family must be made just before
  // its samples and before any other family's lines.
  MetricFamily(std::string& out, const char* name, const char* type, const char* help)
      : out_(out), name_(name) {
    appendf(out_, "# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
  }
  // Writes name{labels} value; labels must already be in Prometheus form, such as those
  // stationLabel and channelLabels build.
  void sample(const std::string& labels, uint64_t value) {
    appendf(out_, "%s{%s} %s\n", name_, labels.c_str(), u64(value).c_str());
  }

 private:
  std::string& out_;
  const char* name_;
};

std::string stationLabel(int station) {
  return "station=\"" + std::to_string(station) + "\"";
}
std::string channelLabels(int station, int channel) {
  return stationLabel(station) + ",channel=\"" + std::to_string(channel) + "\"";
}

}  // namespace

// Quotes of both kinds are escaped as well as &, < and >, so the result can stand in element text
// and in double- or single-quoted attributes.
std::string htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    switch (ch) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += ch;
    }
  }
  return out;
}

std::string jsonEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto u = static_cast<unsigned char>(ch);
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += ch;
    } else if (u < 0x20 || u == 0x7f) {
      char esc[8];
      std::snprintf(esc, sizeof(esc), "\\u%04x", u);
      out += esc;
    } else {
      out += ch;
    }
  }
  return out;
}

// Used in the page's text and as the JSON state value; every state but linked and ready reads "not
// ready".
const char* LinkStateName(LinkState state) {
  switch (state) {
    case LinkState::kLinked:
      return "linked";
    case LinkState::kReady:
      return "ready";
    default:
      return "not ready";
  }
}

// Negative spans, such as a start time later than now, show as 0 s. Examples: 125 gives "2 min 05
// s", 3725 gives "1 h 02 min", and 90061 gives "1 d 01 h"; each form drops the smallest unit.
std::string formatDuration(int64_t seconds) {
  if (seconds < 0) seconds = 0;
  char text[48];
  if (seconds < 60) {
    std::snprintf(text, sizeof(text), "%d s", static_cast<int>(seconds));
  } else if (seconds < 3600) {
    std::snprintf(text, sizeof(text), "%d min %02d s", static_cast<int>(seconds / 60),
                  static_cast<int>(seconds % 60));
  } else if (seconds < 86400) {
    std::snprintf(text, sizeof(text), "%d h %02d min", static_cast<int>(seconds / 3600),
                  static_cast<int>(seconds % 3600 / 60));
  } else {
    std::snprintf(text, sizeof(text), "%" PRId64 " d %02d h", seconds / 86400,
                  static_cast<int>(seconds % 86400 / 3600));
  }
  return text;
}

std::string formatBitRate(uint64_t bitsPerSecond) {
  char text[32];
  if (bitsPerSecond < 1000) {
    std::snprintf(text, sizeof(text), "%u bit/s", static_cast<unsigned>(bitsPerSecond));
  } else if (bitsPerSecond < 1000000) {
    std::snprintf(text, sizeof(text), "%u kbit/s", static_cast<unsigned>(bitsPerSecond / 1000));
  } else {
    std::snprintf(text, sizeof(text), "%.2f Mbit/s", static_cast<double>(bitsPerSecond) / 1e6);
  }
  return text;
}

std::string historyChartSvg(const std::vector<HistorySample>& history, int seconds) {
  // One 3-pixel bar a second, newest on the right; the scale follows the
  // highest frame rate shown, at least 1.
  constexpr int kBar = 3;
  constexpr int kHeight = 32;
  constexpr int kDropMark = 4;
  // With the status page's 60 seconds, the chart is 180 pixels wide.
  const int width = seconds * kBar;
  // Starting at 1 keeps the divisor below from being 0 when every sample is 0 frames.
  uint32_t top = 1;
  for (const HistorySample& h : history) top = std::max(top, h.frames);
  std::string out;
  appendf(out,
          "<svg width=\"%d\" height=\"%d\" viewBox=\"0 0 %d %d\" role=\"img\">"
          "<title>frames per second, last %d s (most %u)</title>"
          "<rect width=\"%d\" height=\"%d\" fill=\"#eef1f4\"/>",
          width, kHeight, width, kHeight, seconds, top, width, kHeight);
  // Only the newest seconds samples are drawn. With 100 samples and 60 seconds, samples 40..99
  // take x 0..177. With 10 samples, they start at x (60-10)*3 = 150, so the chart fills from the
  // right.
  const int shown = std::min<int>(static_cast<int>(history.size()), seconds);
  const int first = static_cast<int>(history.size()) - shown;
  for (int i = 0; i < shown; ++i) {
    const HistorySample& h = history[static_cast<size_t>(first + i)];
    const int x = (seconds - shown + i) * kBar;
    // Bars use the height left under the 4-pixel drop mark: with top 25, 25 frames give 28 pixels
    // and 12 frames give 336/25 = 13.
    const int barHeight =
        static_cast<int>((static_cast<uint64_t>(h.frames) * (kHeight - kDropMark)) / top);
    if (barHeight > 0)
      appendf(out, "<rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" fill=\"#3a7bc8\"/>", x,
              kHeight - barHeight, kBar - 1, barHeight);
    // A red mark along the top is drawn for any second with drops, whatever its frame count.
    if (h.drops > 0)
      appendf(out, "<rect x=\"%d\" y=\"0\" width=\"%d\" height=\"%d\" fill=\"#d93025\"/>", x,
              kBar - 1, kDropMark);
  }
  out += "</svg>";
  return out;
}

// The page reloads itself every kPageRefreshSeconds seconds through a meta refresh, so it needs no
// script.
std::string renderStatusPage(const StatusReport& report) {
  std::string out;
  out.reserve(16384);
  appendf(out,
          "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
          "<meta http-equiv=\"refresh\" content=\"%d\">\n"
          "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
          "<title>Stationhub status</title>\n<style>",
          kPageRefreshSeconds);
  out += kPageStyle;
  out += "</style></head>\n<body>\n<header><h1>Stationhub</h1>";
  // The live wall link is shown only when the report says live viewing is on.
  appendf(out,
          "<p>Relay %s, up %s (since %s) &middot; as of %s &middot; "
          "<a href=\"/metrics\">metrics</a> &middot; <a href=\"/status.json\">status.json</a>%s</p>"
          "</header>\n",
          htmlEscape(report.version).c_str(), formatDuration(report.now - report.started).c_str(),
          localTime(report.started).c_str(), localTime(report.now).c_str(),
          report.live ? " &middot; <a href=\"/live\">live wall</a>" : "");
  if (report.stations.empty())
    out +=
        "<p>No station is used. Add one in the window, or with <code>stationhub config set 0 "
        "address=ADDRESS used=1 channels=0,1</code> (for the service, with <code>--config "
        "/etc/stationhub/Stationhub.cfg</code>), then restart the relay.</p>\n";
  for (const StationStatus& s : report.stations) renderStation(out, s, report.now);
  out += "</body></html>\n";
  return out;
}

// Commas are placed before every element but the first, using the first-flags, so empty arrays
// come out as [].
std::string renderStatusJson(const StatusReport& report) {
  std::string out;
  out.reserve(8192);
  appendf(out, "{\"version\":\"%s\",\"now\":%" PRId64 ",\"started\":%" PRId64 ",\"stations\":[",
          jsonEscape(report.version).c_str(), report.now, report.started);
  bool firstStation = true;
  for (const StationStatus& s : report.stations) {
    if (!firstStation) out += ',';
    firstStation = false;
    appendf(out,
            "{\"station\":%d,\"address\":\"%s\",\"state\":\"%s\",\"since\":%" PRId64
            ",\"links\":%s,\"relinks\":%s,\"serverDowns\":%s,\"takeoverSuspected\":%s,"
            "\"bitsPerSecond\":%s,",
            s.station, jsonEscape(s.address).c_str(), LinkStateName(s.state), s.since,
            u64(s.links).c_str(), u64(s.relinks).c_str(), u64(s.serverDowns).c_str(),
            s.takeoverSuspected ? "true" : "false", u64(s.bitsPerSecond).c_str());
    const UplinkStatus& u = s.uplink;
    out += "\"uplink\":{\"lastAudioOut\":";
    // A never-seen audio-out request is null rather than 0.
    out += u.lastAudioOut == 0 ? std::string("null") : std::to_string(u.lastAudioOut);
    appendf(out,
            ",\"from\":\"%s\",\"audioOutRequests\":%s,\"accepted\":%s,\"refused\":%s},"
            "\"channels\":[",
            jsonEscape(u.from).c_str(), u64(u.audioOutRequests).c_str(), u64(u.accepted).c_str(),
            u64(u.refused).c_str());
    bool firstChannel = true;
    for (const ChannelStatus& c : s.channels) {
      if (!firstChannel) out += ',';
      firstChannel = false;
      appendf(out,
              "{\"channel\":%d,\"enabled\":%s,\"width\":%d,\"height\":%d,\"frames\":%s,"
              "\"keyFrames\":%s,\"frameDrops\":%s,\"videoBytes\":%s,",
              c.channel, c.enabled ? "true" : "false", c.width, c.height, u64(c.frames).c_str(),
              u64(c.keyFrames).c_str(), u64(c.frameDrops).c_str(), u64(c.videoBytes).c_str());
      appendf(out,
              "\"audioFrames\":%s,\"packetsSent\":%s,\"clients\":%d,\"logins\":%s,"
              "\"loginsRefused\":%s,\"logouts\":%s,\"expiries\":%s,\"framesPerSecond\":%u,"
              "\"bitsPerSecond\":%s,",
              u64(c.audioFrames).c_str(), u64(c.packetsSent).c_str(), c.clients,
              u64(c.logins).c_str(), u64(c.loginsRefused).c_str(), u64(c.logouts).c_str(),
              u64(c.expiries).c_str(), c.framesPerSecond, u64(c.bitsPerSecond).c_str());
      // A channel without RTSP has "rtsp":null rather than an empty object.
      if (c.rtspUrl.empty())
        out += "\"rtsp\":null,";
      else
        appendf(out, "\"rtsp\":{\"url\":\"%s\",\"sessions\":%d,\"bytesSent\":%s},",
                jsonEscape(c.rtspUrl).c_str(), c.rtspSessions, u64(c.rtspBytes).c_str());
      // Only enabled channels get a snapshot path; it is the same path the page's thumbnails use.
      if (c.enabled)
        appendf(out, "\"snapshot\":\"/snapshot/%d/%d.jpg\",", s.station, c.channel);
      else
        out += "\"snapshot\":null,";
      out += "\"history\":[";
      for (size_t i = 0; i < c.history.size(); ++i) {
        const HistorySample& h = c.history[i];
        appendf(out, "%s{\"frames\":%u,\"drops\":%u,\"bits\":%s}", i == 0 ? "" : ",", h.frames,
                h.drops, u64(h.bits).c_str());
      }
      out += "]}";
    }
    out += "]}";
  }
  out += "]}\n";
  return out;
}

// Every per-station and per-channel family has one sample per station or channel in the report, in
// the report's order.
std::string renderMetrics(const StatusReport& report) {
  std::string out;
  out.reserve(16384);
  {
    // The start time is one sample without labels, written directly rather than through sample().
    MetricFamily f(out, "stationhub_start_time_seconds", "gauge",
                   "When the relay started, in seconds since the epoch.");
    appendf(out, "stationhub_start_time_seconds %" PRId64 "\n", report.started);
  }
  using StationValue = std::function<uint64_t(const StationStatus&)>;
  using ChannelValue = std::function<uint64_t(const ChannelStatus&)>;
  // Each helper makes one family and applies the value function to every station, or every channel
  // of every station.
  auto perStation = [&](const char* name, const char* type, const char* help, StationValue v) {
    MetricFamily f(out, name, type, help);
    for (const StationStatus& s : report.stations) f.sample(stationLabel(s.station), v(s));
  };
  auto perChannel = [&](const char* name, const char* type, const char* help, ChannelValue v) {
    MetricFamily f(out, name, type, help);
    for (const StationStatus& s : report.stations)
      for (const ChannelStatus& c : s.channels) f.sample(channelLabels(s.station, c.channel), v(c));
  };
  perStation("stationhub_link_up", "gauge", "1 while the station is linked.",
             [](const StationStatus& s) { return s.state == LinkState::kLinked ? 1 : 0; });
  perStation("stationhub_station_ready", "gauge",
             "1 while the station is ready or linked (its video server answers).",
             [](const StationStatus& s) { return s.state != LinkState::kNotReady ? 1 : 0; });
  // A negative time is clamped to 0 before the cast to uint64_t.
  perStation(
      "stationhub_link_state_since_seconds", "gauge",
      "When the station's link state last changed, in seconds since the epoch.",
      [](const StationStatus& s) { return static_cast<uint64_t>(std::max<int64_t>(0, s.since)); });
  perStation("stationhub_links_total", "counter", "Successful links to the station.",
             [](const StationStatus& s) { return s.links; });
  perStation("stationhub_relinks_total", "counter", "Links that followed a lost station.",
             [](const StationStatus& s) { return s.relinks; });
  perStation("stationhub_server_down_total", "counter", "Times the station was lost.",
             [](const StationStatus& s) { return s.serverDowns; });
  perStation("stationhub_link_takeover_suspected", "gauge",
             "1 while the station's link keeps being lost soon after it is made: another host "
             "may be linking its video server.",
             [](const StationStatus& s) { return s.takeoverSuspected ? 1 : 0; });
  perChannel("stationhub_channel_enabled", "gauge", "1 when the channel is enabled.",
             [](const ChannelStatus& c) { return c.enabled ? 1 : 0; });
  perChannel("stationhub_frames_total", "counter", "Video frames received from the station.",
             [](const ChannelStatus& c) { return c.frames; });
  perChannel("stationhub_key_frames_total", "counter", "Video key frames received.",
             [](const ChannelStatus& c) { return c.keyFrames; });
  perChannel("stationhub_frame_drops_total", "counter", "Frames the station's link reported lost.",
             [](const ChannelStatus& c) { return c.frameDrops; });
  perChannel("stationhub_video_bytes_total", "counter", "Bytes of video frames received.",
             [](const ChannelStatus& c) { return c.videoBytes; });
  perChannel("stationhub_video_bits_per_second", "gauge", "Video bit rate over the last second.",
             [](const ChannelStatus& c) { return c.bitsPerSecond; });
  perChannel("stationhub_audio_frames_total", "counter", "Audio frames received.",
             [](const ChannelStatus& c) { return c.audioFrames; });
  perChannel("stationhub_packets_sent_total", "counter",
             "Data packets sent to the channel's clients (video fragments and audio).",
             [](const ChannelStatus& c) { return c.packetsSent; });
  perChannel("stationhub_clients", "gauge", "Clients logged in for the channel.",
             [](const ChannelStatus& c) { return static_cast<uint64_t>(c.clients); });
  {
    // One family with a result label per outcome, so the three samples of a channel sum to all its
    // login requests.
    MetricFamily f(out, "stationhub_logins_total", "counter",
                   "Login requests: accepted, refused with all ten slots in use, or ignored "
                   "over their source address's bound.");
    for (const StationStatus& s : report.stations)
      for (const ChannelStatus& c : s.channels) {
        f.sample(channelLabels(s.station, c.channel) + ",result=\"accepted\"", c.logins);
        f.sample(channelLabels(s.station, c.channel) + ",result=\"refused\"", c.loginsRefused);
        f.sample(channelLabels(s.station, c.channel) + ",result=\"ignored\"", c.loginsIgnored);
      }
  }
  perChannel("stationhub_logouts_total", "counter", "Logouts that freed a slot.",
             [](const ChannelStatus& c) { return c.logouts; });
  perChannel("stationhub_client_expiries_total", "counter",
             "Clients dropped after missing their keep-alives.",
             [](const ChannelStatus& c) { return c.expiries; });
  perChannel("stationhub_rtsp_sessions", "gauge", "RTSP sessions open on the channel.",
             [](const ChannelStatus& c) { return static_cast<uint64_t>(c.rtspSessions); });
  perChannel("stationhub_rtsp_bytes_sent_total", "counter",
             "Stream bytes handed to the channel's RTSP sessions (each session counted).",
             [](const ChannelStatus& c) { return c.rtspBytes; });
  perChannel("stationhub_live_viewers", "gauge", "Live page viewers watching the channel.",
             [](const ChannelStatus& c) { return static_cast<uint64_t>(c.liveViewers); });
  perChannel("stationhub_live_encoders", "gauge",
             "H.264 encoders running for the channel's live viewers (0 or 1).",
             [](const ChannelStatus& c) { return static_cast<uint64_t>(c.liveEncoders); });
  perStation("stationhub_audio_out_requests_total", "counter",
             "Audio-out requests that set the station's uplink peer.",
             [](const StationStatus& s) { return s.uplink.audioOutRequests; });
  perStation("stationhub_audio_out_last_seconds", "gauge",
             "When the last audio-out request came, in seconds since the epoch (0: never).",
             [](const StationStatus& s) {
               return static_cast<uint64_t>(std::max<int64_t>(0, s.uplink.lastAudioOut));
             });
  {
    // Like logins, the uplink counts share one family, told apart by the result label.
    MetricFamily f(out, "stationhub_uplink_packets_total", "counter",
                   "Datagrams on the station's uplink port: passed on, refused, or dropped over "
                   "the station's bound of 152 packets a second.");
    for (const StationStatus& s : report.stations) {
      f.sample(stationLabel(s.station) + ",result=\"accepted\"", s.uplink.accepted);
      f.sample(stationLabel(s.station) + ",result=\"refused\"", s.uplink.refused);
      f.sample(stationLabel(s.station) + ",result=\"limited\"", s.uplink.limited);
    }
  }
  return out;
}

}  // namespace stationhub::relay::http
