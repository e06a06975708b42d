// The `data` of the start, stop and remove requests: a program identifier that the handlers'
// check lets through names one container and one directory below the programs directory.
#include <cstddef>
#include <cstdint>

#include "fuzz/support.hpp"
#include "parts/cc/program_control.hpp"
#include "parts/manifest.hpp"
#include "parts/text/strict_json.hpp"

namespace program_control = vendari::parts::cc::program_control;
using vendari::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parsed = vendari::parts::text::strict_json::parse(vendari::fuzz::as_text(data, size));
  if (!parsed) return 0;
  const auto message = program_control::decode_program_message(*parsed);
  if (!message) return 0;
  require(parsed->is_object() && parsed->at("programId") == message->program_id,
          "the identifier is the request's `programId`");
  if (vendari::parts::manifest::is_safe_program_id(message->program_id)) {
    require(vendari::fuzz::names_one_child("/opt/programs", message->program_id),
            "a safe identifier names one directory below the programs directory");
  }
  return 0;
}
