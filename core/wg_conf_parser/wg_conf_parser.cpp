#include "core/wg_conf_parser/wg_conf_parser.hpp"

namespace vexo::core::wg_conf_parser {

using records::WgError;

std::expected<WgConfInfo, WgError> parse_wg_conf_text(std::string_view) {
  return std::unexpected(WgError::InvalidConf(0, "no [Peer] section found"));
}

std::expected<void, WgError> check_wg_key(std::string_view, std::uint64_t, std::string_view) { return {}; }

std::optional<ConfLine> ConfLineReader::next() { return std::nullopt; }

std::optional<std::string_view> section_header(std::string_view) { return std::nullopt; }

std::optional<KeyValue> split_key_value(std::string_view) { return std::nullopt; }

std::string redact_key_runs(std::string_view text) { return std::string(text); }

}  // namespace vexo::core::wg_conf_parser
