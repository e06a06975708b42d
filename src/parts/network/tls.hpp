#pragma once
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ssl/context.hpp>

// The certificates the agent trusts, and the one TLS client context that every connection of the
// agent (REST calls, downloads, the queue link, the log channels) shares.
namespace vendari::parts::network::tls {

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
//
// The context also remembers, in memory only, the newest session each server gave it (see
// `resume_session`), so that a new connection to a server it spoke to before resumes the session
// with an abbreviated handshake instead of a full one: no certificate chain to verify on the
// device, no private-key operation on the server.
std::shared_ptr<boost::asio::ssl::context> make_client_context(const CaLocations& locations);

// Before the handshake of a connection made from a `make_client_context` context: offers the
// session remembered for `server` (a host name and port, the connection's SNI and certificate
// name included, so that a session goes back only to the server that issued it) and files the
// sessions this connection receives under the same name. A TLS 1.3 session is offered once, as
// its protocol asks; the server hands a fresh one on every connection.
void resume_session(SSL* connection, const std::string& server);

}  // namespace vendari::parts::network::tls
