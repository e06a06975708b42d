/*
 * Runs TLS handshakes against a FakeApiServer that presents one TestPki identity at a time, and
 * checks which of them a client accepts. Each table row names an identity and the hosts it is
 * valid for; the test body tries several hosts with and without trust in the test CA and compares
 * the resulting error codes with the row.
 */
#include "testkit/test_pki.hpp"

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include <boost/asio/ssl.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "parts/network/transport/any_stream.hpp"
#include "testkit/fake_api_server.hpp"
#include "testkit/run_task.hpp"
#include "testkit/tls_client.hpp"

namespace vendari::testkit {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using parts::network::transport::AnyStream;
using parts::network::transport::TlsStream;
using testkit::client_context;
using testkit::connect;
using testkit::exchange;
using testkit::request;
using testkit::run_task;
using testkit::Trust;

// The category check comes first, because the reason can only be unpacked from an OpenSSL error
// value. A refused connection or another TLS error must not count as a rejected certificate.
bool is_verification_failure(const beast::error_code& ec) {
  return ec.category() == net::error::get_ssl_category() &&
         ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == SSL_R_CERTIFICATE_VERIFY_FAILED;
}

struct IdentityCase {
  std::string name;
  ServerIdentity TestPki::*identity;
  bool trusted;                    // issued by the CA in ca_file
  std::vector<std::string> names;  // of the hosts tried, those it is for
};

void PrintTo(const IdentityCase& row, std::ostream* out) {
  *out << row.name;
}

class TestPkiIdentity : public testing::TestWithParam<IdentityCase> {};

TEST_P(TestPkiIdentity, PassesVerificationOnlyWhenTrustedAndForItsNames) {
  const auto& row = GetParam();
  FakeApiServer server(TestPki::instance().*(row.identity));
  net::io_context io;
  const auto handshake = [&](Trust trust, std::string host) {
    auto tls = client_context(trust);
    TlsStream stream(io, tls);
    beast::error_code ec = run_task(io, connect(stream, server.port(), std::move(host)));
    // Each success also shows the server still serving after the failures before it.
    if (!ec) {
      AnyStream connected(std::move(stream));
      ec = run_task(io, exchange(connected, request(http::verb::get, "/"))).error;
    }
    return ec;
  };

  // An identity issued by the test CA must fail too when the client trusts nothing.
  EXPECT_TRUE(is_verification_failure(handshake(Trust::Nothing, "")));
  for (const std::string host : {"wrong-host.invalid", "localhost", "127.0.0.1"}) {
    // For the WrongHost row, "wrong-host.invalid" is counted once and must pass; "localhost" is
    // counted zero times and must fail although the CA is trusted.
    const bool valid = row.trusted && std::ranges::count(row.names, host) == 1;
    const beast::error_code ec = handshake(Trust::TestCaFile, host);
    if (valid)
      EXPECT_FALSE(ec) << host << ": " << ec.message();
    else
      EXPECT_TRUE(is_verification_failure(ec)) << host << ": " << ec.message();
  }
  // With an empty host only the chain decides, so WrongHost passes here.
  const beast::error_code chain_only = handshake(Trust::TestCaFile, "");
  EXPECT_EQ(!chain_only, row.trusted) << chain_only.message();
}

INSTANTIATE_TEST_SUITE_P(
    Identities, TestPkiIdentity,
    testing::Values(
        IdentityCase{"Localhost", &TestPki::localhost, true, {"localhost", "127.0.0.1"}},
        IdentityCase{"WrongHost", &TestPki::wrong_host, true, {"wrong-host.invalid"}},
        IdentityCase{"Untrusted", &TestPki::untrusted, false, {"localhost", "127.0.0.1"}}),
    [](const testing::TestParamInfo<IdentityCase>& row) { return row.param.name; });

}  // namespace
}  // namespace vendari::testkit
