#pragma once
// What the DNS policy takes from a configuration's own entries when it
// writes the DNS section: the target of the final "MATCH" rule, the
// "nameserver" entries that name their resolver by an IP address, and the
// proxy servers given by host name. Each routine looks at one entry, held
// as a YAML value, and changes nothing.
//
// Also the host of a URL as the WHATWG URL Standard reads it, which the
// resolver test needs: "udp://192.0.2.53" has an opaque host, while
// "https://192.0.2.53" has an IPv4 host.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/records/windows_support.hpp"
#include "engine/schema/yaml_value.hpp"

namespace vexo::core::records {

// ---- Hosts by the URL Standard ----

enum class UrlHostKind : std::uint8_t {
  Domain,  // special schemes: the ASCII form by UTS #46 (lower case)
  Ipv4,    // special schemes: any IPv4 form the standard reads ("0x7f.1" too)
  Ipv6,    // every scheme, in brackets
  Opaque,  // other schemes: the text as written, percent-encoded
  Empty,   // other schemes: "udp://" and no host
};

struct UrlHost {
  UrlHostKind kind = UrlHostKind::Empty;
  std::string name;                               // Domain and Opaque
  std::optional<IpBytes> address = std::nullopt;  // Ipv4 and Ipv6
  bool operator==(const UrlHost&) const = default;
};

// The host parser of the URL Standard on a host text (brackets included for
// IPv6), for a special scheme (http, https, ws, wss, ftp, file) or not; none
// when it fails.
std::optional<UrlHost> parse_url_host(std::string_view host, bool special);

// The host of an absolute URL; none when the URL does not parse or has no
// host (an opaque path such as "mailto:x").
std::optional<UrlHost> url_host(std::string_view url);

// ---- Selections ----

// The target of a rule line "MATCH,<target>[,...]": the second piece trimmed
// of white space (the empty text when that is empty); none for an entry that
// is not a text, whose first piece trimmed is not exactly "MATCH", or that
// has no second piece.
std::optional<std::string> match_rule_target(const engine::schema::YamlValue& entry);

// True when the name-server text names its resolver by an IP address: read
// as a URL (a bare address as "udp://" and the text, a bare IPv6 address in
// brackets), its host is an IPv4 or IPv6 address, or an opaque host in
// strict dotted decimal. "192.0.2.53:53" is false: it is read as the
// bracketed IPv6 host "[192.0.2.53:53]", which does not parse.
bool is_plain_resolver_address(std::string_view text);

// The entry's text, unchanged, when it is a text that passes
// is_plain_resolver_address; else none.
std::optional<std::string> plain_resolver_entry(const engine::schema::YamlValue& entry);

// The "server" text of a proxy mapping, trimmed of white space, when it is a
// host name: none when "server" is missing or not a text, or when the
// trimmed text is empty or an IP address (without brackets or port).
std::optional<std::string> proxy_server_host_name(const engine::schema::YamlValue& entry);

}  // namespace vexo::core::records
