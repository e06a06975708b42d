#include "parts/network/tls.hpp"

#include <ctime>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace vendari::parts::network::tls {
namespace {

// Servers whose sessions a context keeps; the agent speaks to a handful.
constexpr std::size_t kMaxServers = 16;

bool expired(const SSL_SESSION* session) {
  return SSL_SESSION_get_time(session) + SSL_SESSION_get_timeout(session) <= std::time(nullptr);
}

// The newest session of each server, for one context. Sessions arrive on whichever I/O thread
// reads the server's ticket, hence the lock.
class SessionCache {
 public:
  SessionCache() = default;
  SessionCache(const SessionCache&) = delete;
  SessionCache& operator=(const SessionCache&) = delete;
  ~SessionCache() {
    for (auto& entry : sessions_) SSL_SESSION_free(entry.second);
  }

  // Takes over the caller's reference.
  void put(const std::string& server, SSL_SESSION* session) {
    std::lock_guard lock(mutex_);
    drop_locked(server);
    if (sessions_.size() == kMaxServers) {
      SSL_SESSION_free(sessions_.front().second);
      sessions_.erase(sessions_.begin());
    }
    sessions_.emplace_back(server, session);
  }

  // A reference for the caller, or null. A TLS 1.3 session leaves the cache: it is for one use.
  SSL_SESSION* take(const std::string& server) {
    std::lock_guard lock(mutex_);
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
      if (it->first != server) continue;
      SSL_SESSION* const session = it->second;
      if (expired(session)) {
        SSL_SESSION_free(session);
        sessions_.erase(it);
        return nullptr;
      }
      if (SSL_SESSION_get_protocol_version(session) >= TLS1_3_VERSION) {
        sessions_.erase(it);
      } else {
        SSL_SESSION_up_ref(session);
      }
      return session;
    }
    return nullptr;
  }

 private:
  void drop_locked(const std::string& server) {
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
      if (it->first == server) {
        SSL_SESSION_free(it->second);
        sessions_.erase(it);
        return;
      }
    }
  }

  std::mutex mutex_;
  std::vector<std::pair<std::string, SSL_SESSION*>> sessions_;  // oldest first
};

// The cache lives in its context's extra data and goes with it; each connection carries the name
// its sessions are filed under.
void free_cache(void*, void* cache, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<SessionCache*>(cache);
}
void free_server(void*, void* server, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<std::string*>(server);
}
int cache_index() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, free_cache);
  return index;
}
int server_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, free_server);
  return index;
}

SessionCache* cache_of(SSL_CTX* context) {
  return static_cast<SessionCache*>(SSL_CTX_get_ex_data(context, cache_index()));
}

// OpenSSL's word that `connection` received a session. The cache keeps a copy: OpenSSL marks the
// connection's own session unusable when the connection ends without a TLS close, as kept HTTP
// connections and dropped WebSocket links do, although a ticket received after a complete
// handshake is as good as ever.
int on_new_session(SSL* connection, SSL_SESSION* session) {
  const auto* server = static_cast<const std::string*>(SSL_get_ex_data(connection, server_index()));
  SessionCache* const cache = cache_of(SSL_get_SSL_CTX(connection));
  if (server == nullptr || cache == nullptr) return 0;
  if (SSL_SESSION* const copy = SSL_SESSION_dup(session)) cache->put(*server, copy);
  return 0;  // OpenSSL drops its own reference
}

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

  // Sessions are kept by `resume_session`'s name rather than OpenSSL's own client cache, which
  // files nothing by server.
  SSL_CTX* const native = context->native_handle();
  SSL_CTX_set_ex_data(native, cache_index(), new SessionCache());
  SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(native, on_new_session);
  return context;
}

void resume_session(SSL* connection, const std::string& server) {
  SessionCache* const cache = cache_of(SSL_get_SSL_CTX(connection));
  if (cache == nullptr) return;
  auto* const previous = static_cast<std::string*>(SSL_get_ex_data(connection, server_index()));
  delete previous;
  SSL_set_ex_data(connection, server_index(), new std::string(server));
  if (SSL_SESSION* const session = cache->take(server)) {
    SSL_set_session(connection, session);  // takes a reference of its own
    SSL_SESSION_free(session);
  }
}

}  // namespace vendari::parts::network::tls
