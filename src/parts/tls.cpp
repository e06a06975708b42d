#include "parts/tls.hpp"

#include <string>
#include <system_error>

#include <openssl/x509.h>

namespace vendari::parts::tls {
namespace {

// A name that OpenSSL's directory lookup reads a certificate from: the subject's hash in eight
// hexadecimal digits, a dot and a sequence number ("9d66eef0.0"). Revocation lists (".r0") do
// not count: a directory of those alone trusts nobody.
bool is_certificate_link_name(std::string_view name) {
  constexpr std::string_view kHex = "0123456789abcdef";
  if (name.size() < 10 || name[8] != '.') return false;
  if (name.substr(0, 8).find_first_not_of(kHex) != std::string_view::npos) return false;
  return name.substr(9).find_first_not_of("0123456789") == std::string_view::npos;
}

bool holds_certificate_links(const std::filesystem::path& directory) {
  std::error_code error;
  for (std::filesystem::directory_iterator entry(directory, error), end; !error && entry != end;
       entry.increment(error)) {
    if (is_certificate_link_name(entry->path().filename().native())) return true;
  }
  return false;
}

}  // namespace

CaLocations ca_locations_from(const char* cert_file, const char* cert_dir) {
  CaLocations locations;
  if (cert_file != nullptr && *cert_file != '\0') locations.file = cert_file;
  if (cert_dir != nullptr && *cert_dir != '\0') locations.directory = cert_dir;
  return locations;
}

// Reading the whole bundle keeps every certificate of the system in memory for the life of the
// process (about 0.9 MB of heap for Debian's 140), where a peer's chain needs one or two.
// Distributions write the bundle and the hashed directory from the same set of certificates, so
// the directory alone trusts the same authorities.
CaLocations system_ca_locations(const std::filesystem::path& bundle, std::string_view directories) {
  std::string_view rest = directories;
  while (!rest.empty()) {
    const auto separator = rest.find(':');
    const auto directory = rest.substr(0, separator);
    if (!directory.empty() && holds_certificate_links(std::filesystem::path(directory))) {
      return {.directory = std::filesystem::path(directories)};
    }
    rest = separator == std::string_view::npos ? std::string_view() : rest.substr(separator + 1);
  }
  return {.file = bundle};
}

std::shared_ptr<boost::asio::ssl::context> make_client_context(const CaLocations& locations) {
  auto context = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
  context->set_options(boost::asio::ssl::context::default_workarounds |
                       boost::asio::ssl::context::no_tlsv1 | boost::asio::ssl::context::no_tlsv1_1);
  context->set_verify_mode(boost::asio::ssl::verify_peer);
  const CaLocations trusted =
      locations.system_default()
          ? system_ca_locations(X509_get_default_cert_file(), X509_get_default_cert_dir())
          : locations;
  // A missing or unreadable bundle leaves the store empty: every peer is then refused, which
  // is the safe outcome of a broken trust setting.
  boost::system::error_code ignored;
  if (trusted.file) context->load_verify_file(trusted.file->string(), ignored);
  if (trusted.directory) context->add_verify_path(trusted.directory->string(), ignored);
  return context;
}

}  // namespace vendari::parts::tls
