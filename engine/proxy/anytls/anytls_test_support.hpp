#pragma once
// For the AnyTLS tests (header-only): a test CA's certificate for
// "localhost" made with the openssl tool, the client handler trusting it,
// and small stream helpers for coroutines.

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/proxy/anytls/anytls_outbound.hpp"
#include "engine/proxy/transport/fingerprint.hpp"
#include "engine/proxy/transport/tls.hpp"
#include "engine/stream/proxy_stream.hpp"
#include "engine/testing/peer_process.hpp"

namespace vexo::engine::proxy::anytls::anytls_test {

using Bytes = std::vector<std::uint8_t>;

inline constexpr const char* kPassword = "zavira-anytls-pass";
inline const boost::asio::ip::address kLoopback = boost::asio::ip::make_address("127.0.0.1");

// The certificates of one test binary, made once.
inline const engine::test_support::TestCertificates* certificates() {
  static engine::test_support::ScratchDir dir{"anytls-certs"};
  static const auto made = engine::test_support::make_test_certificates(dir.path());
  return made ? &*made : nullptr;
}

// The server side of TLS with the test certificate.
inline std::shared_ptr<boost::asio::ssl::context> server_tls() {
  auto ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
  ctx->use_certificate_chain_file(certificates()->cert.string());
  ctx->use_private_key_file(certificates()->key.string(), boost::asio::ssl::context::pem);
  return ctx;
}

struct ClientSetup {
  std::string password = kPassword;
  std::uint16_t port = 0;
  bool udp = true;
  std::optional<transport::BrowserFingerprint> fingerprint = std::nullopt;
  std::vector<std::string> alpn = {"h2", "http/1.1"};
};

// Our client for a server on 127.0.0.1, checking the certificate for
// "localhost" against the test CA.
inline std::shared_ptr<AnyTls> client(const ClientSetup& setup) {
  transport::TlsClientOptions tls;
  tls.server_name = "localhost";
  tls.alpn = setup.alpn;
  tls.roots = engine::tls::TrustedRoots::from_pem_file(certificates()->ca).value();
  if (setup.fingerprint) tls = transport::set_client_fingerprint(tls, setup.fingerprint, {"h2", "http/1.1"});
  AnytlsOptions options;
  options.name = "at";
  options.server = "127.0.0.1";
  options.port = setup.port;
  options.password = setup.password;
  options.udp = setup.udp;
  options.tls = transport::make_tls_transport(std::move(tls));
  return std::make_shared<AnyTls>(std::move(options));
}

inline boost::asio::awaitable<IoResult<void>> write_all(stream::ProxyStream& s, const Bytes& bytes) {
  const std::span<const std::uint8_t> view(bytes);
  if (auto w = co_await s.write(view); !w) co_return w;
  co_return co_await s.flush();
}

// Everything up to the end of the stream (or `limit` bytes).
inline boost::asio::awaitable<IoResult<Bytes>> read_to_end(stream::ProxyStream& s, std::size_t limit = SIZE_MAX) {
  Bytes out;
  Bytes buf(16384);
  while (out.size() < limit) {
    auto n = co_await s.read_some(buf);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) break;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  co_return out;
}

}  // namespace vexo::engine::proxy::anytls::anytls_test
