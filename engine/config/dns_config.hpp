#pragma once
// DnsConfig: the engine's validated DNS settings, made once per
// configuration load from the "dns" section and a few top-level settings.
// Name-server addresses, networks, listen addresses and the hosts table are
// parsed here; no resolver or socket is created.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "engine/config/config.hpp"
#include "engine/session/outbound_interface.hpp"
#include "engine/config/dns_section.hpp"
#include "engine/session/engine_error.hpp"
#include "engine/config/rules.hpp"
#include "engine/config/reading.hpp"

namespace vexo::engine::config {

// ---------------------------------------------------------------- name servers

enum class DnsNetMode : std::uint8_t { Udp = 0, Tcp = 1, DoT = 2, DoH = 3, Dhcp = 4 };
// "UDP", "TCP", "DoT", "DoH", "DHCP".
std::string_view dns_net_mode_text(DnsNetMode mode);

using session::OutboundInterface;

// How interface names in server addresses are resolved; both ask the
// operating system. An empty function finds nothing.
struct InterfaceLookup {
  // The interface of that name, or nothing.
  std::function<std::optional<OutboundInterface>(std::string_view name)> by_name;
  // The engine's preferred usable interface (for "interface=auto").
  std::function<std::optional<OutboundInterface>()> preferred;
};

// A domain text (for DHCP: the interface name) or an IP address.
struct NameServerHost {
  std::variant<std::string, BindAddress> value;
  const std::string* domain() const { return std::get_if<std::string>(&value); }
  const BindAddress* ip() const { return std::get_if<BindAddress>(&value); }
  bool is_domain() const { return domain() != nullptr; }
  // The domain, or the address without brackets.
  std::string to_string() const;
  bool operator==(const NameServerHost&) const = default;
};

struct NameServer {
  DnsNetMode net = DnsNetMode::Udp;
  NameServerHost host;
  // The address's port, else 53 (UDP, TCP), 853 (DoT), 443 (DoH), 0 (DHCP).
  std::uint16_t port = 0;
  // The "interface" parameter, resolved when the configuration was loaded.
  std::optional<OutboundInterface> iface;
  // The "proxy" parameter: the outbound through which the server is reached.
  std::optional<std::string> proxy;
  // "udp://8.8.8.8:53", "tls://[2001:db8::1]:853", "dhcp://eth0".
  std::string to_string() const;
  bool operator==(const NameServer&) const = default;
};

// ---------------------------------------------------------------- listeners

struct SocketAddress {
  BindAddress ip;
  std::uint16_t port = 0;
  // "1.2.3.4:53", "[::1]:53".
  std::string to_string() const;
  bool operator==(const SocketAddress&) const = default;
};
// "1.2.3.4:53" or "[::1]:53"; nothing else.
std::optional<SocketAddress> parse_socket_address(std::string_view text);

// A "doh", "dot" or "doh3" listener. "addr" is required; the "dot" record
// has no "hostname".
struct DnsTlsListenOptions {
  SocketAddress addr;
  std::optional<std::string> ca_cert;
  std::optional<std::string> ca_key;
  std::optional<std::string> hostname;
  bool operator==(const DnsTlsListenOptions&) const = default;
};
using DoHConfig = DnsTlsListenOptions;
using DoTConfig = DnsTlsListenOptions;
using DoH3Config = DnsTlsListenOptions;
ReadResult<DoHConfig> read_doh_config(const YamlValue& value);
ReadResult<DoTConfig> read_dot_config(const YamlValue& value);
ReadResult<DoH3Config> read_doh3_config(const YamlValue& value);

// All absent: no DNS listener.
struct DnsListenConfig {
  std::optional<SocketAddress> udp;
  std::optional<SocketAddress> tcp;
  std::optional<DnsTlsListenOptions> dot;
  std::optional<DnsTlsListenOptions> doh;
  std::optional<DnsTlsListenOptions> doh3;
  bool operator==(const DnsListenConfig&) const = default;
};

// ---------------------------------------------------------------- DnsConfig

struct DnsFallbackFilter {
  bool geoip = true;
  // Upper case.
  std::string geoip_code = "CN";
  // Absent when an entry of "ipcidr" did not parse.
  std::optional<std::vector<IpNetwork>> ipcidr;
  std::vector<std::string> domain;
  bool operator==(const DnsFallbackFilter&) const = default;
};

// EDNS client subnet; at least one is set.
struct ClientSubnet {
  std::optional<IpNetwork> ipv4;
  std::optional<IpNetwork> ipv6;
  bool operator==(const ClientSubnet&) const = default;
};

// The inserts of the hosts domain trie, in order: "localhost" first, then
// the top-level "hosts". Names that are no valid trie key are already left
// out; a "+." name is kept as written (the trie's insert adds both forms).
struct HostEntry {
  std::string name;
  BindAddress address;
  bool operator==(const HostEntry&) const = default;
};
using DnsHosts = std::vector<HostEntry>;

struct DnsConfig {
  std::vector<NameServer> nameservers;
  std::vector<NameServer> fallback;
  DnsFallbackFilter fallback_filter;
  // Every host is an IP address.
  std::vector<NameServer> default_nameservers;
  std::vector<std::string> fake_ip_filter;
  std::optional<std::vector<NameServer>> proxy_server_nameservers;
  std::optional<std::vector<NameServer>> rule_nameservers;
  DnsListenConfig listen;
  std::optional<std::uint32_t> routing_mark;
  std::optional<ClientSubnet> client_subnet;
  // Lower-case domain without trailing dots to its pinned addresses.
  std::map<std::string, std::vector<BindAddress>> proxy_server_pins;
  // Domain pattern to its server, in document order.
  std::vector<std::pair<std::string, NameServer>> nameserver_policy;
  // Absent when a "hosts" address did not parse.
  std::optional<DnsHosts> hosts;
  IpNetwork fake_ip_range;
  bool enable = false;
  bool ipv6 = false;
  bool store_fake_ip = false;
  EnhancedMode enhanced_mode = EnhancedMode::Normal;
  bool operator==(const DnsConfig&) const = default;
};

// What the conversion takes from the rest of the configuration.
struct DnsConfigInputs {
  bool ipv6 = false;                          // top-level "ipv6"
  std::optional<std::uint32_t> routing_mark;  // top-level "routing-mark"
  std::map<std::string, std::string> hosts;   // top-level "hosts"
  bool store_fake_ip = false;                 // "profile" "store-fake-ip"
  InterfaceLookup interfaces;
};

// The whole conversion; the first failing step gives its InvalidConfig.
std::expected<DnsConfig, EngineError> convert_dns_config(const DnsSection& dns, const DnsConfigInputs& inputs);

// The steps, for callers that need one of them alone.
// "system" entries are skipped with a warning; positions in messages are
// 0-based and count skipped entries.
std::expected<std::vector<NameServer>, EngineError> parse_name_server(std::span<const std::string> addresses,
                                                                      const InterfaceLookup& interfaces);
std::expected<DnsHosts, EngineError> build_hosts(const std::map<std::string, std::string>& hosts);
std::expected<std::vector<std::pair<std::string, NameServer>>, EngineError> parse_nameserver_policy(
    std::span<const std::pair<std::string, std::string>> policy, const InterfaceLookup& interfaces);
std::expected<std::map<std::string, std::vector<BindAddress>>, EngineError> parse_proxy_server_pins(
    std::span<const std::pair<std::string, std::vector<std::string>>> pins);
std::expected<std::vector<IpNetwork>, EngineError> parse_cidr_list(std::span<const std::string> networks);
// ":53" listens on every IPv4 address.
std::expected<SocketAddress, EngineError> parse_dns_listen_addr(std::string_view text);
std::expected<DnsListenConfig, EngineError> parse_dns_listen(const std::optional<DNSListen>& listen);
// The settings of the resolver for "rule-nameserver", or nothing without it.
std::optional<DnsConfig> rule_dns_config(const DnsConfig& config);

// A domain-trie key: not empty, no trailing '.', no empty label after the
// first.
bool is_valid_domain_key(std::string_view name);

}  // namespace vexo::engine::config
