/*
 * Checks a server's DER certificates and its handshake signature with libcrypto, and turns each
 * failure into a TlsError with a text and an alert. The chain check parses the entries, sets up an
 * X509_STORE_CTX over the verifier's roots and lets the TlsVerifier decide. The signature check
 * looks the scheme up in one table, matches it to the leaf's key, and only then verifies the
 * digest. The two share no state and each parses the leaf again, so a good signature says nothing
 * about trust in the chain: a caller needs both.
 */
#include "engine/tls13/verifier.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>

#include "engine/tls13/key_schedule.hpp"

namespace vexo::engine::tls13 {

namespace {

struct X509Deleter {
  void operator()(X509* cert) const { X509_free(cert); }
};
// Frees the certificates together with the stack, so whoever pushes one must give up its own
// ownership.
struct StackDeleter {
  void operator()(STACK_OF(X509) * stack) const { sk_X509_pop_free(stack, X509_free); }
};
struct StoreCtxDeleter {
  void operator()(X509_STORE_CTX* ctx) const { X509_STORE_CTX_free(ctx); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

X509Ptr parse_certificate(std::span<const std::uint8_t> der) {
  const unsigned char* p = der.data();
  // d2i_X509 moves p past what it consumed, which is what the length check below relies on: a
  // 500-byte certificate in a 501-byte entry leaves p one short of the end. Null stands for either
  // kind of bad entry.
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // Bytes after the certificate make the entry malformed.
  if (cert && p != der.data() + der.size()) cert.reset();
  return cert;
}

TlsError certificate_error(std::string text, std::uint8_t alert_code) {
  return TlsError{TlsError::Kind::BadCertificate, std::move(text), alert_code};
}

// The alert OpenSSL's TLS layer sends for a chain error.
std::uint8_t alert_of(int error) {
  // Codes not listed, X509_V_OK among them, fall to bad_certificate, so a refusal that recorded no
  // error still gets an alert.
  switch (error) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED:
    case X509_V_ERR_CERT_CHAIN_TOO_LONG:
      return alert::kUnknownCa;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_CRL_HAS_EXPIRED:
    case X509_V_ERR_CRL_NOT_YET_VALID:
      return alert::kCertificateExpired;
    case X509_V_ERR_CERT_REVOKED:
      return alert::kCertificateRevoked;
    default:
      return alert::kBadCertificate;
  }
}

// What a signature scheme demands of the key, and how the digest verification is set up for it.
struct SchemeInfo {
  const char* key_type;   // EVP_PKEY_is_a name
  const char* curve;      // ECDSA: the key's group
  const EVP_MD* (*md)();  // null for EdDSA
  bool pss;
};

std::optional<SchemeInfo> scheme_info(std::uint16_t scheme) {
  switch (scheme) {
    case 0x0403:
      return SchemeInfo{"EC", "prime256v1", EVP_sha256, false};
    case 0x0503:
      return SchemeInfo{"EC", "secp384r1", EVP_sha384, false};
    case 0x0603:
      return SchemeInfo{"EC", "secp521r1", EVP_sha512, false};
    case 0x0804:
      return SchemeInfo{"RSA", nullptr, EVP_sha256, true};
    case 0x0805:
      return SchemeInfo{"RSA", nullptr, EVP_sha384, true};
    case 0x0806:
      return SchemeInfo{"RSA", nullptr, EVP_sha512, true};
    case 0x0807:
      return SchemeInfo{"ED25519", nullptr, nullptr, false};
    case 0x0808:
      return SchemeInfo{"ED448", nullptr, nullptr, false};
    case 0x0809:
      // Same hash and padding as 0x0804 to 0x0806; only the key type differs. A plain RSA key is
      // refused here, and an RSA-PSS key is refused there.
      return SchemeInfo{"RSA-PSS", nullptr, EVP_sha256, true};
    case 0x080a:
      return SchemeInfo{"RSA-PSS", nullptr, EVP_sha384, true};
    case 0x080b:
      return SchemeInfo{"RSA-PSS", nullptr, EVP_sha512, true};
    default:
      return std::nullopt;
  }
}

// The type name "EC" covers every curve, while TLS 1.3 ties each ECDSA scheme to one. A P-384 key
// offered with 0x0403 passes the first test and fails on the group name.
bool key_fits(EVP_PKEY* key, const SchemeInfo& info) {
  if (EVP_PKEY_is_a(key, info.key_type) != 1) return false;
  if (!info.curve) return true;
  std::array<char, 64> curve{};
  std::size_t len = 0;
  return EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, curve.data(), curve.size(), &len) == 1 &&
         std::strcmp(curve.data(), info.curve) == 0;
}

}  // namespace

bool tls13_signature_scheme(std::uint16_t scheme) { return scheme_info(scheme).has_value(); }

TlsResult<void> verify_certificate_signature(std::uint16_t scheme, std::span<const std::uint8_t> leaf,
                                             std::span<const std::uint8_t> message,
                                             std::span<const std::uint8_t> signature) {
  const auto wrong_type = [] {
    return std::unexpected(certificate_error("wrong signature type", alert::kIllegalParameter));
  };
  const auto info = scheme_info(scheme);
  if (!info) return wrong_type();
  X509Ptr cert = parse_certificate(leaf);
  // The key is borrowed from cert, which must stay alive until the verification is over.
  EVP_PKEY* key = cert ? X509_get0_pubkey(cert.get()) : nullptr;
  if (!key)
    return std::unexpected(certificate_error("the server's certificate has no usable key", alert::kBadCertificate));
  if (!key_fits(key, *info)) return wrong_type();

  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  // Filled in by EVP_DigestVerifyInit and owned by ctx, so it is not freed separately.
  EVP_PKEY_CTX* pctx = nullptr;
  // EdDSA hashes internally, and the init call expects a null digest for it.
  const EVP_MD* md = info->md ? info->md() : nullptr;
  bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), &pctx, md, nullptr, key) == 1;
  // An RSA key defaults to PKCS#1 v1.5 padding, so PSS has to be chosen explicitly. For 0x0804
  // that means SHA-256 for both the message and MGF1, and a 32-byte salt.
  if (ok && info->pss) {
    ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1 &&
         EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, md) == 1;
  }
  // The one-shot call is needed because Ed25519 and Ed448 have no update and final steps. It
  // returns 0 for a mismatch and may return a negative value for other errors, so only 1 counts as
  // success.
  ok = ok && EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
  if (!ok) return std::unexpected(certificate_error("bad signature", alert::kDecryptError));
  return {};
}

DefaultCertificateVerifier::DefaultCertificateVerifier(tls::TlsVerifierPtr verifier) : verifier_(std::move(verifier)) {}

TlsResult<void> DefaultCertificateVerifier::verify_chain(const std::vector<Bytes>& chain,
                                                         const std::string& server_name) const {
  if (chain.empty()) return std::unexpected(certificate_error("no server certificate", alert::kDecodeError));
  X509Ptr leaf = parse_certificate(chain.front());
  std::unique_ptr<STACK_OF(X509), StackDeleter> untrusted(sk_X509_new_null());
  if (!leaf || !untrusted) return std::unexpected(certificate_error("bad certificate", alert::kBadCertificate));
  // Entries after the leaf can only help to build a path; they are never trust anchors themselves.
  for (std::size_t i = 1; i < chain.size(); ++i) {
    X509Ptr cert = parse_certificate(chain[i]);
    if (!cert) return std::unexpected(certificate_error("bad certificate", alert::kBadCertificate));
    if (sk_X509_push(untrusted.get(), cert.get()) <= 0) return std::unexpected(crypto_failure("out of memory"));
    // Released only after the push succeeded: before that the unique_ptr still owns the
    // certificate, afterwards the stack does, so it is freed exactly once.
    cert.release();
  }
  // Declared after leaf and untrusted so that it is destroyed first; it only borrows both.
  std::unique_ptr<X509_STORE_CTX, StoreCtxDeleter> ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), verifier_->roots()->store(), leaf.get(), untrusted.get()) != 1) {
    return std::unexpected(crypto_failure("out of memory"));
  }
  // As OpenSSL's TLS client: a server's chain, at its default security level.
  X509_STORE_CTX_set_default(ctx.get(), "ssl_server");
  // No SSL object supplies a level here, so it is set by hand. Level 1 asks for at least 80 bits
  // of security.
  X509_VERIFY_PARAM_set_auth_level(X509_STORE_CTX_get0_param(ctx.get()), 1);
  std::string failure;
  if (verifier_->verify_server_certificate(ctx.get(), server_name, failure)) return {};
  // A text from the verifier takes precedence over the context's error code. Without one, the code
  // selects both: an unknown issuer becomes "certificate verify failed: unable to get local issuer
  // certificate" with unknown_ca.
  if (!failure.empty()) return std::unexpected(certificate_error(std::move(failure), alert::kBadCertificate));
  const int error = X509_STORE_CTX_get_error(ctx.get());
  std::string text = "certificate verify failed";
  if (error != X509_V_OK) text += std::string(": ") + X509_verify_cert_error_string(error);
  return std::unexpected(certificate_error(std::move(text), alert_of(error)));
}

// verifier_ plays no part here, so its pin and skip settings do not change how a signature is
// checked.
TlsResult<void> DefaultCertificateVerifier::verify_signature(std::uint16_t scheme, std::span<const std::uint8_t> leaf,
                                                             std::span<const std::uint8_t> message,
                                                             std::span<const std::uint8_t> signature) const {
  return verify_certificate_signature(scheme, leaf, message, signature);
}

CertificateVerifierPtr make_certificate_verifier(tls::TlsVerifierPtr verifier) {
  return std::make_shared<const DefaultCertificateVerifier>(std::move(verifier));
}

}  // namespace vexo::engine::tls13
