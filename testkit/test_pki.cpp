/*
 * Issues the tests' server certificates from two authorities and writes only the first one's
 * certificate to disk. The other functions reach it through instance(), so the client context, the
 * transport and the environment variable all name the same CA file.
 */
#include "testkit/test_pki.hpp"

#include <cstdlib>
#include <memory>
#include <utility>

#include "parts/network/tls.hpp"

namespace vendari::testkit {

TestPki::TestPki() {
  const cloud::Authority ca("vendari test CA");
  const cloud::Authority stranger("vendari untrusted CA");
  const std::string local_names = "DNS:localhost,IP:127.0.0.1";
  localhost = ca.issue("localhost", local_names);
  wrong_host = ca.issue("wrong-host.invalid", "DNS:wrong-host.invalid");
  // Carries the same names as `localhost`, so a client that refuses it does so over the issuer and
  // not the host name.
  untrusted = stranger.issue("localhost", local_names);
  ca_file = directory_.write("ca.pem", ca.certificate_pem());
}

const TestPki& TestPki::instance() {
  static const TestPki pki;
  return pki;
}

std::shared_ptr<boost::asio::ssl::context> test_client_context() {
  return parts::network::tls::make_client_context({.file = TestPki::instance().ca_file});
}

parts::network::transport::Transport test_transport(parts::network::proxy::ProxySettings proxies) {
  return {
      .tls = test_client_context(),
      .proxies = std::make_shared<const parts::network::proxy::ProxySettings>(std::move(proxies))};
}

void trust_test_ca() {
  ::setenv("SSL_CERT_FILE", TestPki::instance().ca_file.c_str(), 1);
  ::unsetenv("SSL_CERT_DIR");
}

}  // namespace vendari::testkit
