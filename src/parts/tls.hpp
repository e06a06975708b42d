#pragma once
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/ssl/context.hpp>

// The certificates the agent trusts, and the one TLS client context that every connection of the
// agent (REST calls, downloads, the queue link) shares.
namespace vendari::parts::tls {

struct CaLocations {
  std::optional<std::filesystem::path> file;       // SSL_CERT_FILE: a bundle of PEM certificates
  std::optional<std::filesystem::path> directory;  // SSL_CERT_DIR: hashed certificate directory
  // Neither set: the distribution's usual files and directories.
  bool system_default() const { return !file && !directory; }
};

// SSL_CERT_FILE and SSL_CERT_DIR as main read them (empty values count as unset).
CaLocations ca_locations_from(const char* cert_file, const char* cert_dir);

// What "the system's certificates" means, given OpenSSL's default bundle and its default
// directories (a list separated by ':', as OpenSSL reads it): the directories alone when one of
// them is hashed, so that a certificate is read only when a peer's chain asks for it; else the
// bundle, read whole at start.
CaLocations system_ca_locations(const std::filesystem::path& bundle, std::string_view directories);

// A client context: TLS 1.2 or later, peers verified against `locations`. Host-name checks and
// SNI are set per connection. Made once and shared, so the certificates are read once.
std::shared_ptr<boost::asio::ssl::context> make_client_context(const CaLocations& locations);

}  // namespace vendari::parts::tls
