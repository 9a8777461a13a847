#pragma once
// "tuic://" share links, TUIC version 5 only (uuid:password; a token alone
// is version 4). Parameters come under several spellings in the wild; each
// group of spellings is read as one parameter, and the flags are strict.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/records/wg_error.hpp"
#include "core/zavira_url_parser/common/link_common.hpp"

namespace vexo::core::zavira_url_parser {

// "1", "t", "T", "true", "TRUE", "True" and the same for false, after
// trimming; anything else is the refusal text "tuic: NAME="VALUE" is not a
// boolean (expected 1/0 or true/false)".
std::expected<bool, std::string> parse_strict_bool(std::string_view name, std::string_view value);

// The proxy mapping of a TUIC link (before the repair step), or the
// ProtocolUrlParse refusal.
std::expected<engine::schema::YamlValue, records::WgError> tuic_link_mapping(std::string_view link);
// The single-proxy configuration of a TUIC link.
std::expected<std::string, records::WgError> parse_tuic_link(std::string_view link);

}  // namespace vexo::core::zavira_url_parser
