#pragma once
// Hosts as the WHATWG URL Standard reads them: the host parser (percent-
// decoding, domain to ASCII by UTS #46 through libidn2, the forbidden code
// points, the IPv4 forms of special schemes, opaque hosts of the others),
// the host of an absolute URL, and the name form that lookups and pinned
// server names take. One parser, so that the DNS policy, the lookups past
// the tunnel and the engine adapter agree on what is a name and what an
// address: "udp://192.0.2.53" has an opaque host, while "https://192.0.2.53"
// has an IPv4 host.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/records/ip_addresses.hpp"

namespace vexo::core::records {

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

// The standard's preparation of a URL text before parsing: C0 controls and
// spaces trimmed at both ends, every tab and line break removed.
std::string prepare_url_input(std::string_view raw);

// The host of an absolute URL; none when the URL does not parse or has no
// host (an opaque path such as "mailto:x").
std::optional<UrlHost> url_host(std::string_view url);

// The host as the URL Standard writes it: the name of a Domain or Opaque
// host, an IPv4 address in dotted form, an IPv6 address in its short form
// in brackets; empty for Empty.
std::string url_host_text(const UrlHost& host);

// A user-given host name in the form a lookup takes: trimmed of white space,
// read by the host parser as for a special scheme (so internationalised
// names come back in their lower-case ASCII form), without one trailing
// ".". None when the parser refuses the text, when it is an IP address (it
// needs no lookup; "[2001:db8::1]" and "0x7f.1" are addresses too), and
// when no name is left.
std::optional<std::string> lookup_host_name(std::string_view text);

}  // namespace vexo::core::records
