// The cloud's reply with the WireGuard interface file. The file holds the device's private key,
// so every "$" of the input stands for a secret that no error may quote; an accepted reply is
// one the strict reader takes, and a file text that decodes has exactly one base64 form.
#include <cstddef>
#include <cstdint>

#include "fuzz/support.hpp"
#include "parts/api.hpp"
#include "parts/encoding.hpp"
#include "parts/strict_json.hpp"

namespace api = vendari::parts::api;
namespace encoding = vendari::parts::encoding;
using vendari::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto body = vendari::fuzz::with_secret(vendari::fuzz::as_text(data, size));
  const auto reply = api::CloudLinkGetWireguardConfigResponse::decode(body);
  if (!reply) {
    require(!vendari::fuzz::quotes_secret(reply.error()), "an error never quotes the file");
    return 0;
  }
  require(vendari::parts::strict_json::parse(body).has_value(),
          "a decoded reply is one the strict reader takes");
  const auto file = encoding::decode_base64(reply->wireguard_config_file);
  if (file) {
    require(encoding::encode_base64(*file) == reply->wireguard_config_file,
            "the file's text is the one base64 form of its bytes");
  }
  return 0;
}
