#include "engine/config/outbound_common.hpp"

#include <array>

namespace vexo::engine::config {

namespace {

constexpr std::array<RecordKey, 4> kCommonKeys{{
    {"name"},
    {"server"},
    {"port"},
    {"connect-via", {"dialer-proxy"}},
}};

bool is_blank(std::string_view text) {
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
  }
  return true;
}

}  // namespace

ReadResult<OutboundCommonOpts> read_outbound_common(const YamlValue& entry) {
  auto record = Record::read(entry, "outbound common options", kCommonKeys);
  if (!record) return std::unexpected(std::move(record.error()));

  OutboundCommonOpts out;
  FieldTaker take(*record);
  take.required("name", read_text, out.name)
      .required("server", read_text, out.server)
      .required("port", read_u16, out.port)
      .optional("connect-via", read_text, out.connect_via);
  if (!take.ok()) return std::unexpected(std::move(take).error());
  return out;
}

ReadResult<std::optional<std::string>> read_server_name(const Record& record, std::string_view key) {
  auto text = record.optional(key, read_text);
  if (!text) return std::unexpected(std::move(text.error()));
  if (*text && is_blank(**text)) return std::optional<std::string>{};
  return std::move(*text);
}

}  // namespace vexo::engine::config
