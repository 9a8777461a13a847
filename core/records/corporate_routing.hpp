#pragma once
// The lists that steer the routing and name resolution of a corporate
// connection, computed from the parameters its gateway sends at tunnel
// set-up, the corporate profile's settings and the computer's own adapters:
// the most specific on-link prefix of a local address, the profile's domains
// in normal form, the reverse-lookup zones of the corporate IPv4 networks,
// the DNS suffixes, the corporate name servers, the host routes that keep the
// gateway's own addresses out of the tunnel, and the changes of the gateway
// addresses a connection has registered. Every caller gets the same entries
// in the same order.
//
// Pure computations: the only state is the seen set a caller creates for one
// list and passes to every part of it.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/records/ip_addresses.hpp"

namespace vexo::core::records {

// One on-link prefix of an adapter, as the adapter list gives it.
struct AdapterPrefix {
  IpBytes address;
  std::uint32_t prefix = 0;
  bool operator==(const AdapterPrefix&) const = default;
};

// The largest of `start` and the lengths of the entries that qualify for
// `address`: IPv4 entries with a length from 1 to 31 whose network holds the
// address. Lengths 0 and 32 and IPv6 entries never qualify.
std::uint8_t most_specific_local_prefix(Ipv4Bytes address, std::span<const AdapterPrefix> entries, std::uint8_t start);

// Reads from the front of `rest` (advancing it) to the next text that is not
// empty once trimmed of white space, then of every "." at both ends, with
// ASCII A-Z lowered (other characters stay as they are); none when `rest`
// runs out.
std::optional<std::string> normalize_profile_domain(std::span<const std::string>& rest);

// The routing plan's rule for domains: white space and then every "." trimmed
// at both ends, then full Unicode lower case; none when nothing is left.
std::optional<std::string> normalize_corporate_domain(std::string_view text);

// The reverse name of the first 0 to 4 bytes of an IPv4 address, with an
// optional value in front: "<front>." when given, then the bytes from the last
// to the first, each followed by ".", then "in-addr.arpa".
std::string ipv4_reverse_name(std::span<const std::uint8_t> bytes, std::optional<unsigned> front = std::nullopt);

// A seen set: the first occurrence of a text stays, every later equal one
// (byte for byte) is dropped.
using SeenTexts = std::unordered_set<std::string>;
// Adds the text to the set; true when it was not there before.
bool keep_first_occurrence(std::string_view text, SeenTexts& seen);

// The reverse-lookup zones of the networks, in list order, each zone only
// once across `seen`: a prefix of 8, 16, 24 or 32 gives the zone of its
// whole bytes, 25 to 31 the /24 zone that holds it, 9 to 15 and 17 to 23 one
// zone for each value the partial byte can take, and below 8 none.
std::vector<std::string> reverse_lookup_zones(std::span<const Ipv4Network> networks, SeenTexts& seen);

// What the corporate gateway sends at tunnel set-up that these lists use.
struct TunnelParameters {
  std::vector<IpBytes> dns;                   // name servers, in the order given
  std::optional<std::string> default_domain;  // the default domain
  std::vector<std::string> split_dns;         // split-DNS domains, in the order given
  std::vector<IpNetwork> split_exclude;       // networks kept out of the tunnel
};

// The DNS suffixes of the corporate name resolution: the gateway's default
// domain, its split-DNS domains, the profile's domains (each through
// normalize_corporate_domain) and then the zones as they are, every entry
// only once across `seen`.
std::vector<std::string> dns_suffix_list(const TunnelParameters& params, std::span<const std::string> profile_domains,
                                         std::span<const std::string> zones, SeenTexts& seen);

// The gateway's name servers in canonical form, IPv4 only, each once.
std::vector<IpBytes> ipv4_name_servers(std::span<const IpBytes> servers);

// Appends the host network (/32 or /128) of the canonical form of each
// gateway address to `routes`.
void gateway_host_routes(std::vector<IpNetwork>& routes, std::span<const IpBytes> gateway_addresses);

struct GatewayAddressChanges {
  std::vector<IpBytes> withdrawals;    // registered before, gone now: in the old order
  std::vector<IpBytes> registrations;  // new: in the new order
  bool operator==(const GatewayAddressChanges&) const = default;
};

// What to withdraw and what to register when the connection's gateway
// addresses go from `registered` to `next` (plain equality of addresses,
// without canonical forms); `registered` becomes `next`. The caller sends
// the notices to the route fix-up.
GatewayAddressChanges gateway_address_changes(std::vector<IpBytes>& registered, std::vector<IpBytes> next);

}  // namespace vexo::core::records
