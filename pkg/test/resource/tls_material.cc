// Throwaway TLS material for a test run, created in memory with OpenSSL so
// that no private key is ever part of the source or the binary.
#include <cstddef>
#include <memory>
#include <string>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "absl/status/status.h"
#include "pkg/test/resource/resource.h"

namespace ostrel::test::resource {
namespace {

// Generates two RSA keys and uses the first to sign both a self-signed CA and a leaf certificate
// for the second, then turns the results into PEM text. Control runs top-down from NewTlsMaterial:
// the CA must exist before the leaf, whose issuer name, authority key identifier and signature
// come from it. OpenSSL objects are held in owning pointers that use this deleter, so an early
// error return releases whatever was built so far. Failures travel up as a status carrying
// OpenSSL's own error text.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
};
template <typename T>
using Ptr = std::unique_ptr<T, Free>;

constexpr long kValiditySeconds = 7L * 24 * 60 * 60;  // one week
constexpr int kRsaKeyBits = 2048;
// Room for one OpenSSL error text.
constexpr std::size_t kErrorTextSize = 256;

// Takes the oldest entry of the thread's OpenSSL error queue and drops the rest, so a later
// failure can't report a leftover. With an empty queue the text stays "unknown error".
absl::Status OpensslError(const char* what) {
  unsigned long code = ERR_get_error();
  char buf[kErrorTextSize] = "unknown error";
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return absl::InternalError(std::string(what) + ": " + buf);
}

absl::StatusOr<Ptr<EVP_PKEY>> NewRsaKey() {
  Ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr));
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), kRsaKeyBits) <= 0) {
    return OpensslError("rsa key setup");
  }
  // Must start as null: keygen then allocates the key itself, and the caller owns it through the
  // returned Ptr.
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_keygen(ctx.get(), &key) <= 0) return OpensslError("rsa key generation");
  return Ptr<EVP_PKEY>(key);
}

// The value is parsed in the context of subject and issuer, so the parts of both that an extension
// refers to must already be set.
absl::Status AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  Ptr<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  // X509_add_ext stores a copy, so ext still frees its own object; -1 appends at the end.
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) return OpensslError("certificate extension");
  return absl::OkStatus();
}

// A certificate for `key` with the common name `cn`, signed by issuer_key
// (self-signed when issuer is null).
absl::StatusOr<Ptr<X509>> NewCertificate(EVP_PKEY* key, const char* cn, X509* issuer,
                                         EVP_PKEY* issuer_key, bool ca) {
  Ptr<X509> cert(X509_new());
  if (!cert) return OpensslError("certificate");
  X509_set_version(cert.get(), 2);

  unsigned char serial_bytes[16];
  if (RAND_bytes(serial_bytes, sizeof serial_bytes) != 1) return OpensslError("serial number");
  serial_bytes[0] &= 0x7f;  // keep the serial positive
  Ptr<BIGNUM> serial(BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr));
  if (!serial || !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get()))) {
    return OpensslError("serial number");
  }

  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60 * 60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValiditySeconds);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("ostrel test harness"), -1, -1,
                             0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  if (X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) != 1 ||
      X509_set_pubkey(cert.get(), key) != 1) {
    return OpensslError("certificate fields");
  }

  absl::Status st;
  if (ca) {
    st.Update(AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE"));
    st.Update(AddExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign"));
    st.Update(AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash"));
  } else {
    st.Update(AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE"));
    st.Update(AddExtension(cert.get(), signer, NID_key_usage,
                           "critical,digitalSignature,keyEncipherment"));
    st.Update(AddExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth,clientAuth"));
    st.Update(AddExtension(cert.get(), signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"));
    st.Update(AddExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always"));
  }
  if (!st.ok()) return st;

  if (X509_sign(cert.get(), issuer_key, EVP_sha256()) <= 0) return OpensslError("signing");
  return cert;
}

// The PEM text a BIO collected, without its final line break.
std::string Drain(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  // Copies the bytes, since data points into memory the BIO owns and frees.
  std::string pem(data, len > 0 ? static_cast<size_t>(len) : 0);
  while (!pem.empty() && pem.back() == '\n') pem.pop_back();
  return pem;
}

absl::StatusOr<std::string> CertificatePem(X509* cert) {
  Ptr<BIO> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return OpensslError("certificate PEM");
  return Drain(bio.get());
}

// PKCS#1 ("RSA PRIVATE KEY") form of an RSA key.
absl::StatusOr<std::string> RsaKeyPem(EVP_PKEY* key) {
  Ptr<BIO> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr,
                                                   nullptr) != 1) {
    return OpensslError("private key PEM");
  }
  return Drain(bio.get());
}

}  // namespace

// The CA key is not part of the result and is freed on return, so no further certificate can be
// issued under this CA. Each call gives an unrelated set.
absl::StatusOr<TlsMaterial> NewTlsMaterial() {
  auto ca_key = NewRsaKey();
  if (!ca_key.ok()) return ca_key.status();
  auto ca = NewCertificate(ca_key->get(), "ostrel test CA", nullptr, ca_key->get(), true);
  if (!ca.ok()) return ca.status();

  auto leaf_key = NewRsaKey();
  if (!leaf_key.ok()) return leaf_key.status();
  auto leaf = NewCertificate(leaf_key->get(), "localhost", ca->get(), ca_key->get(), false);
  if (!leaf.ok()) return leaf.status();

  TlsMaterial material;
  auto chain = CertificatePem(leaf->get());
  if (!chain.ok()) return chain.status();
  auto key = RsaKeyPem(leaf_key->get());
  if (!key.ok()) return key.status();
  auto root = CertificatePem(ca->get());
  if (!root.ok()) return root.status();
  material.certificate_chain = *std::move(chain);
  material.private_key = *std::move(key);
  material.trusted_ca = *std::move(root);
  return material;
}

}  // namespace ostrel::test::resource
