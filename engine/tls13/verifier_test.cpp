// The default certificate verifier: CertificateVerify signatures of every
// scheme over certificates of every key type, and chains.

#include "engine/tls13/verifier.hpp"

#include <gtest/gtest.h>

#include "engine/tls13/scripted_server_test_support.hpp"
#include "engine/tls13/tls13_test_support.hpp"

namespace vexo::engine::tls13 {
namespace {

using namespace testing;
using proxy::transport::testing::cert_der;

// Makes a key in one of three ways: with a size, through a context that sets the RSA bits; for a
// name starting with "P-", as an EC key on that curve; otherwise from the type name alone. A
// failed generation gives a null pointer, which the caller has to check.
KeyPtr generated(const char* type, std::size_t bits = 0) {
  if (bits) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, static_cast<int>(bits)) == 1) {
      EVP_PKEY_generate(ctx, &key);
    }
    EVP_PKEY_CTX_free(ctx);
    return KeyPtr(key);
  }
  if (std::string_view(type).starts_with("P-")) return KeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", type));
  return KeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, type));
}

// Tries 7 keys against 14 schemes. Of the 98 pairs 11 fit and must verify; the other 87 must be
// refused for their type, not as bad signatures.
TEST(CertificateSignature, SchemesAgainstKeys) {
  TestPki pki;
  struct Key {
    const char* type;
    std::size_t bits;
    std::vector<std::uint16_t> schemes;  // what it signs with
  };
  const std::vector<Key> keys = {
      {"P-256", 0, {0x0403}},
      {"P-384", 0, {0x0503}},
      {"P-521", 0, {0x0603}},
      {"RSA", 2048, {0x0804, 0x0805, 0x0806}},
      {"RSA-PSS", 2048, {0x0809, 0x080a, 0x080b}},
      {"ED25519", 0, {0x0807}},
      {"ED448", 0, {0x0808}},
  };
  // The last three values are in no key's list and not in the verifier's table, so every key must
  // refuse them.
  const std::vector<std::uint16_t> every = {0x0403, 0x0503, 0x0603, 0x0804, 0x0805, 0x0806, 0x0807,
                                            0x0808, 0x0809, 0x080a, 0x080b, 0x0401, 0x0201, 0x1234};
  const Bytes message = bytes_of("the signed content of a CertificateVerify");
  for (const auto& k : keys) {
    SCOPED_TRACE(k.type);
    KeyPtr key = generated(k.type, k.bits);
    ASSERT_TRUE(key);
    // The issuer has no influence on the result, since the signature check reads only the leaf's
    // public key.
    CertPtr cert = make_cert(key.get(), "test.vexo.local", pki.ca.get(), pki.ca_key.get(), nullptr, false);
    const Bytes leaf = cert_der(cert.get());
    for (std::uint16_t scheme : every) {
      SCOPED_TRACE(scheme);
      const bool fits = std::find(k.schemes.begin(), k.schemes.end(), scheme) != k.schemes.end();
      // A signature by the key with a scheme it fits (else with its own).
      Bytes signature = sign_with(key.get(), fits ? scheme : k.schemes.front(), message);
      auto checked = verify_certificate_signature(scheme, leaf, message, signature);
      if (fits) {
        // The streamed text is evaluated only if the expectation fails, so error() is not read
        // from a success.
        EXPECT_TRUE(checked) << checked.error().text;
        // Flips one bit in the middle and keeps the length. Whether that spoils the encoding or
        // only the value, the verification does not return 1 and the error is the same.
        signature[signature.size() / 2] ^= 0x10;
        auto tampered = verify_certificate_signature(scheme, leaf, message, signature);
        ASSERT_FALSE(tampered);
        EXPECT_EQ(tampered.error().text, "bad signature");
        EXPECT_EQ(tampered.error().alert, alert::kDecryptError);
      } else {
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().text, "wrong signature type");
        EXPECT_EQ(checked.error().alert, alert::kIllegalParameter);
      }
    }
  }
  // The scheme is a known one, so the check gets past the table and stops at the three bytes that
  // do not parse as a certificate.
  auto no_certificate = verify_certificate_signature(0x0403, Bytes{1, 2, 3}, message, Bytes{4});
  ASSERT_FALSE(no_certificate);
  EXPECT_EQ(no_certificate.error().alert, alert::kBadCertificate);
}

TEST(CertificateChain, Chains) {
  TestPki pki;
  KeyPtr middle_key(EVP_EC_gen("P-256"));
  CertPtr middle = make_cert(middle_key.get(), "Vexo Test Intermediate", pki.ca.get(), pki.ca_key.get(), nullptr, true);
  KeyPtr leaf_key(EVP_EC_gen("P-256"));
  CertPtr leaf = make_cert(leaf_key.get(), "test.vexo.local", middle.get(), middle_key.get(), "DNS:test.vexo.local",
                           false);
  CertPtr expired = make_cert(leaf_key.get(), "test.vexo.local", pki.ca.get(), pki.ca_key.get(), "DNS:test.vexo.local",
                              false);
  // Moves the end of validity to one minute ago. The date is part of the signed content, so the
  // certificate must be signed again, or the chain would fail on its signature instead of on the
  // expiry.
  X509_gmtime_adj(X509_getm_notAfter(expired.get()), -60);
  X509_sign(expired.get(), pki.ca_key.get(), EVP_sha256());
  // A good certificate plus one zero byte: parsing must refuse it before any path is built.
  Bytes trailing = cert_der(pki.server.get());
  trailing.push_back(0);

  struct Case {
    const char* what;
    std::vector<Bytes> chain;
    std::string text;  // empty: accepted
    std::uint8_t alert = 0;
  };
  const Case cases[] = {
      {"leaf and intermediate", {cert_der(leaf.get()), cert_der(middle.get())}, ""},
      {"no intermediate",
       {cert_der(leaf.get())},
       "certificate verify failed: unable to get local issuer certificate",
       alert::kUnknownCa},
      {"expired",
       {cert_der(expired.get())},
       "certificate verify failed: certificate has expired",
       alert::kCertificateExpired},
      {"bytes after the certificate", {trailing}, "bad certificate", alert::kBadCertificate},
      {"no certificate", {}, "no server certificate", alert::kDecodeError},
  };
  // Only the CA is trusted, so the intermediate has to come from the chain itself; leaving it out
  // produces the missing issuer error.
  const auto verifier = verifier_trusting(pki.ca.get());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto checked = verifier->verify_chain(c.chain, "test.vexo.local");
    if (c.text.empty()) {
      EXPECT_TRUE(checked) << checked.error().text;
    } else {
      // ASSERT rather than EXPECT: it leaves the test on an unexpected success, before error() is
      // read.
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().kind, TlsError::Kind::BadCertificate);
      EXPECT_EQ(checked.error().text, c.text);
      EXPECT_EQ(checked.error().alert, c.alert);
    }
  }
}

}  // namespace
}  // namespace vexo::engine::tls13
