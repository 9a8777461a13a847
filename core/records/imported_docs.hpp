#pragma once
// The JSON documents that reach the core from outside: a Happ routing
// profile, the payload of a legacy "vmess://" link and the server groups of
// the "vexo-auto-groups" subscription header. They are read strictly (see
// json_strict.hpp: one document, no key twice, bounded nesting) and never
// written. Each may also be given as an array of its values in key order;
// such an array must hold exactly one value per key.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexo::core::records {

// A routing profile in Happ's format. The lists are rule entries of the
// three actions; "DnsHosts" maps host names to addresses, sorted by name
// (a name given twice keeps its last address).
struct HappJson {
  std::string name;                                // "Name"
  std::optional<std::string> global_proxy;         // "GlobalProxy": "true" sends unmatched traffic through the proxy
  std::optional<std::string> route_order;          // "RouteOrder": group names joined by "-"
  std::string geoip_url;                           // "Geoipurl"
  std::string geosite_url;                         // "Geositeurl"
  std::optional<std::string> last_updated;         // "LastUpdated": decimal seconds since the Unix epoch
  std::vector<std::string> direct_sites;           // "DirectSites"
  std::vector<std::string> direct_ip;              // "DirectIp"
  std::vector<std::string> proxy_sites;            // "ProxySites"
  std::vector<std::string> proxy_ip;               // "ProxyIp"
  std::vector<std::string> block_sites;            // "BlockSites"
  std::vector<std::string> block_ip;               // "BlockIp"
  std::vector<std::string> direct_ports;           // "DirectPorts"
  std::vector<std::string> proxy_ports;            // "ProxyPorts"
  std::vector<std::string> block_ports;            // "BlockPorts"
  std::map<std::string, std::string> dns_hosts;    // "DnsHosts"
  std::optional<std::string> remote_dns;           // "RemoteDns"
  std::optional<std::string> remote_dns_domain;    // "RemoteDnsDomain", also "RemoteDNSDomain"
  std::optional<std::string> domestic_dns;         // "DomesticDns"
  std::optional<std::string> domestic_dns_domain;  // "DomesticDnsDomain", also "DomesticDNSDomain"
  std::optional<std::string> domain_strategy;      // "DomainStrategy"
  bool operator==(const HappJson&) const = default;
};

// The JSON of a "vmess://" link in its older base64 form. "port" and "aid"
// come as a JSON number or as a text of decimal digits.
struct LegacyVmess {
  std::string add;  // the server's host name or address
  std::uint16_t port = 0;
  std::string id;  // the user id
  std::uint16_t aid = 0;
  std::optional<std::string> ps;  // display name
  std::optional<std::string> net;
  std::optional<std::string> host;
  std::optional<std::string> path;
  std::optional<std::string> tls;
  std::optional<std::string> sni;
  std::optional<std::string> fp;
  bool operator==(const LegacyVmess&) const = default;
};

// One server group of the "vexo-auto-groups" header: a display name and the
// names of servers of the same subscription.
struct HeaderGroup {
  std::string name;
  std::vector<std::string> members;
  bool operator==(const HeaderGroup&) const = default;
};

struct HeaderDoc {
  std::optional<std::uint64_t> version;
  std::vector<HeaderGroup> groups;
  bool operator==(const HeaderDoc&) const = default;
};

// The only "version" of a header document that is understood; any other
// document is ignored as a whole by its reader.
inline constexpr std::uint64_t kHeaderDocVersion = 1;

// Each reads one JSON text; the message names the key or the form at fault.
std::expected<HappJson, std::string> decode_happ_json(std::string_view text);
// The "port" and "aid" messages are exactly "port must be number or string",
// "port out of range", "aid must be number or string", "aid out of range",
// or for a text the decimal parser's own message.
std::expected<LegacyVmess, std::string> decode_legacy_vmess(std::string_view text);
std::expected<HeaderDoc, std::string> decode_header_doc(std::string_view text);

}  // namespace vexo::core::records
