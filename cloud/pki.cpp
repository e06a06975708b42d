/*
 * Makes a self-signed P-256 certificate authority in memory, issues server certificates from it as
 * PEM text, and turns such an identity into a TLS server context. An Authority makes its key and
 * certificate once, in the constructor; issue() then makes a fresh key per call and signs its
 * certificate with the authority's key. Both kinds of certificate are built by make_certificate
 * and differ in signer and extensions. OpenSSL failures become exceptions through check(), and the
 * owning pointers free what was built so far.
 */
#include "cloud/pki.hpp"

#include <functional>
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

namespace vendari::cloud {
namespace {

// The free function is a template argument, so the deleter holds no state. Its result is dropped,
// which lets BIO_free, which returns an int, fit as well.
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

// Throws std::runtime_error with the oldest error in this thread's OpenSSL queue; ERR_get_error
// also removes that entry.
void check(bool succeeded, std::string_view what) {
  if (succeeded) return;
  char reason[256] = {};
  ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
  throw std::runtime_error("certificates: " + std::string(what) + ": " + reason);
}

KeyPtr make_key() {
  KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  check(key != nullptr, "EC key generation");
  return key;
}

// Borrowed pointers: whoever owns the two objects must keep them alive until the signing is done.
struct Issuer {
  X509* certificate;
  EVP_PKEY* key;
};

// Without an issuer the certificate signs itself.
CertificatePtr make_certificate(const std::string& common_name, EVP_PKEY* key,
                                std::optional<Issuer> issuer,
                                const std::vector<std::pair<int, std::string>>& extensions,
                                std::chrono::hours valid_for) {
  CertificatePtr certificate(X509_new());
  check(certificate != nullptr, "X509_new");
  X509* cert = certificate.get();
  check(X509_set_version(cert, X509_VERSION_3) == 1, "version");

  // Random serials: every run makes new certificates under the same issuer names.
  BignumPtr serial(BN_new());
  // With 63 bits the serial is below 2^63, so it is positive and fits in eight bytes.
  check(serial && BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1, "serial");
  check(BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert)) != nullptr, "serial");

  constexpr long hour = 60 * 60;
  // Starting an hour back lets a peer whose clock runs slightly behind accept the certificate. The
  // end is counted from now: 24 hours give 86400 seconds.
  check(X509_gmtime_adj(X509_getm_notBefore(cert), -hour) != nullptr, "notBefore");
  check(X509_gmtime_adj(X509_getm_notAfter(cert), static_cast<long>(valid_for.count()) * hour) !=
            nullptr,
        "notAfter");

  X509_NAME* subject = X509_get_subject_name(cert);
  check(X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                                   -1, 0) == 1,
        "subject");
  // The subject has to be set before this: for a self-signed certificate the signer is cert
  // itself, and its subject is copied as the issuer name.
  const Issuer signer = issuer.value_or(Issuer{cert, key});
  check(X509_set_issuer_name(cert, X509_get_subject_name(signer.certificate)) == 1, "issuer");
  check(X509_set_pubkey(cert, key) == 1, "public key");

  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // The extensions are computed from these certificates: "hash" from the public key of cert, so
  // that key must already be set, and "keyid:always" from the signer's key identifier, which
  // make_ca provides.
  X509V3_set_ctx(&context, signer.certificate, cert, nullptr, nullptr, 0);
  for (const auto& [nid, value] : extensions) {
    ExtensionPtr extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str()));
    check(extension != nullptr, value);
    check(X509_add_ext(cert, extension.get(), -1) == 1, value);
  }
  // Comes last because the signature covers all the fields set above. X509_sign returns the
  // signature's size, hence the test for more than 0.
  check(X509_sign(cert, signer.key, EVP_sha256()) > 0, "signature");
  return certificate;
}

CertificatePtr make_ca(const std::string& common_name, EVP_PKEY* key,
                       std::chrono::hours valid_for) {
  return make_certificate(common_name, key, std::nullopt,
                          {{NID_basic_constraints, "critical,CA:TRUE"},
                           {NID_key_usage, "critical,keyCertSign,cRLSign"},
                           {NID_subject_key_identifier, "hash"}},
                          valid_for);
}

std::string to_pem(const std::function<int(BIO*)>& write) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  check(bio != nullptr && write(bio.get()) == 1, "PEM encoding");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  // data points into memory owned by the BIO, so the text is copied before bio goes out of scope.
  return std::string(data, static_cast<std::size_t>(size));
}

ServerIdentity make_server_identity(const std::string& common_name, const std::string& names,
                                    Issuer issuer, std::chrono::hours valid_for) {
  const KeyPtr key = make_key();
  const CertificatePtr certificate =
      make_certificate(common_name, key.get(), issuer,
                       {{NID_basic_constraints, "critical,CA:FALSE"},
                        {NID_key_usage, "critical,digitalSignature"},
                        {NID_ext_key_usage, "serverAuth"},
                        {NID_subject_alt_name, names},
                        {NID_subject_key_identifier, "hash"},
                        {NID_authority_key_identifier, "keyid:always"}},
                       valid_for);
  return {
      .certificate_chain_pem =
          to_pem([&](BIO* bio) { return PEM_write_bio_X509(bio, certificate.get()); }),
      .private_key_pem = to_pem([&](BIO* bio) {
        // No cipher and no passphrase: the key is written unencrypted, and server_context loads it
        // without a password callback.
        return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
      }),
  };
}

}  // namespace

struct Authority::Keys {
  KeyPtr key;
  CertificatePtr certificate;
};

Authority::Authority(const std::string& common_name, std::chrono::hours valid_for)
    : keys_(std::make_unique<Keys>()), valid_for_(valid_for) {
  keys_->key = make_key();
  keys_->certificate = make_ca(common_name, keys_->key.get(), valid_for);
}

// Defined here, where Keys is complete, as the unique_ptr needs to delete it.
Authority::~Authority() = default;

std::string Authority::certificate_pem() const {
  return to_pem([&](BIO* bio) { return PEM_write_bio_X509(bio, keys_->certificate.get()); });
}

ServerIdentity Authority::issue(const std::string& common_name, const std::string& names) const {
  return make_server_identity(common_name, names, {keys_->certificate.get(), keys_->key.get()},
                              valid_for_);
}

boost::asio::ssl::context server_context(const ServerIdentity& identity) {
  namespace ssl = boost::asio::ssl;
  ssl::context context(ssl::context::tls_server);
  // With the certificate loaded first, OpenSSL compares the private key with it, and a key that
  // does not match makes the next call throw.
  context.use_certificate_chain(boost::asio::buffer(identity.certificate_chain_pem));
  context.use_private_key(boost::asio::buffer(identity.private_key_pem), ssl::context::pem);
  return context;
}

}  // namespace vendari::cloud
