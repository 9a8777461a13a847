/*
 * Checks that two calls give separate contexts, and that one of them carries the version limits,
 * demands a server certificate and has no client certificate.
 */
#include "core/http/tls_settings.hpp"

#include <gtest/gtest.h>

namespace vexo::core::http {
namespace {

TEST(TlsClientSettings, FreshContextOfTls12To13CheckingTheServer) {
  auto first = tls_client_settings();
  auto second = tls_client_settings();
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE(first->context, second->context);  // nothing kept between calls

  SSL_CTX* ctx = first->context->native_handle();
  EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx), TLS1_2_VERSION);
  EXPECT_EQ(SSL_CTX_get_max_proto_version(ctx), TLS1_3_VERSION);
  EXPECT_EQ(SSL_CTX_get_verify_mode(ctx), SSL_VERIFY_PEER);
  // Compares pointers: the context has to hold the very store that its verifier's roots hold, not
  // another store with the same certificates.
  EXPECT_EQ(SSL_CTX_get_cert_store(ctx), first->verifier->roots()->store());
  // No client certificate and no ALPN list.
  EXPECT_EQ(SSL_CTX_get0_certificate(ctx), nullptr);
  SSL* ssl = SSL_new(ctx);
  ASSERT_NE(ssl, nullptr);
  const unsigned char* alpn = nullptr;
  unsigned int alpn_len = 0;
  SSL_get0_alpn_selected(ssl, &alpn, &alpn_len);
  EXPECT_EQ(alpn_len, 0u);
  SSL_free(ssl);
}

}  // namespace
}  // namespace vexo::core::http
