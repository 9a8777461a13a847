#pragma once
// The small readers every subscription format shares: the text cleaning of
// names and notices, the test for a provider's panel notices and stub
// entries, the endpoint key of a server, the first proxy of an engine
// configuration text, and the id of a server group.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/subscription/subscription_types.hpp"
#include "engine/schema/yaml_value.hpp"

namespace vexo::core::subscription {

using engine::schema::YamlValue;

// TAB, LF and CR become spaces; other characters below U+0020 and
// U+007F..U+009F are removed; white-space runs become one space and the
// ends are trimmed.
std::string clean_text(std::string_view text);
// clean_text, then its first `limit` characters (not bytes).
std::string clean_text_cut(std::string_view text, std::size_t limit);

// The first `limit` characters of `text` (not bytes).
std::string cut_characters(std::string_view text, std::size_t limit);

// A provider's notice dressed as a server ("剩余流量：…", "过滤掉12条线路"),
// or a stub entry (no name, a loopback or unspecified server, the nil
// uuid).
bool is_panel_notice(std::string_view display_name, const YamlValue& mapping);

// 32 lower-case hex digits: the first 16 bytes of the SHA-256 of
// "type|server|port|credential".
std::string endpoint_key(const YamlValue& mapping);

// The first element of the "proxies" list of an engine configuration text
// when it is a mapping; none otherwise (also for text that is no YAML).
std::optional<YamlValue> first_proxy_mapping(std::string_view config);

// endpoint_key of the only proxy of a configuration text; none unless
// "proxies" holds exactly one mapping.
std::optional<std::string> single_proxy_endpoint_key(std::string_view config);

SkippedEntry skipped_entry(std::string name, std::string message, std::string code, std::string subject);

// "g" and the first 4 bytes of the SHA-256 of the cleaned group name, as 8
// lower-case hex digits.
std::string server_group_id(std::string_view cleaned_name);

// The first `bytes` bytes of the SHA-256 of `text` as lower-case hex.
std::string sha256_hex_prefix(std::string_view text, std::size_t bytes);

}  // namespace vexo::core::subscription
