#pragma once
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "cloud/pki.hpp"
#include "parts/network/proxy.hpp"
#include "parts/network/transport.hpp"
#include "testkit/temp_dir.hpp"

namespace vendari::testkit {

using cloud::server_context;
using cloud::ServerIdentity;

// The tests' certificates, made once per process by two throwaway authorities.
class TestPki {
 public:
  // Made on first use, once per process; the directory holding `ca_file` goes at exit.
  static const TestPki& instance();

  std::filesystem::path ca_file;  // PEM of the CA the agent is told to trust
  ServerIdentity localhost;       // for DNS:localhost and IP:127.0.0.1, issued by that CA
  ServerIdentity wrong_host;      // for DNS:wrong-host.invalid only, issued by that CA
  ServerIdentity untrusted;       // for localhost and 127.0.0.1, issued by a CA nobody trusts

 private:
  TestPki();
  testkit::TempDir directory_;
};

// The agent's client context, trusting the test CA and nothing else.
std::shared_ptr<boost::asio::ssl::context> test_client_context();

// What the agent's connections are given, with that context and `proxies`.
parts::network::transport::Transport test_transport(
    parts::network::proxy::ProxySettings proxies = {});

// Points SSL_CERT_FILE at the test CA and unsets SSL_CERT_DIR. The agent reads both once, when
// it first sets up TLS, so this has to run before any test connects.
void trust_test_ca();

// Runs trust_test_ca() before the first test. A test file whose code under test connects over
// TLS registers it at namespace scope, which GoogleTest allows before main:
//
//   const auto* const trust_test_ca_environment =
//       testing::AddGlobalTestEnvironment(new vendari::testkit::TrustTestCa);
class TrustTestCa : public testing::Environment {
 public:
  void SetUp() override { trust_test_ca(); }
};

}  // namespace vendari::testkit
