#include "engine/proxy/hysteria2/hysteria2_outbound.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/encoding/text.hpp"
#include "base/log/log.hpp"
#include "engine/proxy/hysteria2/obfs/options.hpp"
#include "engine/proxy/transport/fingerprint.hpp"
#include "engine/quic/browser/tparams/quic_varint.hpp"

namespace vexo::engine::proxy::hysteria2 {

namespace asio = boost::asio;

namespace {

constexpr log::Logger kLog("vexo_wg_core::hysteria2");

EngineError config_error(std::string text) { return EngineError::InvalidConfig(std::move(text)); }

std::expected<Hysteria2Obfuscation, EngineError> read_obfuscation(const OutboundHysteria2& record) {
  if (!record.obfs) return Hysteria2Obfuscation{};
  if (!record.obfs_password)
    return std::unexpected(config_error("hysteria2 found obfs enable, but obfs password is none"));
  if (*record.obfs == Hysteria2Obfs::Salamander) return SalamanderObfs{*record.obfs_password};
  GeckoObfs gecko{*record.obfs_password, record.obfs_min_packet_size.value_or(obfs::kGeckoDefaultMinPacket),
                  record.obfs_max_packet_size.value_or(obfs::kGeckoDefaultMaxPacket)};
  if (auto checked = obfs::check_gecko_sizes(gecko.min_packet, gecko.max_packet); !checked) {
    return std::unexpected(config_error(checked.error()));
  }
  return gecko;
}

std::expected<std::optional<std::chrono::milliseconds>, EngineError> read_interval(
    const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto interval = obfs::parse_hop_interval(*text);
  if (!interval) return std::unexpected(config_error(interval.error()));
  return *interval;
}

std::expected<std::optional<tls::EchSetting>, EngineError> resolve_ech(const OutboundHysteria2& record) {
  if (!record.ech_opts) return std::nullopt;
  auto setting = tls::resolve_ech_option(tls::EchOptions{record.ech_opts->enable, record.ech_opts->config},
                                         record.name);
  if (!setting) return std::unexpected(config_error("ech config: " + setting.error()));
  return *setting;
}

// A list the hello cannot offer from fails the conversion, as the TLS
// layer's refusal of it, rather than each dial.
std::optional<std::string> ech_refusal(const std::optional<tls::EchSetting>& ech, std::string_view layer) {
  const auto* list = ech ? std::get_if<tls::EchConfigList>(&*ech) : nullptr;
  if (!list) return std::nullopt;
  auto chosen = tls::choose_ech_config(list->bytes);
  if (chosen) return std::nullopt;
  return fmt::format("the hysteria2 ECH configuration was rejected by the {}: {}", layer, chosen.error());
}

}  // namespace

quic::QuicSettings hysteria2_quic_settings(const Hysteria2Options& options) {
  quic::QuicSettings settings;
  settings.max_idle_timeout = std::chrono::seconds(30);
  settings.keep_alive = std::chrono::seconds(10);
  settings.initial_rtt = std::chrono::milliseconds(100);
  settings.initial_mtu = 1250;
  settings.max_streams_uni = 103;
  settings.stream_window = 6 * 1024 * 1024;
  settings.connection_window = 15 * 1024 * 1024;
  settings.mtu_discovery = !options.disable_mtu_discovery;
  // Counting losses costs throughput; only the debug statistics line shows them.
  settings.count_lost_packets = kLog.enabled(log::Level::Debug);
  return settings;
}

HystClient::HystClient(Hysteria2Options options, quic::QuicClientConfig quic_config, Hysteria2Dial dial)
    : options_(std::move(options)),
      quic_config_(std::move(quic_config)),
      slot_(std::make_shared<ConnectionSlot>(options_.name, session::socks_addr_display(options_.server),
                                             options_.udp_mtu, std::move(dial))) {}

std::optional<std::string> HystClient::server_host() const {
  if (options_.server.is_ip()) return std::nullopt;
  return options_.server_text;
}

asio::awaitable<bool> HystClient::support_udp() const { co_return slot_->udp(); }

asio::awaitable<stream::ConnectorSupport> HystClient::support_connector() const {
  co_return stream::ConnectorSupport::None;
}

asio::awaitable<void> HystClient::notify_idle() const { co_await slot_->close_idle(); }

asio::awaitable<nlohmann::ordered_json> HystClient::proxy_json() const {
  nlohmann::ordered_json fields = nlohmann::ordered_json::object();
  fields["server"] = options_.server_text;
  fields["port"] = options_.server.port();
  fields["sni"] = options_.server_name;
  if (options_.skip_cert_verify) fields["skip-cert-verify"] = true;
  if (std::holds_alternative<SalamanderObfs>(options_.obfs)) fields["obfs"] = "salamander";
  if (std::holds_alternative<GeckoObfs>(options_.obfs)) fields["obfs"] = "gecko";
  if (options_.alpn_configured) fields["alpn"] = options_.alpn;
  co_return fields;
}

std::expected<std::shared_ptr<HystClient>, EngineError> convert_hysteria2_outbound(OutboundHysteria2 record,
                                                                                   Hysteria2Dial dial) {
  Hysteria2Options options;
  auto server = session::socks_addr_from_host_port(record.server, record.port);
  if (!server) return std::unexpected(EngineError::Io(server.error().message()));
  options.server = std::move(*server);
  options.server_text = record.server;
  const std::string context = fmt::format("hysteria2 outbound `{}`", record.name);

  if (record.client_fingerprint) {
    if (auto fingerprint = transport::utls_fingerprint_name(*record.client_fingerprint)) {
      transport::log_quic_fingerprint_choice(*fingerprint, *record.client_fingerprint, context);
      options.hello = QuicHello::Browser;
    } else {
      kLog.warn("unknown client-fingerprint `{}` for hysteria2 outbound `{}`; using the standard TLS hello",
                *record.client_fingerprint, record.name);
    }
  }

  auto obfuscation = read_obfuscation(record);
  if (!obfuscation) return std::unexpected(std::move(obfuscation.error()));
  options.obfs = std::move(*obfuscation);

  if (record.ports) {
    auto ports = obfs::parse_hysteria2_ports(*record.ports, record.port);
    if (!ports) {
      return std::unexpected(
          config_error(fmt::format("hysteria2 parse ports error: {}, ports: {}", ports.error(), *record.ports)));
    }
    options.ports = std::move(*ports);
  }

  auto interval = read_interval(record.hop_interval);
  if (!interval) return std::unexpected(std::move(interval.error()));
  // A zero interval would move the socket on every packet, without end.
  if (*interval && **interval == std::chrono::milliseconds::zero()) {
    return std::unexpected(
        config_error(fmt::format("hysteria2 bad hop-interval: {} (it must be above zero)", *record.hop_interval)));
  }
  auto interval_max = read_interval(record.hop_interval_max);
  if (!interval_max) return std::unexpected(std::move(interval_max.error()));
  if (*interval && *interval_max && **interval_max < **interval) {
    return std::unexpected(config_error(fmt::format("hysteria2 hop-interval-max {} is below hop-interval {}",
                                                    *record.hop_interval_max, *record.hop_interval)));
  }
  options.hop_interval = *interval;
  options.hop_interval_max = *interval_max;

  auto ech = resolve_ech(record);
  if (!ech) return std::unexpected(std::move(ech.error()));
  auto browser_ech = resolve_ech(record);
  if (!browser_ech) return std::unexpected(std::move(browser_ech.error()));
  options.ech = std::move(*ech);
  options.browser_ech = std::move(*browser_ech);

  const std::string sni = record.sni ? std::string(encoding::trim_white_space(*record.sni)) : std::string();
  options.server_name = sni.empty() ? record.server : sni;
  if (options.hello == QuicHello::Browser &&
      transport::drop_quic_fingerprint_for_ip(context, *record.client_fingerprint, options.server_name)) {
    options.hello = QuicHello::Standard;
  }

  if (record.up && record.down) options.bandwidth = std::make_pair(*record.up, *record.down);

  options.name = record.name;
  options.password = std::move(record.password);
  options.alpn_configured = record.alpn && !record.alpn->empty();
  options.alpn = options.alpn_configured ? std::move(*record.alpn) : std::vector<std::string>{"h3"};
  options.skip_cert_verify = record.skip_cert_verify;
  options.fingerprint = std::move(record.fingerprint);
  options.udp_mtu = record.udp_mtu;
  options.disable_mtu_discovery = record.disable_mtu_discovery.value_or(false);

  auto quic_config = hysteria2_quic_config(options, record.ca.has_value());
  if (!quic_config) return std::unexpected(std::move(quic_config.error()));
  if (!dial) dial = hysteria2_quic_dial(options, *quic_config);
  return std::make_shared<HystClient>(std::move(options), std::move(*quic_config), std::move(dial));
}

std::expected<quic::QuicClientConfig, EngineError> hysteria2_quic_config(const Hysteria2Options& options,
                                                                         bool ca_configured) {
  quic::QuicClientConfig config;
  config.transport = hysteria2_quic_settings(options);
  // The browser hello advertises its own datagram frame size; ngtcp2 must
  // take what the hello offers.
  if (options.hello == QuicHello::Browser)
    config.transport.max_datagram_frame_size = quic::browser::tparams::kBrowserMaxDatagramFrameSize;
  if (options.disable_mtu_discovery) kLog.debug("disable mtu discovery");
  config.server_name = options.server_name;
  config.alpn = options.alpn;
  if (ca_configured) kLog.warn("hysteria2 does not support ca yet");
  const bool browser = options.hello == QuicHello::Browser;
  if (auto refused = ech_refusal(browser ? options.browser_ech : options.ech,
                                 browser ? "browser-hello TLS layer" : "TLS layer")) {
    return std::unexpected(config_error(*refused));
  }
  auto factory = hysteria2_tls_factory(options);
  if (!factory) return std::unexpected(std::move(factory.error()));
  config.tls = std::move(*factory);
  return config;
}

}  // namespace vexo::engine::proxy::hysteria2
