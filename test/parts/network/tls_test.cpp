#include "parts/network/tls.hpp"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/ssl.hpp>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "cloud/pki.hpp"
#include "cloud/server_support.hpp"
#include "testkit/run_task.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/test_pki.hpp"

namespace vendari::parts::network::tls {
namespace {

namespace fs = std::filesystem;
using cloud::server_support::LoopbackListener;
using tcp = net::ip::tcp;

// The name OpenSSL's directory lookup looks for: the subject's hash and ".0".
std::string certificate_link_name(const std::string& certificate_pem) {
  const std::unique_ptr<BIO, decltype(&BIO_free)> input(
      BIO_new_mem_buf(certificate_pem.data(), static_cast<int>(certificate_pem.size())), BIO_free);
  const std::unique_ptr<X509, decltype(&X509_free)> certificate(
      PEM_read_bio_X509(input.get(), nullptr, nullptr, nullptr), X509_free);
  if (!certificate) throw std::runtime_error("not a PEM certificate");
  char name[32];
  std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(certificate.get()));
  return name;
}

// Completes the server's half of a TLS handshake with the test CA's localhost certificate.
class TlsServer {
 public:
  std::uint16_t port() const { return listener_.port(); }

 private:
  net::awaitable<void> serve(tcp::socket socket) {
    net::ssl::stream<tcp::socket> stream(std::move(socket), tls_);
    co_await stream.async_handshake(net::ssl::stream_base::server,
                                    net::as_tuple(net::use_awaitable));
  }

  net::ssl::context tls_ = testkit::server_context(testkit::TestPki::instance().localhost);
  LoopbackListener listener_{0, [this](tcp::socket socket) { return serve(std::move(socket)); }};
};

// Whether a client with `context` accepts the server's chain.
bool trusts_the_test_server(const std::shared_ptr<net::ssl::context>& context) {
  TlsServer server;
  net::io_context io;
  auto handshake = [&]() -> net::awaitable<bool> {
    net::ssl::stream<tcp::socket> stream(io, *context);
    const tcp::endpoint endpoint(net::ip::address_v4::loopback(), server.port());
    co_await stream.next_layer().async_connect(endpoint, net::use_awaitable);
    auto [error] = co_await stream.async_handshake(net::ssl::stream_base::client,
                                                   net::as_tuple(net::use_awaitable));
    co_return !error;
  };
  return testkit::run_task(io, handshake());
}

// OpenSSL's defaults stand in as directories and a bundle inside a temporary directory.
struct LocationsCase {
  std::string name;
  std::vector<std::string> files;        // created empty, relative to the temporary directory
  std::vector<std::string> directories;  // relative to the temporary directory, in list order
  bool reads_directories;                // else the bundle
};

class SystemCaLocations : public testing::TestWithParam<LocationsCase> {};

TEST_P(SystemCaLocations, ReadTheDirectoriesOnlyWhenOneIsHashed) {
  const testkit::TempDir root;
  for (const auto& file : GetParam().files) root.write(file, "");
  std::string directories;
  for (const auto& directory : GetParam().directories) {
    if (!directories.empty()) directories += ':';
    directories += (root.path() / directory).string();
  }
  const fs::path bundle = root.path() / "bundle.pem";

  const auto locations = system_ca_locations(bundle, directories);
  if (GetParam().reads_directories) {
    EXPECT_EQ(locations.directory, fs::path(directories));
    EXPECT_EQ(locations.file, std::nullopt);
  } else {
    EXPECT_EQ(locations.file, bundle);
    EXPECT_EQ(locations.directory, std::nullopt);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SystemCaLocations,
    testing::Values(
        LocationsCase{"ACertificateLink", {"certs/ca.pem", "certs/9d66eef0.0"}, {"certs"}, true},
        LocationsCase{"ALaterSequenceNumber", {"certs/9d66eef0.17"}, {"certs"}, true},
        LocationsCase{"SecondDirectoryOfTheList", {"certs/9d66eef0.0"}, {"gone", "certs"}, true},
        LocationsCase{"PlainFilesOnly", {"certs/ca.pem", "certs/README"}, {"certs"}, false},
        LocationsCase{"RevocationListsOnly", {"certs/9d66eef0.r0"}, {"certs"}, false},
        LocationsCase{"NamesThatOnlyLookHashed",
                      {"certs/9D66EEF0.0", "certs/9d66eef.0", "certs/9d66eef0.",
                       "certs/9d66eef0.0a", "certs/xd66eef0.0", "certs/9d66eef0x0"},
                      {"certs"},
                      false},
        LocationsCase{"LinksOnlyInASubdirectory", {"certs/sub/9d66eef0.0"}, {"certs"}, false},
        LocationsCase{"MissingDirectory", {}, {"certs"}, false}),
    [](const testing::TestParamInfo<LocationsCase>& row) { return row.param.name; });

enum class Authority { None, Test, Other };

std::string certificate_of(Authority authority) {
  static const std::string test = testkit::read_file(testkit::TestPki::instance().ca_file);
  static const std::string other = cloud::Authority("Nobody's test CA").certificate_pem();
  return authority == Authority::Test ? test : other;
}

// The system's certificates as a context reads them: which authority the directory holds, under
// its hashed name or a plain one, and which one the bundle holds.
struct TrustCase {
  std::string name;
  Authority in_directory;
  bool hashed_name;
  Authority in_bundle;
  bool trusted;
};

class SystemCaTrust : public testing::TestWithParam<TrustCase> {};

TEST_P(SystemCaTrust, VerifiesAgainstTheDirectoryOrElseTheBundle) {
  const testkit::TempDir root;
  const auto& param = GetParam();
  if (param.in_directory != Authority::None) {
    const std::string pem = certificate_of(param.in_directory);
    root.write(fs::path("certs") / (param.hashed_name ? certificate_link_name(pem) : "ca.pem"),
               pem);
  }
  if (param.in_bundle != Authority::None) {
    root.write("bundle.pem", certificate_of(param.in_bundle));
  }

  const auto context = make_client_context(
      system_ca_locations(root.path() / "bundle.pem", (root.path() / "certs").string()));
  EXPECT_EQ(trusts_the_test_server(context), param.trusted);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SystemCaTrust,
    testing::Values(
        TrustCase{"FoundInTheHashedDirectory", Authority::Test, true, Authority::None, true},
        // A hashed directory is the whole trust: the bundle beside it is not read.
        TrustCase{"OnlyInTheBundleBesideAHashedDirectory", Authority::Other, true, Authority::Test,
                  false},
        TrustCase{"InTheBundleWithoutAHashedDirectory", Authority::Test, false, Authority::Test,
                  true},
        TrustCase{"InNeitherTheBundleNorAHashedDirectory", Authority::Test, false, Authority::Other,
                  false},
        TrustCase{"NoDirectoryAndNoBundle", Authority::None, false, Authority::None, false}),
    [](const testing::TestParamInfo<TrustCase>& row) { return row.param.name; });

TEST(SystemDefaultCertificates, NoneIsReadAtStartWhereTheSystemDirectoryIsHashed) {
  const auto defaults =
      system_ca_locations(X509_get_default_cert_file(), X509_get_default_cert_dir());
  if (!defaults.directory) GTEST_SKIP() << "this system has no hashed certificate directory";
  const auto context = make_client_context({});
  X509_STORE* store = SSL_CTX_get_cert_store(context->native_handle());
  EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(store)), 0);
}

TEST(CaLocationsFrom, EmptyValuesCountAsUnset) {
  EXPECT_TRUE(ca_locations_from("", "").system_default());
  EXPECT_TRUE(ca_locations_from(nullptr, nullptr).system_default());
  const auto both = ca_locations_from("/a/bundle.pem", "/a/certs");
  EXPECT_EQ(both.file, fs::path("/a/bundle.pem"));
  EXPECT_EQ(both.directory, fs::path("/a/certs"));
}

}  // namespace
}  // namespace vendari::parts::network::tls
