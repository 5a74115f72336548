#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "relay/http/StatusReport.h"

namespace stationhub::relay::http {

// Seconds between the page's own reloads.
inline constexpr int kPageRefreshSeconds = 5;

// The status page: plain HTML and CSS, no scripts; reloads itself.
std::string renderStatusPage(const StatusReport& report);
// The same data for scripts.
std::string renderStatusJson(const StatusReport& report);
// Prometheus text exposition format 0.0.4.
std::string renderMetrics(const StatusReport& report);

// Pieces, for the renderers and their tests.
std::string htmlEscape(std::string_view text);
std::string jsonEscape(std::string_view text);
const char* LinkStateName(LinkState state);
// "42 s", "3 min 05 s", "2 h 03 min", "4 d 02 h".
std::string formatDuration(int64_t seconds);
// "0 bit/s", "850 kbit/s", "1.23 Mbit/s".
std::string formatBitRate(uint64_t bitsPerSecond);
// Frames a second as bars, seconds with a lost frame marked red above them.
std::string historyChartSvg(const std::vector<HistorySample>& history, int seconds);

}  // namespace stationhub::relay::http
