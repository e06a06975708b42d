// The engine's container list: entries it describes badly are left out, the others keep the
// engine's order, and a container's first name, without its "/", names that container.
#include <cstddef>
#include <cstdint>

#include "fuzz/support.hpp"
#include "parts/deploy/docker_manager.hpp"
#include "parts/deploy/engine_api.hpp"
#include "parts/text/strict_json.hpp"

namespace engine_api = vendari::parts::deploy::engine_api;
using vendari::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Read as the engine client reads every reply.
  const auto parsed = vendari::parts::text::strict_json::parse(vendari::fuzz::as_text(data, size));
  if (!parsed) return 0;
  const auto& listing = *parsed;
  const auto containers = engine_api::decode_container_list(listing);
  require(containers.has_value() == listing.is_array(), "a list is read, anything else refused");
  if (!containers) return 0;

  std::size_t next_entry = 0;
  for (const auto& container : *containers) {
    require(!container.names.empty(), "a container kept has a name");
    // The entry it came from: the next one that carries the same names, in order.
    while (next_entry < listing.size() &&
           !(listing[next_entry].is_object() && listing[next_entry].contains("Names") &&
             listing[next_entry]["Names"] == container.names)) {
      ++next_entry;
    }
    require(next_entry < listing.size(), "the containers kept come in the engine's order");
    ++next_entry;
    const auto& first = container.names.front();
    if (first.starts_with('/')) {
      require(vendari::parts::deploy::docker_manager::belongs_to(container.names, first.substr(1)),
              "a container belongs to the program its first name names");
    }
  }
  return 0;
}
