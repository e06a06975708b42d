#pragma once
#include <filesystem>
#include <optional>

#include <boost/asio/ssl/context.hpp>

// Where the agent finds the certificates it trusts, for every TLS connection it makes (HTTPS
// through libcurl and the WebSocket links through OpenSSL directly).
namespace vendari::parts::tls {

struct CaLocations {
  std::optional<std::filesystem::path> file;       // SSL_CERT_FILE: a bundle of PEM certificates
  std::optional<std::filesystem::path> directory;  // SSL_CERT_DIR: hashed certificate directory
  // Neither set: the distribution's usual files and directories.
  bool system_default() const { return !file && !directory; }
};

// SSL_CERT_FILE and SSL_CERT_DIR, read at the first call and kept for the life of the process,
// so that every connection trusts the same authorities.
const CaLocations& ca_locations();
// The same reading, for a given environment (empty values count as unset).
CaLocations ca_locations_from(const char* cert_file, const char* cert_dir);

// The client context every WebSocket link shares: TLS 1.2 or later, peers verified against
// `ca_locations()`. Host-name checks and SNI are set per connection. Its certificate store is
// also the one every HTTPS transfer verifies against.
boost::asio::ssl::context& client_context();

}  // namespace vendari::parts::tls
