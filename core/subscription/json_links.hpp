#pragma once
// JSON outbounds of the other clients rewritten as share links, so that
// the share-link parser stays the one owner of the mapping to engine
// proxies: xray outbounds ("protocol") as a whole, and the link-parameter
// helpers that the sing-box reader ("type") uses as well.

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/records/preset_selection.hpp"

namespace vexo::core::subscription {

using Json = nlohmann::json;

// A link's query in the order its pairs were pushed.
using LinkQuery = std::vector<records::QueryPair>;

// The body text as JSON: bounded nesting, a repeated key keeps its later
// value; none when it does not parse.
std::optional<Json> parse_subscription_json(std::string_view text);

// The share link of one xray outbound with `name` after "#", or the
// refusal ("xray vless: missing id", "xray: unsupported protocol `x`", ...).
std::expected<std::string, std::string> json_outbound_to_proxy(const Json& outbound, std::string_view name);

// ---- Link parameters ----

// Not empty, and only ASCII letters, digits, "-", ".", "_" and "~": a
// value that can stand unencoded in a link's user part.
bool is_url_unreserved(std::string_view text);
// Every byte but an ASCII letter or digit as "%XX" (upper-case hex).
using records::percent_encode_all;

// The value at the end of `path` (a step through a missing key or a
// non-object gives none).
const Json* json_at(const Json& object, std::initializer_list<std::string_view> path);
// The text at the end of `path`, or none.
std::optional<std::string> json_text_at(const Json& object, std::initializer_list<std::string_view> path);
// A non-negative JSON integer, or none.
std::optional<std::uint64_t> json_unsigned(const Json* value);

void push_pair(LinkQuery& query, std::string_view name, std::string value);
// Adds the pair only for a present, non-empty text.
void push_if_present(LinkQuery& query, std::string_view name, std::optional<std::string> value);
// "name=value" pairs joined with "&", values percent-encoded.
std::string query_text(const LinkQuery& query);

// "fp" of a VLESS link: a non-empty text as it is, an empty text "chrome",
// anything else (also no value) none.
std::optional<std::string> fingerprint_param(const Json* value);
// ("allowInsecure", "1") when "streamSettings"."tlsSettings"."allowInsecure" is true.
void xray_allow_insecure_param(const Json& outbound, LinkQuery& query);
// ("allowInsecure", "1") when "tls"."insecure" is true.
void singbox_allow_insecure_param(const Json& outbound, LinkQuery& query);
// "none", "tls" or "reality".
std::string singbox_security(const Json& outbound);
// "transport"."type", else "tcp".
std::string singbox_network(const Json& outbound);
// The "grpc", "ws" and "httpupgrade" parameters of the transport.
void singbox_transport_params(const Json& outbound, std::string_view network, LinkQuery& query);
// The base64 body of "tls"."ech"."config" (a text or a list of lines)
// without its PEM markers; none when empty.
std::optional<std::string> singbox_ech_param(const Json& outbound);

struct ServerPort {
  std::string server;
  std::uint64_t port = 0;
};
// "server" and "server_port", or "sing-box <type>: missing server" /
// "... missing server_port".
std::expected<ServerPort, std::string> singbox_server_port(const Json& outbound, std::string_view type);

// An integer's digits, a text as it is, a list's item results joined with
// ","; none for anything else or an empty result.
std::optional<std::string> ports_text(const Json& value);

struct NumberRange {
  std::uint64_t low = 0;
  std::uint64_t high = 0;
  bool operator==(const NumberRange&) const = default;
};
// An integer n (n to n), or a text "n" or "a-b" of unsigned decimal
// integers (smaller to larger); none for anything else.
std::optional<NumberRange> parse_number_range(const Json& value);

}  // namespace vexo::core::subscription
