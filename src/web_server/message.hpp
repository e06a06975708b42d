#pragma once
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "parts/net.hpp"

// One request and its answer as the app screen's server sees them, whichever HTTP version
// carried them, and the limits every connection is held to.
namespace vendari::web_server::message {

// The method, the headers and the body are not looked at to choose the answer.
struct Request {
  std::string target;  // as received: path and query, never percent-decoded
  // HEAD: the answer goes out without its body, as HTTP requires; what it would be is the same.
  bool head_only = false;
};

struct Response {
  unsigned status = 200;
  std::optional<std::string_view> content_type;  // a constant; no header when absent
  // Text made for this answer, or the bytes of an embedded file, which live for ever.
  std::variant<std::string, std::string_view> body;

  std::string_view bytes() const {
    if (const auto* text = std::get_if<std::string>(&body)) return *text;
    return std::get<std::string_view>(body);
  }
};

using Handler = std::function<net::awaitable<Response>(Request)>;

// What one client may take of the agent. The server faces the device's local network, so a
// slow or hostile client must not hold memory or connections for long, nor shut out the
// device's own screen.
struct Limits {
  // Open connections on the whole server. A connection that would break this limit or one of
  // the next two makes room by closing the connection idle longest among those the limit
  // counts; when all of them are busy with a request, the new connection is closed instead.
  std::size_t max_connections = 128;
  // Open connections from one address other than the device's own (127.0.0.1 and ::1).
  std::size_t max_connections_per_source = 16;
  // Of max_connections, the places that only the device itself can take, so that no number of
  // clients on the network can shut its screen out.
  std::size_t connections_kept_for_device = 16;
  // A connection without a request for this long is closed, counted from its opening, its last
  // request, or its last answer being ready or a piece of it going out. A request still being
  // handled holds it open; other traffic (HTTP/2 PINGs and SETTINGS, the bytes of an unfinished
  // request) does not.
  std::chrono::milliseconds idle_limit{std::chrono::seconds(30)};
  std::size_t max_header_bytes = 8 * 1024;  // a request's head (HTTP/2: its decoded headers)
  std::size_t max_body_bytes = 16 * 1024;   // a request's body, which nobody reads
  std::uint32_t max_streams = 32;           // requests in progress on one HTTP/2 connection
  // Requests in progress on the whole server. Each "/apps" holds a connection to the engine, so
  // this bounds what clients together can ask of the engine and of the agent's descriptors.
  // HTTP/1.1 requests count too but are never refused (the connection cap bounds them); HTTP/2
  // streams beyond it are refused.
  std::size_t max_requests_in_progress = 64;
  // "File not found" lines: at most this many per period, which starts with the first line
  // after the last period ended; the next line logged after a period that left lines out is
  // preceded by one line that says how many.
  std::size_t max_not_found_lines = 10;
  std::chrono::milliseconds not_found_lines_period{std::chrono::minutes(1)};
};

// What the connections of one server count together.
struct ServerLoad {
  std::atomic<std::size_t> requests_in_progress{0};
};

// The path of a request target: everything before the query.
inline std::string_view path_of(std::string_view target) {
  return target.substr(0, target.find('?'));
}

}  // namespace vendari::web_server::message
