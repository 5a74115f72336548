/*
 * Serves the motion events over HTTP from an EventCatalog: an HTML listing with filters and
 * paging, the same listing as JSON, each event's thumbnail and clip, and gauge lines in the
 * Prometheus text format. Both listings share one handler. It checks the query parameters with
 * parseEventsQuery(), reads the requested page with the catalog's list(), then renders it as a
 * page or as JSON. Thumbnails and clips are looked up by the row id taken from the path, and a
 * clip is streamed from its file in chunks.
 */
#include "relay/http/EventsPages.h"

#include <httplib.h>

#include <cstdio>
#include <fstream>
#include <memory>

#include "platform/CommandLine.h"
#include "relay/events/ClipName.h"
#include "relay/http/PageHeaders.h"
#include "relay/http/StatusRender.h"

namespace stationhub::relay::http {

using events::ClipState;
using events::EventCatalog;
using events::EventRow;

namespace {

std::string param(const httplib::Request& req, const char* name) {
  // An absent parameter and an empty one both come back empty, which parseEventsQuery() treats as
  // not given.
  return req.has_param(name) ? req.get_param_value(name) : std::string();
}

std::string sizeText(int64_t bytes) {
  char text[32];
  // There are three scales: from 10 MiB up with no decimals, from 1 MiB with one decimal
  // (5,242,880 bytes is 5.0 MiB), and anything smaller in whole KiB.
  if (bytes >= 10 * 1024 * 1024)
    std::snprintf(text, sizeof(text), "%.0f MiB", bytes / 1048576.0);
  else if (bytes >= 1024 * 1024)
    std::snprintf(text, sizeof(text), "%.1f MiB", bytes / 1048576.0);
  else
    std::snprintf(text, sizeof(text), "%.0f KiB", bytes / 1024.0);
  return text;
}

std::string queryString(const EventsQuery& q, int page) {
  // The separators are written as &amp; because the result goes inside an href attribute. Only the
  // filters that are set are carried, and the page number always comes first.
  std::string s = "?page=" + std::to_string(page);
  if (q.filter.station >= 0) s += "&amp;station=" + std::to_string(q.filter.station);
  if (q.filter.channel >= 0) s += "&amp;channel=" + std::to_string(q.filter.channel);
  if (!q.day.empty()) s += "&amp;day=" + q.day;
  return s;
}

std::string option(const std::string& value, const std::string& label, bool selected) {
  return "<option value=\"" + htmlEscape(value) + "\"" + (selected ? " selected" : "") + ">" +
         htmlEscape(label) + "</option>";
}

int pagesOf(int64_t total, int perPage) {
  // An empty listing still has one page; otherwise pages round up, so 25 events at 10 per page
  // make 3.
  return total == 0 ? 1 : static_cast<int>((total + perPage - 1) / perPage);
}

}  // namespace

bool parseEventsQuery(const std::string& station, const std::string& channel,
                      const std::string& day, const std::string& page, const std::string& perPage,
                      EventsQuery& out, std::string& error) {
  // Resetting first means every parameter left empty keeps the default of EventsQuery.
  out = EventsQuery{};
  const auto number = [&](const std::string& text, long min, long max, const char* name,
                          int& target) {
    // Empty text leaves the target at its default and is not an error.
    if (text.empty()) return true;
    const auto v = platform::parseInt(text, min, max);
    if (!v) {
      error = std::string(name) + " must be a number from " + std::to_string(min) + " to " +
              std::to_string(max);
      return false;
    }
    target = static_cast<int>(*v);
    return true;
  };
  // The checks stop at the first bad field, whose message is the one returned; per_page is capped
  // at kEventsJsonMaxPerPage.
  if (!number(station, 0, kLinkedStations - 1, "station", out.filter.station) ||
      !number(channel, 0, link::kChannels - 1, "channel", out.filter.channel) ||
      !number(page, 1, 1000000, "page", out.page) ||
      !number(perPage, 1, kEventsJsonMaxPerPage, "per_page", out.perPage))
    return false;
  if (!day.empty()) {
    // The day text is kept only once it parses as a local day range, so the form and the pager
    // links reuse the text that was accepted.
    out.filter.day = events::localDayRange(day);
    if (!out.filter.day) {
      error = "day must be a date YYYY-MM-DD";
      return false;
    }
    out.day = day;
  }
  return true;
}

std::string renderEventsPage(const EventsQuery& q, const EventCatalog::Page& page,
                             const std::vector<std::string>& days) {
  std::string h;
  // Reserves room for the fixed head and form plus an estimate for each event, so appending rarely
  // reallocates.
  h.reserve(8192 + page.rows.size() * 600);
  h += "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
       "<title>Stationhub motion events</title><style>"
       "body{font-family:sans-serif;margin:1.5em;background:#f6f7f9;color:#222}"
       "h1{font-size:1.4em;margin:0 0 .6em}a{color:#1a5fb4}"
       "form{margin:0 0 1em}select,button{font-size:1em;margin-right:.6em}"
       ".grid{display:flex;flex-wrap:wrap;gap:14px}"
       ".ev{background:#fff;border:1px solid #d5d8dc;border-radius:6px;width:240px;padding:8px}"
       ".ev img{width:240px;height:180px;object-fit:cover;background:#333;display:block}"
       ".ev .t{font-weight:bold;margin:.4em 0 .2em}.ev .m{font-size:.85em;color:#555}"
       ".st{font-size:.8em;padding:1px 5px;border-radius:3px;background:#e0e0e0}"
       ".st.cut,.st.full{background:#f6d5d1;color:#8b1a10}.st.writing{background:#d7ecd9}"
       ".pager{margin:1.2em 0}.none{color:#666}"
       "</style></head><body>\n<h1>Motion events</h1>\n";
  h += "<p class=\"m\"><a href=\"/\">Status</a> · <a href=\"/events.json\">events.json</a> · " +
       std::to_string(page.total) + " event" + (page.total == 1 ? "" : "s") + "</p>\n";
  h += "<form method=\"get\" action=\"/events\"><label>Station <select name=\"station\">";
  h += option("", "all", q.filter.station < 0);
  for (int s = 0; s < kLinkedStations; ++s)
    h += option(std::to_string(s), std::to_string(s), q.filter.station == s);
  h += "</select></label><label>Channel <select name=\"channel\">";
  h += option("", "all", q.filter.channel < 0);
  for (int c = 0; c < link::kChannels; ++c)
    h += option(std::to_string(c), std::to_string(c), q.filter.channel == c);
  h += "</select></label><label>Day <select name=\"day\">";
  h += option("", "all", q.day.empty());
  bool dayListed = false;
  for (const std::string& d : days) {
    h += option(d, d, d == q.day);
    dayListed |= d == q.day;
  }
  // A day the catalog does not offer is still added and selected, so submitting the form again
  // keeps that filter.
  if (!q.day.empty() && !dayListed) h += option(q.day, q.day, true);
  h += "</select></label><button type=\"submit\">Show</button></form>\n<div class=\"grid\">\n";
  if (page.rows.empty()) h += "<p class=\"none\">No events.</p>\n";
  for (const EventRow& r : page.rows) {
    const std::string id = std::to_string(r.id);
    // The state picks the badge's CSS class; any other state gets none and shows the plain grey
    // badge.
    const char* cls = r.state == ClipState::kCutShort   ? "cut"
                      : r.state == ClipState::kDiskFull ? "full"
                      : r.state == ClipState::kWriting  ? "writing"
                                                        : "";
    h += "<div class=\"ev\">";
    // Without a thumbnail the image has no source and shows its alt text; the link to the clip is
    // kept either way.
    if (r.hasThumbnail)
      h += "<a href=\"/events/" + id + ".avi\"><img src=\"/events/" + id + ".jpg\" alt=\"event " +
           id + "\"></a>";
    else
      h += "<a href=\"/events/" + id + ".avi\"><img alt=\"no picture\"></a>";
    // The duration is rounded to the nearest second: 1499 ms shows as 1 s and 1500 ms as 2 s. The
    // part number is shown only for parts after the first.
    h += "<div class=\"t\">Station " + std::to_string(r.station) + " · CH " +
         std::to_string(r.channel) + "</div><div class=\"m\">" +
         htmlEscape(events::localTime(r.startMs)) + "<br>motion for " +
         formatDuration((r.endMs - r.startMs + 500) / 1000) + ", " +
         std::to_string(r.flaggedFrames) + " flagged frames" +
         (r.part > 1 ? ", part " + std::to_string(r.part) : "") + "<br>" + sizeText(r.bytes) +
         " <span class=\"st " + cls + "\">" + events::clipStateName(r.state) +
         "</span> · <a href=\"/events/" + id + ".avi\" download>clip</a></div></div>\n";
  }
  h += "</div>\n";
  // The page count uses the same page size the catalog was asked for, so it matches the rows
  // shown.
  const int pages = pagesOf(page.total, q.perPage);
  h += "<p class=\"pager\">";
  // The newer link appears from page 2 on, and the older link only before the last page; a page
  // number past the end shows only the newer link.
  if (q.page > 1) h += "<a href=\"/events" + queryString(q, q.page - 1) + "\">newer</a> · ";
  h += "page " + std::to_string(q.page) + " of " + std::to_string(pages);
  if (q.page < pages) h += " · <a href=\"/events" + queryString(q, q.page + 1) + "\">older</a>";
  h += "</p>\n</body></html>\n";
  return h;
}

std::string renderEventsJson(const EventsQuery& q, const EventCatalog::Page& page) {
  // The JSON uses the same paging figures as the HTML page. Each event carries its clip path and
  // either its thumbnail path or null, and its text fields go through jsonEscape.
  std::string j = "{\"total\":" + std::to_string(page.total) +
                  ",\"page\":" + std::to_string(q.page) +
                  ",\"per_page\":" + std::to_string(q.perPage) +
                  ",\"pages\":" + std::to_string(pagesOf(page.total, q.perPage)) + ",\"events\":[";
  bool first = true;
  for (const EventRow& r : page.rows) {
    // Commas go only between objects, never after the last one.
    if (!first) j += ",";
    first = false;
    const std::string id = std::to_string(r.id);
    j += "{\"id\":" + id + ",\"station\":" + std::to_string(r.station) +
         ",\"channel\":" + std::to_string(r.channel) +
         ",\"start_ms\":" + std::to_string(r.startMs) + ",\"end_ms\":" + std::to_string(r.endMs) +
         ",\"start\":\"" + jsonEscape(events::localTime(r.startMs)) + "\",\"file\":\"" +
         jsonEscape(r.file) + "\",\"bytes\":" + std::to_string(r.bytes) +
         ",\"flagged_frames\":" + std::to_string(r.flaggedFrames) + ",\"state\":\"" +
         events::clipStateName(r.state) + "\",\"part\":" + std::to_string(r.part) +
         ",\"clip\":\"/events/" + id + ".avi\",\"thumbnail\":" +
         (r.hasThumbnail ? "\"/events/" + id + ".jpg\"" : std::string("null")) + "}";
  }
  j += "]}\n";
  return j;
}

std::string eventsMetrics(const EventCatalog* catalog) {
  // With no catalog, or totals that cannot be read, no text is produced, so the metrics simply
  // lack these two families.
  if (catalog == nullptr) return {};
  EventCatalog::Totals totals;
  if (!catalog->totals(totals)) return {};
  // The two families are built separately and joined at the end, so each family's samples follow
  // its own HELP and TYPE lines as one block.
  std::string m =
      "# HELP stationhub_events Motion event clips kept.\n# TYPE stationhub_events gauge\n";
  std::string bytes =
      "# HELP stationhub_event_clip_bytes Bytes of the motion event clips kept.\n"
      "# TYPE stationhub_event_clip_bytes gauge\n";
  // Every station and channel gets a sample, zero included, so each series is present before any
  // event.
  for (int s = 0; s < kLinkedStations; ++s) {
    for (int c = 0; c < link::kChannels; ++c) {
      const auto& t = totals[static_cast<size_t>(s)][static_cast<size_t>(c)];
      const std::string labels =
          "{station=\"" + std::to_string(s) + "\",channel=\"" + std::to_string(c) + "\"} ";
      m += "stationhub_events" + labels + std::to_string(t.events) + "\n";
      bytes += "stationhub_event_clip_bytes" + labels + std::to_string(t.bytes) + "\n";
    }
  }
  return m + bytes;
}

void addEventsPages(httplib::Server& server, const EventCatalog* catalog) {
  // With no catalog, none of the events paths is registered.
  if (catalog == nullptr) return;
  const auto listing = [catalog](const httplib::Request& req, httplib::Response& res, bool json) {
    pageHeaders(res);
    EventsQuery q;
    std::string error;
    // per_page is read only for the JSON listing; the HTML page always uses the default page size.
    if (!parseEventsQuery(param(req, "station"), param(req, "channel"), param(req, "day"),
                          param(req, "page"), json ? param(req, "per_page") : std::string(), q,
                          error)) {
      res.status = 400;
      res.set_content(error + "\n", "text/plain");
      return;
    }
    EventCatalog::Page page;
    // The offset is computed in 64 bits, because a page of up to 1000000 times the page size can
    // exceed the range of int.
    if (!catalog->list(q.filter, static_cast<int64_t>(q.page - 1) * q.perPage, q.perPage, page)) {
      // 503 means the parameters were good but the index could not be read.
      res.status = 503;
      res.set_content("The events index cannot be read.\n", "text/plain");
      return;
    }
    if (json)
      res.set_content(renderEventsJson(q, page), "application/json");
    else
      res.set_content(renderEventsPage(q, page, catalog->days()), "text/html; charset=utf-8");
  };
  server.Get("/events", [listing](const httplib::Request& req, httplib::Response& res) {
    listing(req, res, false);
  });
  server.Get("/events.json", [listing](const httplib::Request& req, httplib::Response& res) {
    listing(req, res, true);
  });
  server.Get(
      R"(/events/(\d{1,18})\.jpg)", [catalog](const httplib::Request& req, httplib::Response& res) {
        pageHeaders(res);
        std::vector<uint8_t> jpeg;
        if (!catalog->thumbnail(std::stoll(req.matches[1].str()), jpeg)) {
          res.status = 404;
          res.set_content("No such thumbnail.\n", "text/plain");
          return;
        }
        res.set_content(reinterpret_cast<const char*>(jpeg.data()), jpeg.size(), "image/jpeg");
      });
  server.Get(
      R"(/events/(\d{1,18})\.avi)", [catalog](const httplib::Request& req, httplib::Response& res) {
        pageHeaders(res);
        const auto row = catalog->find(std::stoll(req.matches[1].str()));
        const std::string path = row ? catalog->clipPath(*row) : std::string();
        // The stream is shared so that the content provider below owns it after this handler
        // returns.
        auto file = std::make_shared<std::ifstream>(path, std::ios::binary);
        // An unknown id gives an empty path, and a row whose file is gone fails to open; both
        // answer 404.
        if (path.empty() || !*file) {
          res.status = 404;
          res.set_content("No such clip.\n", "text/plain");
          return;
        }
        // As much as the file holds now: a clip being written grows behind it.
        file->seekg(0, std::ios::end);
        const auto size = static_cast<size_t>(file->tellg());
        file->seekg(0);
        res.set_header("Content-Disposition", "attachment; filename=\"" + row->file + "\"");
        res.set_content_provider(
            size, "video/x-msvideo", [file](size_t offset, size_t length, httplib::DataSink& sink) {
              char buffer[65536];
              file->seekg(static_cast<std::streamoff>(offset));
              file->read(buffer, static_cast<std::streamsize>(std::min(length, sizeof buffer)));
              const auto got = file->gcount();
              if (got <= 0) return false;
              return sink.write(buffer, static_cast<size_t>(got));
            });
      });
}

}  // namespace stationhub::relay::http
