#pragma once
// The "dns" section as written in the document: the resolver's upstream
// servers, its fake-IP settings and the listeners for local clients. Every
// text (server addresses, ranges, subnets, listen addresses) stays as
// written; build_dns_config() checks and parses them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "engine/config/reading.hpp"

namespace vexo::engine::config {

enum class EnhancedMode : std::uint8_t { Normal = 0, FakeIp = 1, RedirHost = 2 };
// "normal", "fake-ip", "redir-host".
std::string_view enhanced_mode_text(EnhancedMode mode);
// Exactly one of the three texts.
ReadResult<EnhancedMode> read_enhanced_mode(const YamlValue& value);

struct FallbackFilter {
  bool geoip = true;
  std::string geoip_code = "CN";
  std::vector<std::string> ipcidr;
  std::vector<std::string> domain;
  bool operator==(const FallbackFilter&) const = default;
};

struct EdnsClientSubnet {
  std::optional<std::string> ipv4;
  std::optional<std::string> ipv6;
  bool operator==(const EdnsClientSubnet&) const = default;
};

// The entries of a "listen" mapping, in document order, values unread:
// "udp"/"tcp" addresses and the "doh"/"dot"/"doh3" listener records are
// read when the DNS settings are built.
using DnsListenEntries = std::vector<std::pair<std::string, YamlValue>>;

// "listen": the address of the plain UDP listener, or a mapping of listeners.
struct DNSListen {
  std::variant<std::string, DnsListenEntries> value;
  const std::string* text() const { return std::get_if<std::string>(&value); }
  const DnsListenEntries* entries() const { return std::get_if<DnsListenEntries>(&value); }
};

// Two public resolvers, as bare IPv4 addresses, in this order.
inline constexpr std::string_view kDefaultNameservers[] = {"114.114.114.114", "8.8.8.8"};
inline constexpr std::string_view kDefaultFakeIpRange = "198.18.0.1/16";

// The "dns" record; a default-constructed one is the defaults record.
struct DnsSection {
  bool enable = false;
  bool ipv6 = false;
  bool use_hosts = true;
  std::vector<std::string> nameserver;
  std::vector<std::string> fallback;
  FallbackFilter fallback_filter;
  std::optional<DNSListen> listen;
  EnhancedMode enhanced_mode = EnhancedMode::Normal;
  std::string fake_ip_range = std::string(kDefaultFakeIpRange);
  std::vector<std::string> fake_ip_filter;
  std::vector<std::string> default_nameserver{std::string(kDefaultNameservers[0]), std::string(kDefaultNameservers[1])};
  std::vector<std::string> proxy_server_nameserver;
  // Domain to pinned addresses, in document order.
  std::vector<std::pair<std::string, std::vector<std::string>>> proxy_server_pins;
  std::vector<std::string> rule_nameserver;
  // Domain pattern to one server address, in document order.
  std::vector<std::pair<std::string, std::string>> nameserver_policy;
  std::optional<EdnsClientSubnet> edns_client_subnet;
};

// A mapping (absent keys take their defaults), or null for the defaults.
ReadResult<FallbackFilter> read_fallback_filter(const YamlValue& value);
// A mapping; both keys optional.
ReadResult<EdnsClientSubnet> read_edns_client_subnet(const YamlValue& value);
// A text, else a mapping with text keys; anything else fails naming
// `DNSListen`.
ReadResult<DNSListen> read_dns_listen(const YamlValue& value);
// The "dns" value: a mapping, or null for the defaults record.
ReadResult<DnsSection> read_dns_section(const YamlValue& value);

}  // namespace vexo::engine::config
