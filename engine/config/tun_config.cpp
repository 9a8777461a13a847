#include "engine/config/tun_config.hpp"

#include <fmt/format.h>

#include <array>

#include "engine/schema/outbound_common.hpp"

namespace vexo::engine::config {

namespace {

constexpr std::array<RecordKey, 10> kTunKeys{{
    {"enable"},
    {"device-id", {"device", "device-url"}},
    {"gateway"},
    {"gateway-v6"},
    {"routes"},
    {"route-all"},
    {"mtu"},
    {"so-mark"},
    {"route-table"},
    {"dns-hijack"},
}};

}  // namespace

ReadResult<DnsHijack> read_dns_hijack(const YamlValue& value) {
  if (auto flag = read_flag(value)) return DnsHijack{*flag};
  if (value.is_sequence()) {
    if (auto list = read_text_list(value)) return DnsHijack{std::move(*list)};
  }
  return std::unexpected(ReadError{
      fmt::format("data did not match any variant of DnsHijack (a flag or a list of text), got {}", value.describe()),
      value.mark()});
}

ReadResult<TunConfig> read_tun_config(const YamlValue& value) {
  auto rec = Record::read(value, "TunConfig", kTunKeys, RecordOptions{.null_is_empty = false});
  if (!rec) return std::unexpected(std::move(rec.error()));
  TunConfig out;
  FieldTaker take(*rec);
  take.required("enable", read_flag, out.enable)
      .value_or("device-id", read_text, kDefaultTunDevice, out.device_id)
      .value_or("gateway", read_text, kDefaultTunGateway, out.gateway)
      .optional("gateway-v6", read_text, out.gateway_v6)
      .optional("routes", read_text_list, out.routes)
      .value_or("route-all", read_flag, false, out.route_all)
      .optional("mtu", read_u16, out.mtu)
      .optional("so-mark", read_u32, out.so_mark)
      .value_or("route-table", read_u32, kDefaultTunRouteTable, out.route_table)
      .optional("dns-hijack", read_dns_hijack, out.dns_hijack);
  if (!take.ok()) return std::unexpected(std::move(take).error());
  return out;
}

}  // namespace vexo::engine::config
