#pragma once
// What every share-link reader shares: the query parameters, the
// `allowInsecure` flag, the `ech` parameter and the ECH configuration list
// check, the repair of a finished proxy mapping, and the single-proxy
// engine configuration it is wrapped in.

#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/records/wg_error.hpp"
#include "core/zavira_url_parser/common/link_url.hpp"
#include "core/zavira_url_parser/common/proxy_mapping_build.hpp"
#include "engine/schema/yaml_value.hpp"

namespace vexo::core::zavira_url_parser {

// Log targets of the share-link readers; the per-scheme readers log under
// children of kLinkLogTarget ("vexo_wg_core::zavira_url_parser::vless").
inline constexpr std::string_view kLinkLogTarget = "vexo_wg_core::zavira_url_parser";
inline constexpr std::string_view kEchLogTarget = "vexo_wg_core::zavira_url_parser::ech";
inline constexpr std::string_view kHealLogTarget = "vexo_wg_core::zavira_url_parser::heal";

// The parameters of a link's query: keys and values percent-decoded, each
// key once. Readers take parameters out with take_param().
using QueryPairs = std::map<std::string, std::string, std::less<>>;

// Splits the query on "&" and each piece at its first "="; empty pieces are
// skipped, blank values dropped unless their key is in `keep_blank`, and a
// later key replaces an earlier one. "+" stays "+".
QueryPairs query_pairs(const LinkUrl& url, std::span<const std::string_view> keep_blank = {});
// The same on a raw query text (without "?").
QueryPairs query_pairs_of(std::string_view query, std::span<const std::string_view> keep_blank = {});

// Removes `key` and gives its value, or none.
std::optional<std::string> take_param(QueryPairs& params, std::string_view key);
// The value of the first of `names` present (letter case counts), whose
// pair is taken out of `params`; the other names stay.
std::optional<std::string> take_first_param(QueryPairs& params, std::initializer_list<std::string_view> names);
// Removes every spelling of one parameter from `params` and gives the
// value of the first one present, in the order given.
std::optional<std::string> take_all_spellings(QueryPairs& params, std::initializer_list<std::string_view> spellings);

// Removes "allowInsecure"; true for "1", "t", "T", "true", "TRUE", "True".
bool parse_bool_flag(QueryPairs& params);

// The "ech" parameter (taken out of the map by the caller) as "ech-opts":
// none, {"enable": true}, {"enable": true, "config": LIST}, or the
// ProtocolUrlParse refusal "ech: the core cannot use this ECH config list
// (REASON)".
std::expected<std::optional<YamlValue>, records::WgError> ech_param_to_opts(std::optional<std::string_view> value);

// A base64 ECH configuration list with the configurations whose public name
// is not a DNS name left out: the list text (the input trimmed when nothing
// was left out), none when nothing usable is left, or an error text ("not
// base64: ..." or "engine ECH check: ...").
std::expected<std::optional<std::string>, std::string> parse_ech_param(std::string_view text);

// Heals `proxy` and writes the engine configuration with "tun", the one
// proxy and "MATCH,PROXY"; a writer failure is the refusal "yaml emit: ...".
std::expected<std::string, records::WgError> single_proxy_config(YamlValue proxy);
// The same for what a reader built: its refusal passes through unchanged.
std::expected<std::string, records::WgError> single_proxy_config(std::expected<YamlValue, records::WgError> proxy);
// The same, leaving the healed proxy in `proxy`: for callers that go on
// with the mapping and need not read the text back.
std::expected<std::string, records::WgError> write_single_proxy_config(YamlValue& proxy);

// The repair applied to every finished proxy mapping (blank server names
// and hosts removed, unusable ECH lists filtered or dropped, a REALITY
// short id added, the Hysteria2 server name of an IP server, fingerprints
// dropped for IP server names). Never fails.
void heal_share_link(YamlValue& proxy);

// The first "proxies" element of a single-proxy configuration text:
// "proxy_mapping: " + the reader's reason, or "proxy_mapping: no proxies[0]".
std::expected<YamlValue, records::WgError> proxy_mapping_of_config(std::string_view config);

// "10.0.0.2" -> "10.0.0.2/32", "fd00::2" -> "fd00::2/128"; a text holding
// "/" stays as it is.
std::string address_to_cidr(std::string_view address);

// The value of `key` when it is a text.
std::optional<std::string> mapping_text(const YamlValue& mapping, std::string_view key);
// Removes `key` when its value is a text that is blank after trimming white
// space; otherwise gives that trimmed text (none when absent or not text).
std::optional<std::string> drop_blank_key(YamlValue& mapping, std::string_view key);
// An IPv4 or IPv6 address, also inside one pair of square brackets.
bool is_ip_literal(std::string_view text);

// The ProtocolUrlParse refusal carrying `text`.
records::WgError link_refusal(std::string text);

// The URL of a link that names a user, a server and a port, or the
// refusal "<scheme>: " + the URL parser's reason, "<scheme>: missing " +
// `user_word`, "<scheme>: missing server" or "<scheme>: missing port".
std::expected<LinkUrl, records::WgError> read_server_link(std::string_view link, std::string_view scheme,
                                                          std::string_view user_word);

// "ws-opts": "path" and "headers" {"Host": host}, each when given; the
// mapping is there even when empty, as the engine wants it for "ws".
YamlValue ws_opts(std::optional<std::string> path, std::optional<std::string> host);
// "grpc-opts": "grpc-service-name" when given.
YamlValue grpc_opts(std::optional<std::string> service_name);

}  // namespace vexo::core::zavira_url_parser
