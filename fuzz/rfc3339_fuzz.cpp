// RFC 3339 times as log lines and stored positions carry them: whatever is accepted names one
// instant, which its canonical form names again, in either letter case.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>

#include "fuzz/support.hpp"
#include "parts/text/rfc3339.hpp"

namespace rfc3339 = vendari::parts::text::rfc3339;
using vendari::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = vendari::fuzz::as_text(data, size);
  const auto instant = rfc3339::parse(text);
  if (!instant) return 0;

  require(instant->subsecond >= std::chrono::nanoseconds(0) &&
              instant->subsecond < std::chrono::seconds(1),
          "the fraction of a second lies in [0, 1 s)");

  if (const auto nanoseconds = rfc3339::to_sys_nanoseconds(*instant)) {
    const auto whole = std::chrono::floor<std::chrono::seconds>(*nanoseconds);
    require(whole == instant->seconds && *nanoseconds - whole == instant->subsecond,
            "the nanosecond count splits back into the same seconds and fraction");
  }

  const auto canonical = vendari::fuzz::canonical_rfc3339(*instant);
  if (!canonical) return 0;  // an offset moved it outside the years RFC 3339 can write
  require(rfc3339::parse(*canonical) == instant, "the canonical form parses to the same instant");

  std::string lower = *canonical;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  require(rfc3339::parse(lower) == instant, "lower-case \"t\" and \"z\" name the same instant");
  return 0;
}
