#include "engine/proxy/transport/sip003/shadow_tls/shadow_tls.hpp"

#include <openssl/rand.h>

#include <memory>
#include <string_view>

#include "base/log/log.hpp"
#include "engine/proxy/transport/utls_stream.hpp"
#include "engine/stream/task_timeout.hpp"
#include "engine/tls13/verifier.hpp"

namespace vexo::engine::proxy::transport::sip003::shadow_tls {

namespace asio = boost::asio;

namespace {

constexpr log::Logger kLog("vexo_wg_core::shadow_tls");

constexpr std::string_view kCookieAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

IoError fallback_failed() {
  return IoError::other("V3 strict enabled: traffic hijacked or TLS1.3 is not supported, fake request");
}

// What the fallback's bounded task owns: the raw stream, and the TLS
// stream over it (dropped first).
struct Fallback {
  ProxyStreamPtr raw;
  std::unique_ptr<Tls13Stream> tls;
};

// The fake request and the answer read to its end or to `limits`; an I/O
// error on the way is returned, every other end is the failure text.
asio::awaitable<IoResult<ProxyStreamPtr>> strict_fallback(std::shared_ptr<Fallback> state, FallbackLimits limits) {
  kLog.warn("shadow-tls V3 strict enabled: traffic hijacked or TLS1.3 is not supported, perform fake request");
  std::function<asio::awaitable<IoResult<void>>()> exchange =
      [state, max = limits.max_bytes]() -> asio::awaitable<IoResult<void>> {
    const std::string request = build_fake_request();
    auto wrote = co_await state->tls->write(bytes_of(request));
    if (wrote) wrote = co_await state->tls->flush();
    if (!wrote) co_return wrote;
    Bytes buf(4096);
    std::size_t total = 0;
    while (total <= max) {
      auto got = co_await state->tls->read_some(buf);
      if (!got) co_return std::unexpected(std::move(got.error()));
      if (*got == 0) break;
      total += *got;
    }
    co_return IoResult<void>{};
  };
  auto bounded = stream::with_timeout<IoResult<void>>(std::move(exchange), limits.time);
  auto done = co_await std::move(bounded);
  if (done && !*done) co_return std::unexpected(std::move(done->error()));
  co_return std::unexpected(fallback_failed());
}

class ShadowTlsTransport final : public StreamTransport {
 public:
  ShadowTlsTransport(ShadowTlsOptions options, FallbackLimits limits) : options_(std::move(options)), limits_(limits) {}

  asio::awaitable<IoResult<ProxyStreamPtr>> proxy_stream(ProxyStreamPtr inner) const override {
    auto connect = shadow_tls_connect(std::move(inner), options_, limits_);
    co_return co_await std::move(connect);
  }

 private:
  ShadowTlsOptions options_;
  FallbackLimits limits_;
};

}  // namespace

std::string build_fake_request() {
  std::array<std::uint8_t, 64> drawn{};
  if (RAND_bytes(drawn.data(), static_cast<int>(drawn.size())) != 1) drawn.fill(0);
  const std::size_t length = 16 + drawn[0] % 48;
  std::string request =
      "GET / HTTP/1.1\nUser-Agent: Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like "
      "Gecko) Chrome/109.0.0.0 Safari/537.36\nAccept: gzip, deflate, br\nConnection: Close\nCookie: sessionid=";
  for (std::size_t i = 0; i < length; ++i) request += kCookieAlphabet[drawn[1 + i % 63] % kCookieAlphabet.size()];
  request += '\n';
  return request;
}

asio::awaitable<IoResult<ProxyStreamPtr>> shadow_tls_connect(ProxyStreamPtr stream, ShadowTlsOptions options,
                                                             FallbackLimits limits) {
  if (tls::classify_server_name(options.host) == tls::ServerNameKind::Unsupported) {
    co_return std::unexpected(IoError::other("invalid dns name"));
  }
  const auto password = bytes_of(options.password);
  const Hmac base = hmac_new(password, {}, {});
  auto owned_reader = std::make_unique<ShadowTlsHandshakeReader>(*stream, options.password);
  ShadowTlsHandshakeReader& reader = *owned_reader;

  tls13::ClientConfig config;
  config.server_name = options.host;
  config.alpn = {"h2", "http/1.1"};
  config.grease_seed = fresh_grease_seed();
  config.verifier = tls13::make_certificate_verifier(
      tls::make_default_tls_verifier(std::nullopt, false, options.roots));
  config.session_id = [base](std::span<const std::uint8_t, 32>, std::span<const std::uint8_t> hello,
                             std::span<const std::uint8_t, 32>) -> tls13::TlsResult<std::array<std::uint8_t, 32>> {
    return session_id_for(hello, base);
  };
  auto connect = tls13_connect(std::move(config), std::move(owned_reader));
  auto tls = co_await std::move(connect);
  if (!tls) co_return std::unexpected(std::move(tls.error()));
  reader.set_passthrough();

  // Strict mode wants the server's own tag on the handshake's last record
  // (no one else can make it) and TLS 1.3.
  const bool genuine = options.strict ? reader.authenticated() && reader.tls13_selected()
                                      : reader.server_random().has_value();
  if (!genuine) {
    if (!options.strict) {
      co_return std::unexpected(IoError::other("server random and hmac not extracted from handshake, fail to connect"));
    }
    auto state = std::make_shared<Fallback>();
    state->raw = std::move(stream);
    state->tls = std::move(*tls);
    auto fallback = strict_fallback(std::move(state), limits);
    co_return co_await std::move(fallback);
  }
  const ServerRandom random = *reader.server_random();
  Hmac handshake = *reader.handshake_hmac();
  Hmac client = hmac_new(password, random, bytes_of("C"));
  Hmac server = hmac_new(password, random, bytes_of("S"));
  // The TLS connection goes with the reader; its records were read whole,
  // so nothing of the data phase is left in either.
  tls->reset();
  ProxyStreamPtr data = std::make_unique<ShadowTlsDataStream>(std::move(stream), std::move(handshake),
                                                              std::move(client), std::move(server));
  co_return data;
}

StreamTransportPtr make_shadow_tls_transport(ShadowTlsOptions options, FallbackLimits limits) {
  return std::make_shared<ShadowTlsTransport>(std::move(options), limits);
}

}  // namespace vexo::engine::proxy::transport::sip003::shadow_tls
