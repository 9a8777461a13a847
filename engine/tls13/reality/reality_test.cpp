// The pieces of the REALITY client that a server cannot show on its own:
// the key scan of a certificate and the texts of a refused retry.

#include "engine/tls13/reality/reality.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

namespace vexo::engine::tls13::reality {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A self-signed certificate for a fresh key of `type`, and the raw key.
std::pair<Bytes, Bytes> certificate(int type) {
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(type, nullptr);
  EVP_PKEY_keygen_init(ctx);
  EVP_PKEY_keygen(ctx, &key);
  EVP_PKEY_CTX_free(ctx);
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 60);
  X509_set_pubkey(cert, key);
  X509_sign(cert, key, nullptr);
  unsigned char* der = nullptr;
  const int len = i2d_X509(cert, &der);
  Bytes out(der, der + len);
  OPENSSL_free(der);
  Bytes raw(57);
  std::size_t raw_len = raw.size();
  EVP_PKEY_get_raw_public_key(key, raw.data(), &raw_len);
  raw.resize(raw_len);
  X509_free(cert);
  EVP_PKEY_free(key);
  return {out, raw};
}

TEST(RealityCertificateKey, FindsTheEd25519KeyAndNothingElse) {
  const auto [ed25519, key] = certificate(EVP_PKEY_ED25519);
  const auto found = certificate_ed25519_key(ed25519);
  ASSERT_TRUE(found);
  EXPECT_EQ(Bytes(found->begin(), found->end()), key);

  EXPECT_FALSE(certificate_ed25519_key(certificate(EVP_PKEY_ED448).first));
  // The BIT STRING must begin within 16 bytes of the algorithm and fit.
  const Bytes cut(ed25519.begin(), ed25519.begin() + 40);
  EXPECT_FALSE(certificate_ed25519_key(cut));
  EXPECT_FALSE(certificate_ed25519_key(Bytes{}));
  Bytes far(64, 0);
  const Bytes algorithm{0x06, 0x03, 0x2b, 0x65, 0x70};
  std::copy(algorithm.begin(), algorithm.end(), far.begin());
  far[5 + 17] = 0x03;
  far[5 + 18] = 0x21;
  far[5 + 19] = 0x00;
  EXPECT_FALSE(certificate_ed25519_key(far));
}

TEST(RealityHelloRetry, NamesWhatTheCamouflageSiteAskedFor) {
  EXPECT_NE(hello_retry_refusal(0x0017).text.find("asks for a secp256r1 key share"), std::string::npos);
  EXPECT_NE(hello_retry_refusal(0x4242).text.find("asks for a 0x4242 key share"), std::string::npos);
  EXPECT_NE(hello_retry_refusal(std::nullopt).text.find("stateless retry (cookie)"), std::string::npos);
}

TEST(RealityConfig, ShortIdOfAtMostEightBytes) {
  const std::array<std::uint8_t, 32> key{};
  EXPECT_TRUE(RealityConfig::create(key, Bytes(8, 1)));
  auto nine = RealityConfig::create(key, Bytes(9, 1));
  ASSERT_FALSE(nine);
  EXPECT_EQ(nine.error(), "Reality short_id must be at most 8 bytes");
}

}  // namespace
}  // namespace vexo::engine::tls13::reality
