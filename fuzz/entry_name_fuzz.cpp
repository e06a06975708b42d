// Names of ZIP entries, which the bundle's author chooses: a name the check lets through stays
// inside the directory it is unpacked into, on every path to it.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "fuzz/support.hpp"
#include "parts/deploy/archive.hpp"

namespace deploy = vendari::parts::deploy;
using vendari::fuzz::require;

namespace {

// Whether `name`, resolved the way the file system would below `base` without links, stays at
// or below `base` at every step.
bool stays_inside(const std::filesystem::path& base, std::string_view name) {
  std::filesystem::path place = base;
  std::string_view rest = name;
  for (;;) {
    const auto separator = rest.find('/');
    const auto component = rest.substr(0, separator);
    if (component == "..") {
      if (place == base) return false;
      place = place.parent_path();
    } else if (!component.empty() && component != ".") {
      place /= std::string(component);
    }
    if (separator == std::string_view::npos) return true;
    rest.remove_prefix(separator + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto name = vendari::fuzz::as_text(data, size);
  if (!deploy::archive::is_safe_entry_name(name)) return 0;

  require(name.find('\0') == std::string_view::npos, "a name with NUL is refused");
  require(!name.starts_with('/'), "an absolute name is refused");
  require(stays_inside("/bundle", name), "an accepted name never climbs out of the bundle");

  const std::filesystem::path lexical =
      (std::filesystem::path("/bundle") / name).lexically_normal();
  const auto relative = lexical.lexically_relative("/bundle");
  require(!relative.empty() && *relative.begin() != "..",
          "the normalised path of an accepted name lies in the bundle");

  require(!deploy::archive::is_safe_entry_name("../" + std::string(name)),
          "an accepted name behind \"../\" climbs out");
  require(!deploy::archive::is_safe_entry_name("/" + std::string(name)),
          "an accepted name made absolute is refused");
  return 0;
}
