/*
 * Builds a fresh OpenSSL client context limited to TLS 1.2 and 1.3 and ties a certificate verifier
 * to it. Each failing step returns at once with a prefixed reason, so a caller gets either a
 * context with its verifier installed or an error text.
 */
#include "core/http/tls_settings.hpp"

#include <openssl/err.h>

#include <boost/system/system_error.hpp>

namespace vexo::core::http {
namespace {

// OpenSSL's reason for the last failure, or `fallback` when it gave none.
std::string openssl_reason(std::string fallback) {
  const unsigned long code = ERR_get_error();
  // ERR_get_error takes the oldest entry only. Emptying the rest of this thread's queue keeps them
  // from being reported as the reason of a later failure.
  ERR_clear_error();
  if (code == 0) return fallback;
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

}  // namespace

std::expected<TlsClientSettings, std::string> tls_client_settings(engine::tls::TrustedRootsPtr roots) {
  TlsClientSettings out;
  try {
    out.context = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
  } catch (const boost::system::system_error& e) {
    return std::unexpected(std::string("tls init: ") + e.what());
  }
  SSL_CTX* ctx = out.context->native_handle();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
    return std::unexpected("tls init: " + openssl_reason("the TLS versions 1.2 to 1.3 are refused"));
  }
  out.verifier = engine::tls::web_pki_verifier(std::move(roots));
  if (!out.verifier->roots() || !out.verifier->roots()->store()) {
    return std::unexpected(std::string("tls verifier: the system certificate store cannot be opened"));
  }
  engine::tls::install_verifier(ctx, *out.verifier);
  return out;
}

}  // namespace vexo::core::http
