/*
 * Reports the device's routes in three steps: a child process prints them as JSON, the decoder
 * turns that text into a `LocalState`, and `to_json` writes the cloud's form of it. Each step runs
 * only if the one before succeeded, and failures travel as text in the error half of the result.
 * No state is kept between calls, so the decoder and the writer work without running the tool.
 */
#include "parts/api/get_local_state.hpp"

#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "parts/runtime/child_process.hpp"
#include "parts/text/encoding.hpp"
#include "parts/text/strict_json.hpp"

namespace vendari::parts::api::get_local_state {
namespace {

using text::strict_json::FieldErrorKind;
using text::strict_json::Record;

// Reads one required string and rewords a failure so that it names the route. `index` counts from
// 0: a second route without `dev` gives "route 1 has no `dev`".
tl::expected<std::string, std::string> route_string(const Record& route, std::size_t index,
                                                    std::string_view key) {
  return route.string(key).map_error([&](const text::strict_json::FieldError& error) {
    if (error.kind == FieldErrorKind::Missing)
      return fmt::format("route {} has no `{}`", index, key);
    return fmt::format("route {}: `{}` is not a string", index, key);
  });
}

}  // namespace

std::string LocalState::to_json() const {
  // ordered_json keeps the keys in the order written, which is the order the cloud expects.
  nlohmann::ordered_json routes = nlohmann::ordered_json::array();
  for (const auto& entry : local_route_table) {
    nlohmann::ordered_json row;
    row["destination"] = entry.destination;
    // The key is written even without a gateway, so every row has the same three keys.
    row["gateway"] = entry.gateway ? nlohmann::ordered_json(*entry.gateway) : nullptr;
    row["device"] = entry.device;
    routes.push_back(std::move(row));
  }
  nlohmann::ordered_json body;
  body["localRouteTable"] = std::move(routes);
  // The `replace` handler matters because `dump` otherwise throws on a string that is not UTF-8,
  // and a `LocalState` need not come from `decode_routes`.
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

tl::expected<LocalState, std::string> decode_routes(std::string_view output) {
  if (const auto fault = text::encoding::utf8_error(output); !fault.empty())
    return tl::unexpected("the output is not UTF-8: " + fault);
  const auto parsed = text::strict_json::parse(output);
  if (!parsed) return tl::unexpected(parsed.error());
  // An empty array passes and gives an empty table, which is a success and not an error.
  if (!parsed->is_array()) return tl::unexpected(std::string("the output is not a JSON array"));

  LocalState state;
  std::size_t index = 0;
  for (const auto& route : *parsed) {
    if (!route.is_object())
      return tl::unexpected(fmt::format("route {} is not a JSON object", index));
    const Record record{route, ""};
    auto destination = route_string(record, index, "dst");
    if (!destination) return tl::unexpected(std::move(destination.error()));
    auto device = route_string(record, index, "dev");
    if (!device) return tl::unexpected(std::move(device.error()));
    std::optional<std::string> gateway;
    // Only an absent key means a directly connected route. A `gateway` that is present must be a
    // string, or the whole decoding fails.
    if (route.contains("gateway")) {
      auto value = route_string(record, index, "gateway");
      if (!value) return tl::unexpected(std::move(value.error()));
      gateway = std::move(*value);
    }
    state.local_route_table.push_back({.destination = std::move(*destination),
                                       .gateway = std::move(gateway),
                                       .device = std::move(*device)});
    ++index;
  }
  return state;
}

net::awaitable<tl::expected<LocalState, std::string>> get_local_state(
    runtime::Clock& clock, runtime::Clock::Duration limit) {
  std::vector<std::string> argv{"ip", "--json", "route", "list"};
  const auto run = co_await runtime::run_child(clock, std::move(argv), limit);
  if (!run) co_return tl::unexpected(run.error());  // "ip: not found", say
  // The status is checked before the output is decoded, so a failed run is reported as such even
  // if it printed readable JSON.
  if (run->exit_status != 0)
    co_return tl::unexpected(fmt::format("ip exited with status {}", run->exit_status));
  auto state = decode_routes(run->standard_output);
  if (!state) co_return tl::unexpected("cannot read the output of ip: " + state.error());
  co_return state;
}

}  // namespace vendari::parts::api::get_local_state
