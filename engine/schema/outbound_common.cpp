#include "engine/schema/outbound_common.hpp"

namespace vexo::engine::schema {

namespace {

constexpr auto kCommonFields = fields(
    required("name", &OutboundCommonOpts::name, read_text), required("server", &OutboundCommonOpts::server, read_text),
    required("port", &OutboundCommonOpts::port, read_u16),
    optional("connect-via", &OutboundCommonOpts::connect_via, read_text).alias("dialer-proxy"));

bool is_blank(std::string_view text) {
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
  }
  return true;
}

}  // namespace

ReadResult<OutboundCommonOpts> read_outbound_common(const YamlValue& entry) {
  return read_record(entry, "outbound common options", kCommonFields);
}

ReadResult<std::optional<std::string>> read_server_name(const YamlValue& value) {
  auto text = read_text(value);
  if (!text) return std::unexpected(std::move(text.error()));
  if (is_blank(*text)) return std::optional<std::string>{};
  return std::optional<std::string>(std::move(*text));
}

}  // namespace vexo::engine::schema
