/*
 * Builds a small certificate hierarchy with OpenSSL and hands it to tests as PEM text and TLS
 * contexts. The TestPki constructor makes two self-signed CAs, has the first sign two server
 * certificates and the second sign one, and writes just the first CA's certificate to a file. Test
 * clients get that file as their CA file, while servers load one of the identities. The set is
 * made once per process, on first use, so both ends of a connection agree on the CA.
 */
#include "fakes/test_pki.hpp"

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "parts/tls.hpp"

namespace vendari::fakes {
namespace {

template <auto free_function>
struct OpenSslDeleter {
  template <class T>
  void operator()(T* object) const {
    free_function(object);
  }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, OpenSslDeleter<EVP_PKEY_free>>;
using CertificatePtr = std::unique_ptr<X509, OpenSslDeleter<X509_free>>;
using BioPtr = std::unique_ptr<BIO, OpenSslDeleter<BIO_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, OpenSslDeleter<BN_free>>;
using ExtensionPtr = std::unique_ptr<X509_EXTENSION, OpenSslDeleter<X509_EXTENSION_free>>;

// Takes the oldest entry off the calling thread's OpenSSL error queue; a text longer than the
// buffer is cut but still null-terminated.
void check(bool succeeded, std::string_view what) {
  if (succeeded) return;
  char reason[256] = {};
  ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
  throw std::runtime_error("test PKI: " + std::string(what) + ": " + reason);
}

KeyPtr make_key() {
  KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  check(key != nullptr, "EC key generation");
  return key;
}

// Borrowed pointers: the owners must outlive the make_certificate call that uses them.
struct Issuer {
  X509* certificate;
  EVP_PKEY* key;
};

// Without an issuer the certificate signs itself.
CertificatePtr make_certificate(const std::string& common_name, EVP_PKEY* key,
                                std::optional<Issuer> issuer,
                                const std::vector<std::pair<int, std::string>>& extensions) {
  CertificatePtr certificate(X509_new());
  check(certificate != nullptr, "X509_new");
  X509* cert = certificate.get();
  check(X509_set_version(cert, X509_VERSION_3) == 1, "version");

  // Random serials: every run makes new certificates under the same issuer names.
  BignumPtr serial(BN_new());
  // At most 63 bits keeps the serial within eight bytes and never negative.
  check(serial && BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1, "serial");
  check(BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert)) != nullptr, "serial");

  constexpr long hour = 60 * 60;
  // Both times are offsets in seconds from now. Starting 3600 seconds back tolerates a peer whose
  // clock is slightly slow; the end is 345600 seconds, or four days, ahead.
  check(X509_gmtime_adj(X509_getm_notBefore(cert), -hour) != nullptr, "notBefore");
  check(X509_gmtime_adj(X509_getm_notAfter(cert), 4 * 24 * hour) != nullptr, "notAfter");

  X509_NAME* subject = X509_get_subject_name(cert);
  check(X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                                   -1, 0) == 1,
        "subject");
  // A self-signed certificate copies its issuer name from its own subject, so the subject must be
  // filled in before this point.
  const Issuer signer = issuer.value_or(Issuer{cert, key});
  check(X509_set_issuer_name(cert, X509_get_subject_name(signer.certificate)) == 1, "issuer");
  check(X509_set_pubkey(cert, key) == 1, "public key");

  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // The extensions are computed from this context: "hash" digests the subject's public key, which
  // must already be set, and "keyid:always" copies the signer's subject key identifier, so it
  // fails for a signer without one.
  X509V3_set_ctx(&context, signer.certificate, cert, nullptr, nullptr, 0);
  for (const auto& [nid, value] : extensions) {
    ExtensionPtr extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str()));
    check(extension != nullptr, value);
    // X509_add_ext stores a copy, so the extension is still freed here; -1 appends it.
    check(X509_add_ext(cert, extension.get(), -1) == 1, value);
  }
  // Signing comes last because the signature covers all fields set above. X509_sign returns the
  // signature's length, not 1, on success.
  check(X509_sign(cert, signer.key, EVP_sha256()) > 0, "signature");
  return certificate;
}

CertificatePtr make_ca(const std::string& common_name, EVP_PKEY* key) {
  return make_certificate(common_name, key, std::nullopt,
                          {{NID_basic_constraints, "critical,CA:TRUE"},
                           {NID_key_usage, "critical,keyCertSign,cRLSign"},
                           {NID_subject_key_identifier, "hash"}});
}

std::string to_pem(const std::function<int(BIO*)>& write) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  check(bio != nullptr && write(bio.get()) == 1, "PEM encoding");
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, so the bytes are copied out before the BIO is
  // freed.
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

ServerIdentity make_server_identity(const std::string& common_name, const std::string& names,
                                    Issuer issuer) {
  const KeyPtr key = make_key();
  const CertificatePtr certificate =
      make_certificate(common_name, key.get(), issuer,
                       {{NID_basic_constraints, "critical,CA:FALSE"},
                        {NID_key_usage, "critical,digitalSignature"},
                        {NID_ext_key_usage, "serverAuth"},
                        {NID_subject_alt_name, names},
                        {NID_subject_key_identifier, "hash"},
                        {NID_authority_key_identifier, "keyid:always"}});
  return {
      .certificate_chain_pem =
          to_pem([&](BIO* bio) { return PEM_write_bio_X509(bio, certificate.get()); }),
      .private_key_pem = to_pem([&](BIO* bio) {
        // No cipher is given, so the key is written unencrypted and loads without a password.
        return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
      }),
  };
}

}  // namespace

TestPki::TestPki() {
  const KeyPtr ca_key = make_key();
  const CertificatePtr ca = make_ca("vendari test CA", ca_key.get());
  const KeyPtr stranger_key = make_key();
  const CertificatePtr stranger = make_ca("vendari untrusted CA", stranger_key.get());

  const std::string local_names = "DNS:localhost,IP:127.0.0.1";
  // Each of the other two identities differs from this one in a single respect: wrong_host has the
  // same issuer but other names, untrusted has the same names but another issuer. A handshake test
  // can so tell a name failure from a trust failure.
  localhost = make_server_identity("localhost", local_names, {ca.get(), ca_key.get()});
  wrong_host = make_server_identity("wrong-host.invalid", "DNS:wrong-host.invalid",
                                    {ca.get(), ca_key.get()});
  untrusted = make_server_identity("localhost", local_names, {stranger.get(), stranger_key.get()});
  ca_file = directory_.write("ca.pem",
                             to_pem([&](BIO* bio) { return PEM_write_bio_X509(bio, ca.get()); }));
}

const TestPki& TestPki::instance() {
  // Initialisation of a local static is thread-safe; if the constructor throws, the next call
  // tries again.
  static const TestPki pki;
  return pki;
}

boost::asio::ssl::context server_context(const ServerIdentity& identity) {
  namespace ssl = boost::asio::ssl;
  ssl::context context(ssl::context::tls_server);
  context.use_certificate_chain(boost::asio::buffer(identity.certificate_chain_pem));
  context.use_private_key(boost::asio::buffer(identity.private_key_pem), ssl::context::pem);
  return context;
}

std::shared_ptr<boost::asio::ssl::context> test_client_context() {
  return parts::tls::make_client_context({.file = TestPki::instance().ca_file});
}

parts::transport::Transport test_transport(parts::proxy::ProxySettings proxies) {
  return {.tls = test_client_context(),
          .proxies = std::make_shared<const parts::proxy::ProxySettings>(std::move(proxies))};
}

// Sets the variables OpenSSL consults for its default verify paths, replacing values from the
// caller's environment. Call it before such paths are loaded and before other threads may read the
// environment, since setenv is not synchronised with them.
void trust_test_ca() {
  ::setenv("SSL_CERT_FILE", TestPki::instance().ca_file.c_str(), 1);
  ::unsetenv("SSL_CERT_DIR");
}

}  // namespace vendari::fakes
