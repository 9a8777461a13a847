#pragma once
// The Hysteria2 outbound: every TCP connection and UDP flow of the
// outbound rides one authenticated QUIC connection to the server (TCP as
// bidirectional streams, UDP as datagrams), dialled on demand and kept in
// the handler's connection slot (hysteria2_connection.hpp).
//
// The password and the obfs password never appear in logs, debug text or
// the control API's fields.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "engine/proxy/hysteria2/hysteria2_connection.hpp"
#include "engine/proxy/hysteria2/hysteria2_protocol.hpp"
#include "engine/proxy/hysteria2/obfs/port_set.hpp"
#include "engine/quic/quic_connection.hpp"
#include "engine/session/engine_error.hpp"
#include "engine/stream/outbound_handler.hpp"
#include "engine/tls/ech.hpp"

namespace vexo::engine::proxy::hysteria2 {

struct SalamanderObfs {
  std::string password;
};
struct GeckoObfs {
  std::string password;
  std::uint64_t min_packet = 0;
  std::uint64_t max_packet = 0;
};
using Hysteria2Obfuscation = std::variant<std::monostate, SalamanderObfs, GeckoObfs>;

enum class QuicHello : std::uint8_t { Standard, Browser };

struct Hysteria2Options {
  std::string name;
  session::SocksAddr server;
  std::string server_text;  // "server" as written
  std::string server_name;  // TLS: "sni", else server_text
  std::string password;
  std::vector<std::string> alpn;  // "h3" when none is configured
  bool alpn_configured = false;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> bandwidth;  // (up, down) Mbit/s
  Hysteria2Obfuscation obfs;
  std::optional<obfs::PortSet> ports;
  std::optional<std::chrono::milliseconds> hop_interval;
  std::optional<std::chrono::milliseconds> hop_interval_max;
  bool skip_cert_verify = false;
  std::optional<std::string> fingerprint;  // the server certificate's SHA-256
  std::optional<std::uint32_t> udp_mtu;
  bool disable_mtu_discovery = false;
  std::optional<tls::EchSetting> ech;          // for the standard hello
  std::optional<tls::EchSetting> browser_ech;  // for the browser hello
  QuicHello hello = QuicHello::Standard;
};

// The transport settings every Hysteria2 connection uses.
quic::QuicSettings hysteria2_quic_settings(const Hysteria2Options& options);
// The QUIC client configuration of an outbound: its settings, server name,
// ALPN and TLS side. Warns that a configured "ca" is not used; refuses an
// ECH list the hello in use cannot offer from.
std::expected<quic::QuicClientConfig, EngineError> hysteria2_quic_config(const Hysteria2Options& options,
                                                                         bool ca_configured);
// The TLS side: the standard hello on GnuTLS with the default verifier
// (certificate pin, skip switch), or the browser hello; with ECH asked for,
// the hello in use carries it (make_quic_client_tls).
std::expected<quic::QuicTlsFactory, EngineError> hysteria2_tls_factory(const Hysteria2Options& options);
// The real dial: socket stack, QUIC handshake, HTTP/3 authentication.
Hysteria2Dial hysteria2_quic_dial(const Hysteria2Options& options, const quic::QuicClientConfig& config);

class HystClient final : public stream::OutboundHandler,
                         public stream::PlainProxy,
                         public std::enable_shared_from_this<HystClient> {
 public:
  HystClient(Hysteria2Options options, quic::QuicClientConfig quic_config, Hysteria2Dial dial);

  std::string debug_text() const override { return "HystClient"; }
  std::string_view handler_name() const override { return options_.name; }
  std::optional<std::string> server_host() const override;
  stream::OutboundType outbound_type() const override { return stream::OutboundType::Hysteria2; }
  boost::asio::awaitable<bool> support_udp() const override;
  boost::asio::awaitable<IoResult<stream::ProxyStreamPtr>> connect_stream(
      const session::Session& session, const stream::ResolverPtr& resolver) const override;
  boost::asio::awaitable<IoResult<stream::ProxyDatagramPtr>> connect_datagram(
      const session::Session& session, const stream::ResolverPtr& resolver) const override;
  boost::asio::awaitable<stream::ConnectorSupport> support_connector() const override;
  boost::asio::awaitable<void> notify_idle() const override;
  const stream::PlainProxy* as_plain_proxy() const override { return this; }
  // server, port, sni, skip-cert-verify (when set), obfs (when set), alpn
  // (when configured).
  boost::asio::awaitable<nlohmann::ordered_json> proxy_json() const override;

  const Hysteria2Options& options() const { return options_; }
  const quic::QuicClientConfig& quic_config() const { return quic_config_; }
  ConnectionSlot& slot() const { return *slot_; }

 private:
  Hysteria2Options options_;
  quic::QuicClientConfig quic_config_;
  std::shared_ptr<ConnectionSlot> slot_;
  mutable std::atomic<std::uint32_t> next_session_id_{0};
};

// The handler for a "hysteria2" record; `dial` opens and authenticates a
// connection (tests give their own; null: the real QUIC dial).
std::expected<std::shared_ptr<HystClient>, EngineError> convert_hysteria2_outbound(OutboundHysteria2 record,
                                                                                   Hysteria2Dial dial = nullptr);

}  // namespace vexo::engine::proxy::hysteria2
