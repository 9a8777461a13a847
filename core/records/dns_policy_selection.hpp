#pragma once
// What the DNS policy takes from a configuration's own entries when it
// writes the DNS section: the target of the final "MATCH" rule, the
// "nameserver" entries that name their resolver by an IP address, and the
// proxy servers given by host name. Each routine looks at one entry, held
// as a YAML value, and changes nothing. The resolver test reads a
// name-server text as a URL, by the URL Standard (url_host).

#include <optional>
#include <string>
#include <string_view>

#include "core/records/url_host.hpp"
#include "engine/schema/yaml_value.hpp"

namespace vexo::core::records {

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
