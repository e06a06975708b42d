// The cloud's reply with the WireGuard interface file. The file holds the device's private key,
// so every "$" of the input stands for a secret that no error may quote; an accepted reply is
// one the strict reader takes, and a file text that decodes has exactly one base64 form. The hooks
// found in a file (read from the decoded file, and from the raw input, which reaches the hook
// reader more easily) are names from the fixed list, each once and in its order, so that the
// warning that names them carries nothing of the file.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <string_view>

#include "fuzz/support.hpp"
#include "parts/api.hpp"
#include "parts/cc/wireguard.hpp"
#include "parts/text/encoding.hpp"
#include "parts/text/strict_json.hpp"

namespace api = vendari::parts::api;
namespace encoding = vendari::parts::text::encoding;
using vendari::fuzz::require;

namespace {

void require_known_hooks(std::string_view file) {
  constexpr std::string_view kOrder[] = {"PreUp", "PostUp", "PreDown", "PostDown"};
  std::size_t next = 0;
  for (const auto key : vendari::parts::cc::wireguard::hook_keys(file)) {
    while (next < std::size(kOrder) && kOrder[next] != key) ++next;
    require(next < std::size(kOrder), "hooks are known names, each once and in order");
    const std::less<const char*> before;
    require(before(key.data(), file.data()) || !before(key.data(), file.data() + file.size()),
            "a hook's name is the list's, not the file's text");
    ++next;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto body = vendari::fuzz::with_secret(vendari::fuzz::as_text(data, size));
  require_known_hooks(body);
  const auto reply = api::CloudLinkGetWireguardConfigResponse::decode(body);
  if (!reply) {
    require(!vendari::fuzz::quotes_secret(reply.error()), "an error never quotes the file");
    return 0;
  }
  require(vendari::parts::text::strict_json::parse(body).has_value(),
          "a decoded reply is one the strict reader takes");
  const auto file = encoding::decode_base64(reply->wireguard_config_file);
  if (file) {
    require(encoding::encode_base64(*file) == reply->wireguard_config_file,
            "the file's text is the one base64 form of its bytes");
    require_known_hooks(*file);
  }
  return 0;
}
