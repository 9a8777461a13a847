#pragma once
// The TLS identity of the encrypted DNS listeners: the key and certificate
// files named by "ca-key" and "ca-cert", read into DER (the key as PKCS#8),
// and the OpenSSL server context made from them.

#include <openssl/ssl.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/app/dns/server_types.hpp"
#include "engine/config/dns_config.hpp"

namespace vexo::engine::dns {

// The key file's first private key: a file named "*.der" holds one PKCS#8
// key in DER, taken as it is; any other is PEM text whose first key block
// (PKCS#1 RSA, SEC1 EC or PKCS#8) is converted to PKCS#8 DER. Fails with
// "failed to read private key file {path}: {reason}" or "no private key
// found".
std::expected<Bytes, std::string> load_private_key_file(const std::filesystem::path& path);
// The certificate chain: a "*.der" file is one DER certificate; otherwise
// every certificate block of the PEM text, in file order. Fails with
// "failed to read certificate file {path}: {reason}", the PEM reader's
// error, or "no certificate found".
std::expected<std::vector<Bytes>, std::string> load_certificate_file(const std::filesystem::path& path);

// The identity of one TLS listener from its "ca-key" and "ca-cert" (both
// required), relative paths taken below `working_folder`.
std::expected<DnsServerIdentity, std::string> load_dns_server_identity(const config::DnsTlsListenOptions& options,
                                                                       const std::filesystem::path& working_folder);

struct SslCtxDeleter {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using SslCtxPtr = std::shared_ptr<SSL_CTX>;

// The protocols a listener names in ALPN.
inline constexpr std::string_view kAlpnDot = "dot";
inline constexpr std::string_view kAlpnH2 = "h2";

// A TLS 1.2+ server context presenting `identity`, without client
// certificates. `alpn` (empty, or one of the constants above): the one
// protocol chosen when the client offers it; a client offering only others
// goes on without ALPN. Fails when OpenSSL refuses the chain or the key (or
// they do not match).
std::expected<SslCtxPtr, std::string> make_server_tls_context(const DnsServerIdentity& identity, std::string_view alpn);

}  // namespace vexo::engine::dns
