#pragma once

#include <string>

#include "relay/events/EventIndex.h"

namespace httplib {
class Server;
}

namespace stationhub::relay::http {

// Rows a page of /events shows, and the most /events.json gives at once.
inline constexpr int kEventsPerPage = 24;
inline constexpr int kEventsJsonMaxPerPage = 500;

// The motion events on the status server (stationhub --events with --http):
// /events, a page of thumbnails with filters by station, channel and day;
// /events.json, the same for scripts, paged (?page=N&per_page=K);
// /events/ID.avi, the clip; /events/ID.jpg, its thumbnail. Read from the
// index through read-only connections, on the server's own threads. Nothing
// is registered without a catalog (no --events).
void addEventsPages(httplib::Server& server, const events::EventCatalog* catalog);

// The lines /metrics gains: clips and their bytes per station and channel;
// empty without a catalog.
std::string eventsMetrics(const events::EventCatalog* catalog);

// A listing's query, read strictly from the request's parameters.
struct EventsQuery {
  events::EventFilter filter;
  std::string day;  // as asked, for the page's form
  int page = 1;     // from 1
  int perPage = kEventsPerPage;
};
// False, with the reason, for a parameter that is not one of its values.
bool parseEventsQuery(const std::string& station, const std::string& channel,
                      const std::string& day, const std::string& page, const std::string& perPage,
                      EventsQuery& out, std::string& error);

std::string renderEventsPage(const EventsQuery& query, const events::EventCatalog::Page& page,
                             const std::vector<std::string>& days);
std::string renderEventsJson(const EventsQuery& query, const events::EventCatalog::Page& page);

}  // namespace stationhub::relay::http
