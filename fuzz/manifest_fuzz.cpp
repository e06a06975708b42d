// The deployment manifest as a "deploy:advise" request carries it. Every "$" of the input
// stands for a registry password: no error may quote it. A program identifier the check lets
// through names exactly one directory below the programs directory.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "fuzz/support.hpp"
#include "parts/manifest.hpp"
#include "parts/text/strict_json.hpp"

namespace manifest = vendari::parts::manifest;
using vendari::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = vendari::fuzz::with_secret(vendari::fuzz::as_text(data, size));
  const auto decoded = manifest::DeploymentManifest::parse(text);

  const auto parsed = vendari::parts::text::strict_json::parse(text);
  require(decoded.has_value() == (parsed && manifest::DeploymentManifest::decode(*parsed)),
          "reading the text and decoding its parsed value agree");

  if (!decoded) {
    require(!vendari::fuzz::quotes_secret(manifest::to_string(decoded.error())),
            "an error never quotes the password");
    return 0;
  }
  if (manifest::is_safe_program_id(decoded->program.id)) {
    require(vendari::fuzz::names_one_child("/opt/programs", decoded->program.id),
            "a safe identifier names one directory below the programs directory");
  }
  return 0;
}
