#pragma once
// The TUIC (version 5) outbound: every TCP connection and UDP flow of the
// outbound rides one authenticated QUIC connection to the server (TCP as
// bidirectional streams, UDP as datagrams or unidirectional streams),
// dialled on demand and kept in the handler's connection slot
// (tuic_connection.hpp).
//
// Construction: convert_tuic_outbound(record) gives the real handler;
// convert_tuic_outbound(record, seams) lets a test (or a test server)
// replace the dial that yields a QUIC connection and the source of the
// engine's default outbound interface.
//
// The UUID, the password and the authentication token never appear in
// logs, debug text or the control API's fields.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "engine/proxy/tuic/tuic_connection.hpp"
#include "engine/proxy/tuic/tuic_protocol.hpp"
#include "engine/quic/quic_connection.hpp"
#include "engine/session/engine_error.hpp"
#include "engine/stream/outbound_handler.hpp"
#include "engine/tls/ech.hpp"

namespace vexo::engine::proxy::tuic {

enum class QuicHello : std::uint8_t { Standard, Browser };

// The largest QUIC variable-length integer.
inline constexpr std::uint64_t kMaxVarint = (std::uint64_t{1} << 62) - 1;

struct TuicOptions {
  std::string name;
  std::string server;  // "server" as written
  std::uint16_t port = 0;
  encoding::Uuid uuid;
  std::string password;
  std::vector<std::string> alpn;  // "h3" when the key is absent; empty stays empty
  schema::OutboundCommonOpts common;
  std::optional<std::string> ip;
  std::optional<std::string> sni;
  std::optional<tls::EchSetting> ech;
  std::chrono::milliseconds heartbeat_interval{3000};
  std::chrono::milliseconds request_timeout{4000};
  std::chrono::milliseconds idle_timeout{4000};  // the request timeout
  std::chrono::milliseconds gc_interval{3000};
  std::chrono::milliseconds gc_lifetime{15000};
  std::uint64_t max_open_streams = 32;  // at most kMaxVarint
  std::uint64_t send_window = 16 * 1024 * 1024;
  std::uint64_t receive_window = 8 * 1024 * 1024;  // at most kMaxVarint
  std::uint64_t max_udp_relay_packet_size = 1500;  // kept; fragments follow the datagram size
  UdpRelayMode udp_relay_mode = UdpRelayMode::Native;
  bool disable_sni = false;
  bool zero_rtt = false;  // "reduce-rtt" or "fast-open"
  bool skip_cert_verify = false;
  quic::CongestionControl congestion = quic::CongestionControl::Bbr;
  QuicHello hello = QuicHello::Standard;

  // The TLS server name of every dial: "sni", else "server".
  const std::string& server_name() const { return sni ? *sni : server; }
};

// The transport settings of every TUIC connection.
quic::QuicSettings tuic_quic_settings(const TuicOptions& options);
// The QUIC client configuration: settings, server name, ALPN and the TLS
// side of the options' hello, which carries the ECH setting.
std::expected<quic::QuicClientConfig, EngineError> tuic_quic_config(const TuicOptions& options);

// The real dial: the outbound's endpoint (TLS and transport settings, its
// socket), re-binding, the QUIC handshake.
TuicDial make_tuic_dialer(const TuicOptions& options, std::function<stream::InterfacePtr()> default_interface);

// What a handler takes from outside: each may be left empty for the real one.
struct TuicSeams {
  // Opens a QUIC connection (the real one: the endpoint's socket, the
  // handshake; tuic_dial.cpp).
  TuicDial dial;
  // The engine's default outbound interface at the moment of a re-binding.
  std::function<stream::InterfacePtr()> default_interface;
};

// The source of the default outbound interface that handlers made without
// one read (the engine start-up sets it; none before).
void set_default_interface_source(std::function<stream::InterfacePtr()> source);

class Tuic final : public stream::OutboundHandler,
                   public stream::PlainProxy,
                   public std::enable_shared_from_this<Tuic> {
 public:
  Tuic(TuicOptions options, TuicSeams seams);

  std::string debug_text() const override;
  std::string_view handler_name() const override { return options_.name; }
  std::optional<std::string> server_host() const override { return options_.server; }
  stream::OutboundType outbound_type() const override { return stream::OutboundType::Tuic; }
  boost::asio::awaitable<bool> support_udp() const override { co_return true; }
  boost::asio::awaitable<IoResult<stream::ProxyStreamPtr>> connect_stream(
      const session::Session& session, const stream::ResolverPtr& resolver) const override;
  boost::asio::awaitable<IoResult<stream::ProxyDatagramPtr>> connect_datagram(
      const session::Session& session, const stream::ResolverPtr& resolver) const override;
  boost::asio::awaitable<stream::ConnectorSupport> support_connector() const override {
    co_return stream::ConnectorSupport::None;
  }
  const stream::PlainProxy* as_plain_proxy() const override { return this; }
  // server, port, uuid (true), password (true, when set), udp-relay-mode,
  // skip-cert-verify, sni, disable-sni (when set).
  boost::asio::awaitable<nlohmann::ordered_json> proxy_json() const override;

  const TuicOptions& options() const { return options_; }
  ConnectionSlot& slot() const { return *slot_; }
  // The next association id: ids still registered on the connection are
  // skipped, so a long-lived session's id is never taken twice.
  std::uint16_t next_association_id(const TuicConnection& connection) const;

 private:
  // The connection for a stream or session; a failure is logged (error
  // level, its text alone) and returned with that text.
  boost::asio::awaitable<IoResult<TuicConnectionPtr>> connection_for(const session::Session& session,
                                                                     const stream::ResolverPtr& resolver) const;

  TuicOptions options_;
  std::shared_ptr<ConnectionSlot> slot_;
  mutable std::atomic<std::uint16_t> next_association_{0};
};

// The handler for a "tuic" record.
std::expected<std::shared_ptr<Tuic>, EngineError> convert_tuic_outbound(OutboundTuic record, TuicSeams seams = {});

}  // namespace vexo::engine::proxy::tuic
