#include "engine/proxy/transport/reality/reality_transport.hpp"

#include <fmt/format.h>

#include <mutex>

#include "engine/proxy/transport/splice_tls.hpp"
#include "engine/proxy/transport/utls_stream.hpp"
#include "engine/tls13/reality/reality.hpp"
#include "engine/tls13/verifier.hpp"

namespace vexo::engine::proxy::transport {

namespace asio = boost::asio;
using session::IoErrorKind;

struct RealityProvider {
  std::once_flag once;
  tls13::CertificateVerifierPtr ordinary;
};

namespace {

class RealityTransport final : public StreamTransport {
 public:
  explicit RealityTransport(RealityOptionsPtr options) : options_(std::move(options)) {}

  asio::awaitable<IoResult<ProxyStreamPtr>> proxy_stream(ProxyStreamPtr inner) const override {
    auto stream = co_await connect(std::move(inner));
    if (!stream) co_return std::unexpected(std::move(stream.error()));
    co_return ProxyStreamPtr(std::move(*stream));
  }

  asio::awaitable<IoResult<SplicableStream>> proxy_stream_splicable(ProxyStreamPtr inner) const override {
    auto stream = co_await connect(std::move(inner));
    if (!stream) co_return std::unexpected(std::move(stream.error()));
    co_return SplicableTlsStream::wrap(std::move(*stream));
  }

  bool is_tls() const override { return true; }

 private:
  const tls13::CertificateVerifierPtr& ordinary_check() const {
    RealityProvider& provider = *options_->provider;
    std::call_once(provider.once, [&] {
      provider.ordinary = tls13::make_certificate_verifier(
          tls::make_default_tls_verifier(std::nullopt, false, options_->roots));
    });
    return provider.ordinary;
  }

  asio::awaitable<IoResult<std::unique_ptr<Tls13Stream>>> connect(ProxyStreamPtr inner) const {
    const RealityOptions& options = *options_;
    // Per connection: the config carries this handshake's auth key and hellos.
    auto reality = tls13::reality::RealityConfig::create(options.public_key, options.short_id);
    if (!reality) co_return std::unexpected(IoError(IoErrorKind::InvalidInput, reality.error()));
    (*reality)->client_version = tls13::reality::kClientVersion;
    if (options.pq_verify_key) (*reality)->mldsa65_verify_key = *options.pq_verify_key;

    if (tls::classify_server_name(options.server_name) == tls::ServerNameKind::Unsupported) {
      co_return std::unexpected(IoError(IoErrorKind::InvalidInput, "invalid dns name"));
    }

    tls13::ClientConfig config;
    // Our client has no stock hello; REALITY servers refuse one anyway.
    config.fingerprint = options.fingerprint.value_or(BrowserFingerprint::Chrome131);
    config.server_name = options.server_name;
    config.alpn = reality_alpn();
    config.grease_seed = fresh_grease_seed();
    auto verifier = tls13::reality::install_reality(config, *reality, ordinary_check());

    auto stream = co_await tls13_connect(std::move(config), std::move(inner));
    if (!stream) co_return std::unexpected(std::move(stream.error()));
    if (!verifier->accepted_as_reality()) {
      // A valid certificate of the site itself: the server did not take the
      // session id (wrong key or short id, or no REALITY in front of it).
      // The protocol must not speak there; its first bytes name the user.
      co_return std::unexpected(IoError::other(fmt::format(
          "reality: {} answered as an ordinary TLS site, not as the REALITY server (check public-key and short-id); "
          "the connection is closed before any proxy data",
          options.server_name)));
    }
    co_return std::move(*stream);
  }

  RealityOptionsPtr options_;
};

}  // namespace

const std::vector<std::string>& reality_alpn() {
  static const std::vector<std::string> alpn{"h2", "http/1.1"};
  return alpn;
}

RealityOptionsPtr build_reality_options(std::string server_name, const std::array<std::uint8_t, 32>& public_key,
                                        std::vector<std::uint8_t> short_id,
                                        std::optional<std::vector<std::uint8_t>> pq_verify_key) {
  auto options = std::make_shared<RealityOptions>();
  options->server_name = std::move(server_name);
  options->public_key = public_key;
  options->short_id = std::move(short_id);
  options->pq_verify_key = std::move(pq_verify_key);
  options->provider = std::make_shared<RealityProvider>();
  return options;
}

RealityOptionsPtr set_reality_fingerprint(const RealityOptionsPtr& options,
                                          std::optional<BrowserFingerprint> fingerprint) {
  auto copy = std::make_shared<RealityOptions>(*options);
  copy->fingerprint = fingerprint;
  return copy;
}

StreamTransportPtr make_reality_transport(RealityOptionsPtr options) {
  return std::make_shared<RealityTransport>(std::move(options));
}

}  // namespace vexo::engine::proxy::transport
