#include "engine/proxy/zavira/zavira_protocol.hpp"

#include <boost/asio/ip/address.hpp>

#include <fmt/format.h>

#include <charconv>

#include "base/encoding/debug_text.hpp"
#include "base/log/log.hpp"
#include "engine/proxy/zavira/tunnel_inbound.hpp"
#include "engine/proxy/inbound/local_listener.hpp"
#include "engine/proxy/registry/protocol_registry.hpp"
#include "engine/schema/field_table.hpp"

namespace vexo::engine::proxy::zavira {

using namespace schema;  // NOLINT: the record is read with the schema's readers
namespace asio = boost::asio;

namespace {

constexpr log::Logger kLog("vexo_wg_core::inbound");

constexpr auto kFields = fields(required("network", &InboundTunnel::network, read_text_list),
                                required("target", &InboundTunnel::target, read_text));

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

ReadResult<InboundOpts> read_listener(const YamlValue& entry) {
  auto record = read_record(entry, "tunnel listener", kFields, RecordOptions{.null_is_empty = false});
  if (!record) return std::unexpected(std::move(record.error()));
  return InboundOpts(std::move(*record));
}

inbound::InboundHandlerPtr make(const InboundOpts& opts, const inbound::InboundBuildContext& ctx) {
  const auto& t = *opts.as<InboundTunnel>();
  auto target = parse_tunnel_target(t.target);
  if (!target) {
    kLog.warn(
        fmt::format("zavira inbound handler failed to create: {}", encoding::escape_control_bytes(target.error())));
    return nullptr;
  }
  return std::make_shared<TunnelInbound>(t.network, t.common.fw_mark, inbound::listen_addr_of(t.common),
                                         std::move(*target), ctx.dispatcher, t.common.allow_lan);
}

}  // namespace

std::string InboundTunnel::own_text() const {
  return fmt::format(", network: {}, target: {}", listener_text::texts(network), listener_text::quoted(target));
}

std::expected<session::SocksAddr, std::string> parse_tunnel_target(std::string_view target) {
  auto from_host_port = [&](std::string_view host,
                            std::uint16_t port) -> std::expected<session::SocksAddr, std::string> {
    if (host.empty()) return std::unexpected(fmt::format("invalid target `{}`: empty host", target));
    if (auto checked = session::check_destination_name(host); !checked) {
      return std::unexpected(fmt::format("invalid target `{}`: {}", target, checked.error().display()));
    }
    auto addr = session::socks_addr_from_host_port(host, port);
    if (!addr) return std::unexpected(fmt::format("invalid target `{}`: {}", target, addr.error().display()));
    return std::move(*addr);
  };
  if (target.find(':') == std::string_view::npos) return from_host_port(target, 80);
  // "[v6]:port"
  if (target.starts_with('[')) {
    auto close = target.find("]:");
    if (close != std::string_view::npos) {
      boost::system::error_code ec;
      auto ip = asio::ip::make_address_v6(std::string(target.substr(1, close - 1)), ec);
      auto port = parse_port(target.substr(close + 2));
      if (!ec && port) return session::SocksAddr(session::IpAddr(ip), *port);
    }
  }
  auto colon = target.find(':');
  if (target.find(':', colon + 1) != std::string_view::npos) {
    return std::unexpected(fmt::format("invalid target `{}`: expected host:port", target));
  }
  auto port = parse_port(target.substr(colon + 1));
  if (!port) return std::unexpected(fmt::format("invalid target `{}`: invalid port", target));
  return from_host_port(target.substr(0, colon), *port);
}

void register_protocol() {
  registry::register_inbound_protocol(
      {{.kind = InboundKind::Tunnel,
        .alias = "zavira",
        .read = read_listener,
        .keys = kFields.keys,
        .example = "{name: t, type: tunnel, listen: '*', port: 1, network: [tcp], target: 'h.test:80'}"},
       make});
}

}  // namespace vexo::engine::proxy::zavira
