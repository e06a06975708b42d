#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "parts/net.hpp"
#include "parts/runtime/clock.hpp"

// The device's IPv4 main routing table, as the `ip` tool of iproute2 prints it, in the form the
// cloud takes as the device's local system state.
namespace vendari::parts::api::get_local_state {

// One route as reported to the cloud.
struct LocalStateRouteEntry {
  std::string destination;             // "default", or a prefix such as "192.168.1.0/24"
  std::optional<std::string> gateway;  // none for a directly connected route
  std::string device;                  // the outgoing interface

  friend bool operator==(const LocalStateRouteEntry&, const LocalStateRouteEntry&) = default;
};

struct LocalState {
  std::vector<LocalStateRouteEntry> local_route_table;  // in the tool's order

  // Compact: {"localRouteTable":[{"destination":..,"gateway":..,"device":..}]}, keys in that
  // order, a missing gateway as null.
  std::string to_json() const;
};

// Reads the tool's JSON: an array of objects with the strings `dst` and `dev` and optionally
// `gateway`; every other key is skipped. A route without `dst` or `dev` (a blackhole route, or
// one with several next hops), a value of another type, a key named twice or text that is not
// UTF-8 makes the whole output unreadable: a table with routes left out would tell the cloud
// less than the device has. The error says what is wrong.
tl::expected<LocalState, std::string> decode_routes(std::string_view output);

// Runs `ip --json route list` (found through PATH, without a shell or sudo) and decodes its
// standard output; standard error is not looked at. The error says why there is no table: the
// tool could not be started, did not end within `limit` (on `clock`), exited with a status other
// than 0, or printed something else.
net::awaitable<tl::expected<LocalState, std::string>> get_local_state(
    runtime::Clock& clock, runtime::Clock::Duration limit);

}  // namespace vendari::parts::api::get_local_state
