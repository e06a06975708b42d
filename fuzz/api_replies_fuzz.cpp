// The cloud's replies that the agent decodes: the authentication (accepted or refused) and the
// device's programs. Every "$" of the input stands for the queue token: no error may quote it.
// Whatever a decoder accepts, the strict reader accepts too, so no doubled key slips through.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/support.hpp"
#include "parts/api.hpp"
#include "parts/text/strict_json.hpp"

namespace api = vendari::parts::api;
using vendari::fuzz::require;

namespace {

template <class Reply>
void check(const std::string& body, bool strictly_read) {
  const auto decoded = Reply::decode(body);
  if (decoded) {
    require(strictly_read, "a decoded reply is one the strict reader takes");
  } else {
    require(!vendari::fuzz::quotes_secret(decoded.error()), "an error never quotes the token");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto body = vendari::fuzz::with_secret(vendari::fuzz::as_text(data, size));
  const bool strictly_read = vendari::parts::text::strict_json::parse(body).has_value();
  check<api::AuthorizeResponse>(body, strictly_read);
  check<api::AuthorizeError>(body, strictly_read);
  check<api::GetDeviceProgramsResponse>(body, strictly_read);
  return 0;
}
