// The `ip` tool's JSON routing table, and the report made of it: an accepted table is reported
// route by route, in its order, with nothing but destination, gateway and device.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz/support.hpp"
#include "parts/api/get_local_state.hpp"
#include "parts/text/strict_json.hpp"

namespace get_local_state = vendari::parts::api::get_local_state;
using vendari::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto output = vendari::fuzz::as_text(data, size);
  const auto state = get_local_state::decode_routes(output);
  // Input that the decoder refuses ends the run here, so the checks below cover accepted tables
  // only.
  if (!state) return 0;
  // The same text is read a second time, so that the expected values come from the input and not
  // from the decoded state.
  const auto routes = vendari::parts::text::strict_json::parse(output);
  require(routes && routes->is_array(),
          "an accepted table is a JSON array the strict reader takes");

  const auto report = nlohmann::json::parse(state->to_json());
  require(report.size() == 1 && report.contains("localRouteTable"),
          "the report has the route table alone");
  const auto& table = report.at("localRouteTable");
  // Equal sizes also keep `routes->at(i)` within range in the loop below.
  require(table.size() == routes->size(), "every route is reported");
  for (std::size_t i = 0; i < table.size(); ++i) {
    const auto& route = routes->at(i);
    const auto& entry = table.at(i);
    // Three keys here and the three looked up by name below leave no room for a fourth.
    require(entry.size() == 3, "an entry has three keys");
    require(entry.at("destination") == route.at("dst") && entry.at("device") == route.at("dev"),
            "destination and device are the route's");
    // A route without a gateway still has the key in its entry: {"dst":"default","dev":"eth0"}
    // must be reported with "gateway" null.
    require(route.contains("gateway") ? entry.at("gateway") == route.at("gateway")
                                      : entry.at("gateway").is_null(),
            "the gateway is the route's, or null");
  }
  return 0;
}
