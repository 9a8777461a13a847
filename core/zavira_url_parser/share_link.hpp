#pragma once
// The one entry that turns a share link of any scheme into one engine
// proxy: the scheme picks its reader, and every reader ends in the same
// single-proxy configuration ("tun", the proxy named "PROXY", "MATCH,PROXY").

#include <expected>
#include <string>
#include <string_view>

#include "core/records/wg_error.hpp"
#include "engine/schema/yaml_value.hpp"

namespace vexo::core::zavira_url_parser {

// True when the text, trimmed, begins with a prefix one of the readers
// takes (case-sensitive): what parse_share_link reads rather than refuses
// as an unknown scheme.
bool is_share_link(std::string_view text);

// The single-proxy configuration text of the link, or ProtocolUrlParse.
// Prefixes are case-sensitive; white space around the link is ignored.
std::expected<std::string, records::WgError> parse_share_link(std::string_view link);

// The configuration text of a link and the proxy it carries, as written
// into the text (healed): for readers of many links, which go on with the
// mapping without reading the text back.
struct ShareLinkProxy {
  std::string config;
  engine::schema::YamlValue proxy;
};
std::expected<ShareLinkProxy, records::WgError> read_share_link(std::string_view link);

// The link's proxy mapping, read back out of its configuration.
std::expected<engine::schema::YamlValue, records::WgError> proxy_mapping(std::string_view link);

}  // namespace vexo::core::zavira_url_parser
