#pragma once
#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/ssl/context.hpp>

// Certificates made at run time for servers on this machine, so that no key is checked in and
// none expires under a long test run or demo.
namespace vendari::cloud {

struct ServerIdentity {
  std::string certificate_chain_pem;  // the server's certificate first, then any intermediates
  std::string private_key_pem;
};

// A certificate authority that lives as long as the object: its key is never written anywhere.
// Certificates are valid from an hour ago, so that no rounding of a clock makes one "not yet
// valid", for `valid_for` from then.
class Authority {
 public:
  explicit Authority(const std::string& common_name,
                     std::chrono::hours valid_for = std::chrono::hours(4 * 24));
  Authority(const Authority&) = delete;
  Authority& operator=(const Authority&) = delete;
  ~Authority();

  std::string certificate_pem() const;  // what clients are told to trust
  // A server certificate for `names`, in the subjectAltName form ("DNS:localhost,IP:127.0.0.1").
  ServerIdentity issue(const std::string& common_name, const std::string& names) const;

 private:
  struct Keys;
  std::unique_ptr<Keys> keys_;
  std::chrono::hours valid_for_;
};

// What a TLS server presenting `identity` needs.
boost::asio::ssl::context server_context(const ServerIdentity& identity);

}  // namespace vendari::cloud
