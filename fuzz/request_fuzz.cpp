// The text of one command-and-control request, as the envelope's payload carries it: decoded
// once for dispatch and acknowledgement, so both read it the same way. A removal and a malformed
// request are never acknowledged, a request without a type never handled, and the `data` a
// handler gets names no key twice. Start, stop and remove go on to their own payload's decoder.
#include <cstddef>
#include <cstdint>

#include "fuzz/support.hpp"
#include "parts/cc/program_control.hpp"
#include "parts/cc/request.hpp"
#include "parts/manifest.hpp"
#include "parts/text/strict_json.hpp"

namespace cc = vendari::parts::cc;
using vendari::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto request = cc::request::Request::decode(vendari::fuzz::as_text(data, size));

  if (request.malformed) {
    require(!request.type && request.data.is_null(), "a malformed request is handled by nobody");
    require(!request.acknowledge, "a malformed request is not acknowledged");
  }
  if (request.type) {
    require(request.acknowledge == (*request.type != "request:remove-program"),
            "a request with a type is acknowledged unless it is a removal");
  }
  if (!request.data.is_null()) {
    require(request.type.has_value(), "only a request with a type hands on its data");
    require(vendari::parts::text::strict_json::parse(request.data.dump()).has_value(),
            "the data handed on names no key twice and is not too deep");
  }
  if (!request.type) return 0;
  if (*request.type == "request:start-program" || *request.type == "request:stop-program" ||
      *request.type == "request:remove-program") {
    const auto message = cc::program_control::decode_program_message(request.data);
    if (message && vendari::parts::manifest::is_safe_program_id(message->program_id)) {
      require(vendari::fuzz::names_one_child("/opt/programs", message->program_id),
              "a safe identifier names one directory below the programs directory");
    }
  } else if (*request.type == "deploy:advise") {
    (void)vendari::parts::manifest::DeploymentManifest::decode(request.data);
  }
  return 0;
}
