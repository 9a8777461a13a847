#include "engine/proxy/anytls/anytls_outbound.hpp"

#include <boost/asio/this_coro.hpp>

#include <nlohmann/json.hpp>

#include <cctype>

#include "base/log/log.hpp"
#include "engine/proxy/anytls/anytls_relay.hpp"
#include "engine/proxy/anytls/anytls_uot.hpp"

namespace vexo::engine::proxy::anytls {

namespace asio = boost::asio;
using session::Session;

namespace {

constexpr log::Logger kLog("vexo_wg_core::anytls");

constexpr std::size_t kPinHexDigits = 64;

// The lower-case hex SHA-256 a "fingerprint" text names: 64 hex digits, or
// 32 pairs joined by colons as `openssl x509 -fingerprint` prints them.
std::optional<std::string> certificate_pin(std::string_view text) {
  const bool colons = text.size() == kPinHexDigits + kPinHexDigits / 2 - 1;
  if (!colons && text.size() != kPinHexDigits) return std::nullopt;
  std::string pin;
  pin.reserve(kPinHexDigits);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (colons && i % 3 == 2) {
      if (c != ':') return std::nullopt;
      continue;
    }
    if (!std::isxdigit(c)) return std::nullopt;
    pin.push_back(static_cast<char>(std::tolower(c)));
  }
  return pin;
}

// Writes and flushes `bytes`: what goes before the server is waited for.
asio::awaitable<IoResult<void>> send_now(stream::ProxyStream& server, const std::vector<std::uint8_t>& bytes) {
  const std::span<const std::uint8_t> view(bytes);
  if (auto written = co_await server.write(view); !written) co_return std::unexpected(std::move(written.error()));
  co_return co_await server.flush();
}

}  // namespace

void AnytlsOptions::add_api_fields(nlohmann::ordered_json& fields) const {
  if (!password.empty()) fields["password"] = true;
}

AnyTls::AnyTls(AnytlsOptions options)
    : ServerHandlerWith(stream::OutboundType::AnyTLS, std::move(options)),
      digest_(password_digest(this->options().password)) {}

AnyTls::StreamTask AnyTls::start_stream(stream::ProxyStreamPtr server, const Session& session) const {
  const std::vector<std::uint8_t> opening = client_opening(digest_, session.destination);
  if (auto sent = co_await send_now(*server, opening); !sent) co_return std::unexpected(std::move(sent.error()));
  const auto executor = co_await asio::this_coro::executor;
  RelaySetup setup;
  setup.label = options().name;
  co_return start_relay(executor, std::move(server), ReadBuffer{}, std::move(setup));
}

AnyTls::DatagramTask AnyTls::start_datagram(stream::ProxyStreamPtr server, const Session& session,
                                            const stream::ResolverPtr&) const {
  Session marked = session;
  marked.destination = uot_marker();
  auto relayed = co_await start_stream(std::move(server), marked);
  if (!relayed) co_return std::unexpected(std::move(relayed.error()));
  const std::vector<std::uint8_t> request = encode_uot_request(session.destination);
  if (auto sent = co_await send_now(**relayed, request); !sent) co_return std::unexpected(std::move(sent.error()));
  co_return std::make_unique<UotDatagram>(std::move(*relayed), session.destination, UotDatagram::Side::Client);
}

std::expected<transport::TlsClientOptions, EngineError> anytls_tls_options(const OutboundAnytls& record) {
  transport::TlsClientOptions tls;
  tls.server_name = record.sni.value_or(record.common.server);
  tls.alpn = record.alpn.value_or(std::vector<std::string>{"h2", "http/1.1"});
  tls.skip_cert_verify = record.skip_cert_verify.value_or(false);
  if (record.fingerprint) {
    tls.certificate_pin = certificate_pin(*record.fingerprint);
    if (!tls.certificate_pin) {
      return std::unexpected(EngineError::InvalidConfig(
          "invalid fingerprint: expected the SHA-256 of the server certificate as 64 hex digits"));
    }
  }
  return tls;
}

std::expected<std::shared_ptr<AnyTls>, EngineError> convert_anytls_outbound(OutboundAnytls record) {
  const std::string& name = record.common.name;
  auto tls = anytls_tls_options(record);
  if (!tls) return std::unexpected(std::move(tls.error()));
  if (record.skip_cert_verify.value_or(false)) kLog.warn("skipping TLS cert verification for " + record.common.server);
  if (record.idle_session_check_interval || record.idle_session_timeout || record.min_idle_session) {
    kLog.warn("anytls idle-session fields are parsed but not applied yet for " + name);
  }
  // Every AnyTLS outbound offers the browser's own ALPN list in a
  // fingerprinted hello.
  *tls = utils::client_fingerprint_tls(std::move(*tls), record.client_fingerprint, std::nullopt, name, kLog);

  AnytlsOptions options;
  options.set_common(std::move(record.common), record.udp.value_or(false));
  options.password = std::move(record.password);
  options.tls = transport::make_tls_transport(std::move(*tls));
  return std::make_shared<AnyTls>(std::move(options));
}

}  // namespace vexo::engine::proxy::anytls
