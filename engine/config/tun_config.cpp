#include "engine/config/tun_config.hpp"

#include <fmt/format.h>

namespace vexo::engine::config {

namespace {

using T = TunConfig;
constexpr auto kTunFields = fields(
    required("enable", &T::enable, read_flag),
    defaulted("device-id", &T::device_id, read_text).alias("device").alias("device-url"),
    defaulted("gateway", &T::gateway, read_text), optional("gateway-v6", &T::gateway_v6, read_text),
    optional("routes", &T::routes, read_text_list), defaulted("route-all", &T::route_all, read_flag),
    optional("mtu", &T::mtu, read_u16), optional("so-mark", &T::so_mark, read_u32),
    defaulted("route-table", &T::route_table, read_u32), optional("dns-hijack", &T::dns_hijack, read_dns_hijack));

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
  return read_record(value, "TunConfig", kTunFields, RecordOptions{.null_is_empty = false});
}

}  // namespace vexo::engine::config
