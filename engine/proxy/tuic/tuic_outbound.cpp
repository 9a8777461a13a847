#include "engine/proxy/tuic/tuic_outbound.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/log/log.hpp"
#include "engine/proxy/transport/fingerprint.hpp"
#include "engine/quic/browser/browser_quic_session.hpp"
#include "engine/quic/browser/tparams/quic_varint.hpp"

namespace vexo::engine::proxy::tuic {

namespace asio = boost::asio;

namespace {

constexpr log::Logger kLog("vexo_wg_core::tuic");

std::mutex interface_source_mutex;
std::function<stream::InterfacePtr()> interface_source;

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

quic::CongestionControl read_congestion(const std::optional<std::string>& text) {
  if (!text) return quic::CongestionControl::Bbr;
  if (equals_ignoring_case(*text, "cubic")) return quic::CongestionControl::Cubic;
  if (equals_ignoring_case(*text, "new_reno") || equals_ignoring_case(*text, "newreno")) {
    return quic::CongestionControl::Reno;
  }
  if (equals_ignoring_case(*text, "bbr")) return quic::CongestionControl::Bbr;
  kLog.warn("Unknown congestion controller {}. Use default controller", *text);
  return quic::CongestionControl::Bbr;
}

// A periodic timer cannot run with a zero period: such an interval falls
// back to the default.
std::chrono::milliseconds interval_of(const std::optional<std::uint64_t>& value, std::uint64_t fallback,
                                      std::string_view key, std::string_view name) {
  if (!value) return std::chrono::milliseconds(fallback);
  if (*value == 0) {
    kLog.warn("tuic outbound `{}`: {} 0 cannot drive a periodic timer; using the default {} ms", name, key, fallback);
    return std::chrono::milliseconds(fallback);
  }
  return std::chrono::milliseconds(std::min<std::uint64_t>(*value, kMaxVarint));
}

}  // namespace

void set_default_interface_source(std::function<stream::InterfacePtr()> source) {
  std::lock_guard lock(interface_source_mutex);
  interface_source = std::move(source);
}

quic::QuicSettings tuic_quic_settings(const TuicOptions& options) {
  quic::QuicSettings settings;
  settings.max_idle_timeout = options.idle_timeout;
  settings.max_streams_bidi = options.max_open_streams;
  settings.max_streams_uni = options.max_open_streams;
  settings.stream_window = options.receive_window;
  settings.congestion = options.congestion;
  // ngtcp2 has no sending window of its own: the peer's flow control bounds
  // what is in flight, so the send window is kept in the options only.
  return settings;
}

std::expected<quic::QuicClientConfig, EngineError> tuic_quic_config(const TuicOptions& options) {
  quic::QuicClientConfig config;
  config.transport = tuic_quic_settings(options);
  config.server_name = options.server_name();
  config.alpn = options.alpn;
  config.send_server_name = !options.disable_sni;
  // Either hello carries the ECH setting: the browser one too, since
  // leaving it out would send the real name in the clear. A list neither
  // can offer from fails the endpoint build.
  if (const auto* list = options.ech ? std::get_if<tls::EchConfigList>(&*options.ech) : nullptr) {
    if (auto chosen = tls::choose_ech_config(list->bytes); !chosen) {
      return std::unexpected(EngineError::InvalidConfig(std::move(chosen.error())));
    }
  }
  if (options.hello == QuicHello::Browser) {
    // The browser hello advertises its own datagram frame size.
    config.transport.max_datagram_frame_size = quic::browser::tparams::kBrowserMaxDatagramFrameSize;
    config.tls = quic::browser::make_quic_client_tls(true, std::nullopt, options.skip_cert_verify, options.ech);
    return config;
  }
  config.tls = quic::browser::make_quic_client_tls(false, std::nullopt, options.skip_cert_verify, options.ech);
  return config;
}

Tuic::Tuic(TuicOptions options, TuicSeams seams) : options_(std::move(options)) {
  if (!seams.default_interface) {
    seams.default_interface = [] {
      std::lock_guard lock(interface_source_mutex);
      return interface_source ? interface_source() : stream::InterfacePtr();
    };
  }
  if (!seams.dial) seams.dial = make_tuic_dialer(options_, std::move(seams.default_interface));
  ConnectionSettings settings{options_.udp_relay_mode, options_.uuid,
                              options_.password,       options_.heartbeat_interval,
                              options_.gc_interval,    options_.gc_lifetime,
                              options_.name,           fmt::format("{}:{}", options_.server, options_.port)};
  slot_ = std::make_shared<ConnectionSlot>(options_.name, options_.request_timeout, std::move(settings),
                                           std::move(seams.dial));
}

std::string Tuic::debug_text() const { return fmt::format("Tuic {{ name: {:?} }}", options_.name); }

asio::awaitable<nlohmann::ordered_json> Tuic::proxy_json() const {
  nlohmann::ordered_json fields = nlohmann::ordered_json::object();
  fields["server"] = options_.server;
  fields["port"] = options_.port;
  fields["uuid"] = true;
  if (!options_.password.empty()) fields["password"] = true;
  fields["udp-relay-mode"] = std::string(udp_relay_mode_text(options_.udp_relay_mode));
  if (options_.skip_cert_verify) fields["skip-cert-verify"] = true;
  if (options_.sni) fields["sni"] = *options_.sni;
  if (options_.disable_sni) fields["disable-sni"] = true;
  co_return fields;
}

asio::awaitable<IoResult<TuicConnectionPtr>> Tuic::connection_for(const session::Session& session,
                                                                  const stream::ResolverPtr& resolver) const {
  auto connection = co_await slot_->get_connection(session, resolver);
  if (!connection) kLog.error("{}", connection.error().message());
  co_return connection;
}

std::uint16_t Tuic::next_association_id(const TuicConnection& connection) const {
  // At most 65,536 tries: with every id registered the last one is reused
  // (its entry is then replaced).
  std::uint16_t id = next_association_.fetch_add(1);
  for (std::uint32_t tries = 1; tries < 65536 && connection.has_session(id); ++tries) {
    id = next_association_.fetch_add(1);
  }
  return id;
}

std::expected<std::shared_ptr<Tuic>, EngineError> convert_tuic_outbound(OutboundTuic record, TuicSeams seams) {
  TuicOptions options;
  const std::string& name = record.common.name;
  if (record.ech_opts) {
    auto setting = tls::resolve_ech_option(tls::EchOptions{record.ech_opts->enable, record.ech_opts->config}, name);
    if (!setting) return std::unexpected(EngineError::InvalidConfig("ech config: " + setting.error()));
    if (!std::holds_alternative<tls::EchNone>(*setting)) options.ech = std::move(*setting);
  }
  const std::string context = fmt::format("tuic outbound `{}`", name);
  if (record.client_fingerprint) {
    if (auto fingerprint = transport::utls_fingerprint_name(*record.client_fingerprint)) {
      transport::log_quic_fingerprint_choice(*fingerprint, *record.client_fingerprint, context);
      options.hello = QuicHello::Browser;
    } else {
      kLog.warn("unknown client-fingerprint `{}` for tuic outbound `{}`, using the standard TLS hello",
                *record.client_fingerprint, name);
    }
  }
  options.name = name;
  options.server = record.common.server;
  options.port = record.common.port;
  options.sni = record.sni;
  if (options.hello == QuicHello::Browser &&
      transport::drop_quic_fingerprint_for_ip(context, *record.client_fingerprint, options.server_name())) {
    options.hello = QuicHello::Standard;
  }
  options.uuid = record.uuid;
  options.password = std::move(record.password);
  options.alpn = record.alpn ? std::move(*record.alpn) : std::vector<std::string>{"h3"};
  options.common = record.common;
  options.ip = std::move(record.ip);
  options.heartbeat_interval = interval_of(record.heartbeat_interval, 3000, "heartbeat-interval", name);
  // An idle timeout is a QUIC varint of milliseconds.
  options.request_timeout = std::chrono::milliseconds(
      std::min<std::uint64_t>(record.request_timeout.value_or(4000), kMaxVarint / 1000));
  options.idle_timeout = options.request_timeout;
  options.gc_interval = interval_of(record.gc_interval, 3000, "gc-interval", name);
  options.gc_lifetime = std::chrono::milliseconds(
      std::min<std::uint64_t>(record.gc_lifetime.value_or(15000), kMaxVarint));
  options.max_open_streams = std::min(record.max_open_stream.value_or(32), kMaxVarint);
  options.send_window = record.send_window.value_or(16 * 1024 * 1024);
  options.receive_window = std::min<std::uint64_t>(record.receive_window.value_or(8 * 1024 * 1024), kMaxVarint);
  options.max_udp_relay_packet_size = record.max_udp_relay_packet_size.value_or(1500);
  options.udp_relay_mode = !record.udp_relay_mode || equals_ignoring_case(*record.udp_relay_mode, "native")
                               ? UdpRelayMode::Native
                               : UdpRelayMode::Quic;
  options.congestion = read_congestion(record.congestion_controller);
  options.disable_sni = record.disable_sni.value_or(false);
  options.zero_rtt = record.zero_rtt();
  options.skip_cert_verify = record.skip_cert_verify.value_or(false);
  return std::make_shared<Tuic>(std::move(options), std::move(seams));
}

}  // namespace vexo::engine::proxy::tuic
