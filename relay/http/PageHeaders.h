#pragma once

namespace httplib {
struct Response;
}

namespace stationhub::relay::http {

// The headers of every read-only page the HTTP side makes (the status page,
// the events): nothing of it may be framed, sniffed or cached, and it runs no
// script.
void pageHeaders(httplib::Response& res);

}  // namespace stationhub::relay::http
