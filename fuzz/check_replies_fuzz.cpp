// What `vendari check` reads from its peers: the cloud's Date header and the engine's version
// answer. The first byte picks the reader; a Date that is accepted is written back the same way,
// and names the same second again.
#include <cstddef>
#include <cstdint>

#include "check/peers.hpp"
#include "fuzz/support.hpp"
#include "parts/text/http_date.hpp"

namespace http_date = vendari::parts::text::http_date;
namespace peers = vendari::check::peers;
using vendari::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto text = vendari::fuzz::as_text(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    const auto time = http_date::parse(text);
    if (!time) return 0;
    const auto written = http_date::format(*time);
    require(http_date::parse(written) == time, "a written date parses to the same second");
    // Only the day's name may differ from what was read, as reading does not check it; a second
    // ":60" is written as the next minute's first.
    require(written.substr(3) == text.substr(3) || text.substr(23, 2) == "60",
            "the date is written as it was read");
    return 0;
  }
  // Read strictly; what matters here is that nothing the engine sends breaks the reader.
  (void)peers::decode_engine_version(text);
  return 0;
}
