#include "engine/config/dns_config.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "base/encoding/host_port.hpp"
#include "base/encoding/text.hpp"
#include "base/log/log.hpp"

namespace vexo::engine::config {

namespace {

const log::Logger kLog{"vexo_engine::dns_config"};

EngineError invalid(std::string text) { return EngineError::InvalidConfig(std::move(text)); }

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

using encoding::ascii_lower;

// A decimal port; leading zeros are allowed, an empty text is not.
std::optional<std::uint16_t> parse_port_digits(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (!is_ascii_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// Dotted decimal only (no shortened or octal forms).
std::optional<BindAddress> parse_ipv4(std::string_view text) {
  auto ip = BindAddress::parse_ip(text);
  if (!ip || ip->v6) return std::nullopt;
  return ip;
}

// The URL reader's view of an address: it drops surrounding control
// characters and spaces, and tabs and line breaks anywhere.
std::string url_cleaned(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && static_cast<unsigned char>(text[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(text[end - 1]) <= 0x20) --end;
  std::string out;
  out.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) {
    if (text[i] != '\t' && text[i] != '\n' && text[i] != '\r') out.push_back(text[i]);
  }
  return out;
}

// Schemes whose URLs must have a host.
bool needs_host(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
}

struct Transport {
  DnsNetMode net;
  std::uint16_t port;
};

std::optional<Transport> transport_of(std::string_view scheme) {
  if (scheme == "udp") return Transport{DnsNetMode::Udp, 53};
  if (scheme == "tcp") return Transport{DnsNetMode::Tcp, 53};
  if (scheme == "tls") return Transport{DnsNetMode::DoT, 853};
  if (scheme == "https") return Transport{DnsNetMode::DoH, 443};
  if (scheme == "dhcp") return Transport{DnsNetMode::Dhcp, 0};
  return std::nullopt;
}

struct QueryParams {
  std::optional<std::string> iface;
  std::optional<std::string> proxy;
};

// Items split at '&', not percent-decoded.
QueryParams query_params(std::string_view query) {
  QueryParams out;
  std::size_t start = 0;
  while (true) {
    std::size_t amp = query.find('&', start);
    std::string_view item = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (!out.iface && item.starts_with("interface=")) out.iface = std::string(item.substr(10));
    if (!out.proxy) {
      if (item.starts_with("proxy=")) out.proxy = std::string(item.substr(6));
      else if (item.find('=') == std::string_view::npos) out.proxy = std::string(item);
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return out;
}

std::expected<NameServer, EngineError> parse_one_name_server(std::string_view entry, std::size_t position,
                                                             const InterfaceLookup& interfaces) {
  std::string address;
  if (entry.find("://") != std::string_view::npos) {
    address = std::string(entry);
  } else if (entry.find(':') == std::string_view::npos || entry.starts_with('[')) {
    address = fmt::format("udp://{}", entry);
  } else {
    // A colon without brackets: a bare IPv6 address.
    address = fmt::format("udp://[{}]", entry);
  }

  std::string cleaned = url_cleaned(address);
  auto parsed = boost::urls::parse_uri(boost::urls::string_view(cleaned.data(), cleaned.size()));
  if (!parsed) return std::unexpected(invalid(fmt::format("invalid dns server: {}", address)));
  const boost::urls::url_view& url = *parsed;
  std::string scheme = ascii_lower(std::string_view(url.scheme().data(), url.scheme().size()));

  std::optional<std::uint16_t> port;
  if (url.has_port() && !url.port().empty()) {
    port = parse_port_digits(std::string_view(url.port().data(), url.port().size()));
    if (!port) return std::unexpected(invalid(fmt::format("invalid dns server: {}", address)));
  }

  NameServerHost host;
  switch (url.host_type()) {
    case boost::urls::host_type::ipv6: {
      auto text = url.encoded_host();
      std::string_view inner(text.data(), text.size());
      if (inner.size() >= 2 && inner.front() == '[' && inner.back() == ']') inner = inner.substr(1, inner.size() - 2);
      auto ip = BindAddress::parse_ip(inner);
      if (!ip || !ip->v6) return std::unexpected(invalid(fmt::format("invalid dns server: {}", address)));
      host.value = *ip;
      break;
    }
    case boost::urls::host_type::ipvfuture:
      return std::unexpected(invalid(fmt::format("invalid dns server: {}", address)));
    case boost::urls::host_type::ipv4:
    case boost::urls::host_type::name: {
      auto text = url.encoded_host();
      std::string name(text.data(), text.size());
      if (name.empty()) {
        if (needs_host(scheme)) return std::unexpected(invalid(fmt::format("invalid dns server: {}", address)));
        return std::unexpected(invalid(fmt::format("invalid dns server: no host found in {}", address)));
      }
      if (auto ip = parse_ipv4(name)) {
        host.value = *ip;
      } else {
        // Host names of web URLs compare without case.
        host.value = needs_host(scheme) ? ascii_lower(name) : std::move(name);
      }
      break;
    }
    case boost::urls::host_type::none:
    default:
      if (needs_host(scheme)) return std::unexpected(invalid(fmt::format("invalid dns server: {}", address)));
      return std::unexpected(invalid(fmt::format("invalid dns server: no host found in {}", address)));
  }

  QueryParams params;
  if (url.has_query()) {
    auto query = url.encoded_query();
    params = query_params(std::string_view(query.data(), query.size()));
  }
  // The product's configurations name a server's proxy after "#"
  // ("1.1.1.1#proxy=PROXY"); the same items count there, the query's first.
  if (url.has_fragment() && !url.encoded_fragment().empty()) {
    auto fragment = url.encoded_fragment();
    QueryParams more = query_params(std::string_view(fragment.data(), fragment.size()));
    if (!params.iface) params.iface = std::move(more.iface);
    if (!params.proxy) params.proxy = std::move(more.proxy);
  }

  auto transport = transport_of(scheme);
  if (!transport) {
    return std::unexpected(invalid(fmt::format("DNS nameserver [{}] unsupported scheme: {}", position, scheme)));
  }

  NameServer out;
  out.net = transport->net;
  out.host = std::move(host);
  out.port = port.value_or(transport->port);
  out.proxy = std::move(params.proxy);
  if (params.iface) {
    if (*params.iface == "auto") {
      out.iface = interfaces.preferred ? interfaces.preferred() : std::nullopt;
      if (!out.iface) return std::unexpected(invalid("DNS nameserver [auto] no outbound interface found"));
    } else {
      out.iface = interfaces.by_name ? interfaces.by_name(*params.iface) : std::nullopt;
      if (!out.iface) {
        return std::unexpected(
            invalid(fmt::format("DNS nameserver [{}] invalid interface: {}", position, *params.iface)));
      }
    }
  }
  return out;
}

// ---------------------------------------------------------------- listener records

ReadResult<SocketAddress> read_socket_address(const YamlValue& value) {
  auto text = read_text(value);
  if (!text) return std::unexpected(std::move(text.error()));
  auto addr = parse_socket_address(*text);
  if (!addr) return std::unexpected(ReadError{"invalid socket address syntax", value.mark()});
  return *addr;
}

using L = DnsTlsListenOptions;
constexpr auto kAddr = required("addr", &L::addr, read_socket_address);
constexpr auto kCaCert = optional("ca-cert", &L::ca_cert, read_text);
constexpr auto kCaKey = optional("ca-key", &L::ca_key, read_text);
// DoT has no host name of its own.
constexpr auto kDotFields = fields(kAddr, kCaCert, kCaKey);
constexpr auto kDohFields = fields(kAddr, kCaCert, kCaKey, optional("hostname", &L::hostname, read_text));

std::expected<std::optional<IpNetwork>, EngineError> subnet_of(const std::optional<std::string>& text, bool v6) {
  if (!text) return std::optional<IpNetwork>{};
  auto net = parse_ip_network(*text);
  if (!net || net->v6 != v6) {
    return std::unexpected(
        invalid(fmt::format("invalid edns-client-subnet {} network: {}", v6 ? "ipv6" : "ipv4", *text)));
  }
  return std::optional<IpNetwork>(*net);
}

// The pool hands out addresses of an IPv4 network and needs at least the
// two positions a /30 gives; smaller or larger ranges make its arithmetic
// wrap outside the network.
bool usable_fake_ip_range(const IpNetwork& range) { return !range.v6 && range.prefix >= 1 && range.prefix <= 30; }

}  // namespace

// ---------------------------------------------------------------- texts

std::string_view dns_net_mode_text(DnsNetMode mode) {
  switch (mode) {
    case DnsNetMode::Udp:
      return "UDP";
    case DnsNetMode::Tcp:
      return "TCP";
    case DnsNetMode::DoT:
      return "DoT";
    case DnsNetMode::DoH:
      return "DoH";
    case DnsNetMode::Dhcp:
      return "DHCP";
  }
  return "UDP";
}

std::string NameServerHost::to_string() const {
  if (const auto* d = domain()) return *d;
  return std::get<BindAddress>(value).to_string();
}

std::string NameServer::to_string() const {
  std::string_view scheme = "udp";
  switch (net) {
    case DnsNetMode::Udp:
      scheme = "udp";
      break;
    case DnsNetMode::Tcp:
      scheme = "tcp";
      break;
    case DnsNetMode::DoT:
      scheme = "tls";
      break;
    case DnsNetMode::DoH:
      scheme = "https";
      break;
    case DnsNetMode::Dhcp:
      return fmt::format("dhcp://{}", host.to_string());
  }
  return fmt::format("{}://{}", scheme, encoding::join_host_port(host.to_string(), port));
}

std::string SocketAddress::to_string() const { return encoding::join_host_port(ip.to_string(), port); }

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  SocketAddress out;
  if (text.starts_with('[')) {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    auto ip = BindAddress::parse_ip(text.substr(1, close - 1));
    if (!ip || !ip->v6) return std::nullopt;
    auto port = parse_port_digits(text.substr(close + 2));
    if (!port) return std::nullopt;
    out.ip = *ip;
    out.port = *port;
    return out;
  }
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto ip = parse_ipv4(text.substr(0, colon));
  auto port = parse_port_digits(text.substr(colon + 1));
  if (!ip || !port) return std::nullopt;
  out.ip = *ip;
  out.port = *port;
  return out;
}

bool is_valid_domain_key(std::string_view name) {
  if (name.empty() || name.ends_with('.')) return false;
  // A leading empty label is the trie's wildcard form; later ones are not.
  std::size_t dot = name.find('.');
  while (dot != std::string_view::npos) {
    std::size_t next = name.find('.', dot + 1);
    if (next == dot + 1) return false;
    dot = next;
  }
  return true;
}

// ---------------------------------------------------------------- listener records

ReadResult<DoHConfig> read_doh_config(const YamlValue& value) { return read_record(value, "DoHConfig", kDohFields); }

ReadResult<DoTConfig> read_dot_config(const YamlValue& value) { return read_record(value, "DoTConfig", kDotFields); }

ReadResult<DoH3Config> read_doh3_config(const YamlValue& value) { return read_record(value, "DoH3Config", kDohFields); }

// ---------------------------------------------------------------- steps

std::expected<std::vector<NameServer>, EngineError> parse_name_server(std::span<const std::string> addresses,
                                                                      const InterfaceLookup& interfaces) {
  std::vector<NameServer> out;
  out.reserve(addresses.size());
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (addresses[i] == "system") {
      kLog.warn("'system' is not supported as dns nameserver, skipping");
      continue;
    }
    auto server = parse_one_name_server(addresses[i], i, interfaces);
    if (!server) return std::unexpected(std::move(server.error()));
    out.push_back(std::move(*server));
  }
  return out;
}

std::expected<DnsHosts, EngineError> build_hosts(const std::map<std::string, std::string>& hosts) {
  DnsHosts out;
  out.reserve(hosts.size() + 1);
  out.push_back(HostEntry{"localhost", BindAddress::localhost()});
  for (const auto& [name, text] : hosts) {
    auto ip = BindAddress::parse_ip(text);
    if (!ip) return std::unexpected(invalid(fmt::format("invalid address for hosts entry {}: {}", name, text)));
    if (!is_valid_domain_key(name)) continue;
    // A later insert of the same name replaces the value, as in the trie.
    auto same = std::find_if(out.begin(), out.end(), [&](const HostEntry& e) { return e.name == name; });
    if (same != out.end()) same->address = *ip;
    else out.push_back(HostEntry{name, *ip});
  }
  return out;
}

std::expected<std::vector<std::pair<std::string, NameServer>>, EngineError> parse_nameserver_policy(
    std::span<const std::pair<std::string, std::string>> policy, const InterfaceLookup& interfaces) {
  std::vector<std::pair<std::string, NameServer>> out;
  out.reserve(policy.size());
  for (const auto& [pattern, address] : policy) {
    auto servers = parse_name_server(std::span<const std::string>(&address, 1), interfaces);
    if (!servers) return std::unexpected(std::move(servers.error()));
    if (!is_valid_domain_key(pattern)) {
      return std::unexpected(invalid(fmt::format("DNS ResolverRule invalid domain: {}", pattern)));
    }
    // "system" was skipped with its warning: the pattern then has no server
    // of its own and follows the main name servers.
    if (servers->empty()) continue;
    out.emplace_back(pattern, std::move(servers->front()));
  }
  return out;
}

std::expected<std::map<std::string, std::vector<BindAddress>>, EngineError> parse_proxy_server_pins(
    std::span<const std::pair<std::string, std::vector<std::string>>> pins) {
  std::map<std::string, std::vector<BindAddress>> out;
  for (const auto& [domain, addresses] : pins) {
    if (addresses.empty()) continue;
    std::string_view key = domain;
    while (key.ends_with('.')) key.remove_suffix(1);
    auto& list = out[ascii_lower(key)];
    for (const auto& text : addresses) {
      std::string_view trimmed = text;
      while (!trimmed.empty() && (trimmed.front() == ' ' || (trimmed.front() >= '\t' && trimmed.front() <= '\r'))) {
        trimmed.remove_prefix(1);
      }
      while (!trimmed.empty() && (trimmed.back() == ' ' || (trimmed.back() >= '\t' && trimmed.back() <= '\r'))) {
        trimmed.remove_suffix(1);
      }
      auto ip = BindAddress::parse_ip(trimmed);
      if (!ip) return std::unexpected(invalid("a proxy-server-pins address does not parse"));
      if (std::find(list.begin(), list.end(), *ip) == list.end()) list.push_back(*ip);
    }
  }
  return out;
}

std::expected<std::vector<IpNetwork>, EngineError> parse_cidr_list(std::span<const std::string> networks) {
  std::vector<IpNetwork> out;
  out.reserve(networks.size());
  for (const auto& text : networks) {
    auto net = parse_ip_network(text);
    if (!net) return std::unexpected(invalid(net.error().text()));
    out.push_back(*net);
  }
  return out;
}

std::expected<SocketAddress, EngineError> parse_dns_listen_addr(std::string_view text) {
  std::string completed = text.starts_with(':') ? fmt::format("0.0.0.0{}", text) : std::string(text);
  auto addr = parse_socket_address(completed);
  if (!addr) return std::unexpected(invalid(fmt::format("invalid dns listen address: {}", text)));
  return *addr;
}

std::expected<DnsListenConfig, EngineError> parse_dns_listen(const std::optional<DNSListen>& listen) {
  DnsListenConfig out;
  if (!listen) return out;
  if (const std::string* text = listen->text()) {
    auto addr = parse_dns_listen_addr(*text);
    if (!addr) return std::unexpected(std::move(addr.error()));
    out.udp = *addr;
    return out;
  }
  for (const auto& [key, value] : *listen->entries()) {
    if (key == "udp" || key == "tcp") {
      if (!value.is_text()) {
        return std::unexpected(
            invalid(fmt::format("invalid {} dns listen address - must be string: {}", key, value.describe())));
      }
      auto addr = parse_dns_listen_addr(value.scalar_text());
      if (!addr) return std::unexpected(std::move(addr.error()));
      (key == "udp" ? out.udp : out.tcp) = *addr;
    } else if (key == "doh" || key == "dot" || key == "doh3") {
      auto read = key == "doh"   ? read_doh_config(value)
                  : key == "dot" ? read_dot_config(value)
                                 : read_doh3_config(value);
      if (!read) {
        return std::unexpected(
            invalid(fmt::format("invalid {} dns listen config: {}", key, format_read_error(read.error()))));
      }
      (key == "doh" ? out.doh : key == "dot" ? out.dot : out.doh3) = std::move(*read);
    } else {
      return std::unexpected(invalid(fmt::format("invalid dns listen address: {}", key)));
    }
  }
  return out;
}

std::optional<DnsConfig> rule_dns_config(const DnsConfig& config) {
  if (!config.rule_nameservers) return std::nullopt;
  DnsConfig out;
  out.nameservers = *config.rule_nameservers;
  out.default_nameservers = config.default_nameservers;
  out.hosts = config.hosts;
  out.client_subnet = config.client_subnet;
  out.routing_mark = config.routing_mark;
  out.ipv6 = config.ipv6;
  out.enable = true;
  out.enhanced_mode = EnhancedMode::Normal;
  out.store_fake_ip = false;
  out.fallback_filter = DnsFallbackFilter{.geoip = false, .geoip_code = {}, .ipcidr = std::nullopt, .domain = {}};
  // Not consulted in normal mode.
  out.fake_ip_range = IpNetwork{};
  return out;
}

std::expected<DnsConfig, EngineError> convert_dns_config(const DnsSection& dns, const DnsConfigInputs& inputs) {
  const InterfaceLookup& interfaces = inputs.interfaces;
  DnsConfig out;

  if (dns.enable && dns.nameserver.empty()) return std::unexpected(invalid("dns enabled, no nameserver specified"));
  auto nameservers = parse_name_server(dns.nameserver, interfaces);
  if (!nameservers) return std::unexpected(std::move(nameservers.error()));
  out.nameservers = std::move(*nameservers);

  auto fallback = parse_name_server(dns.fallback, interfaces);
  if (!fallback) return std::unexpected(std::move(fallback.error()));
  out.fallback = std::move(*fallback);

  auto policy = parse_nameserver_policy(dns.nameserver_policy, interfaces);
  if (!policy) return std::unexpected(std::move(policy.error()));
  out.nameserver_policy = std::move(*policy);

  auto pins = parse_proxy_server_pins(dns.proxy_server_pins);
  if (!pins) return std::unexpected(std::move(pins.error()));
  out.proxy_server_pins = std::move(*pins);

  if (dns.default_nameserver.empty()) return std::unexpected(invalid("default nameserver empty"));
  auto defaults = parse_name_server(dns.default_nameserver, interfaces);
  if (!defaults) return std::unexpected(std::move(defaults.error()));
  if (std::any_of(defaults->begin(), defaults->end(), [](const NameServer& s) { return s.host.is_domain(); })) {
    return std::unexpected(invalid("default dns must be ip address"));
  }
  out.default_nameservers = std::move(*defaults);

  auto optional_list = [&](const std::vector<std::string>& list, std::string_view key,
                           std::optional<std::vector<NameServer>>& field) -> std::optional<EngineError> {
    if (list.empty()) return std::nullopt;
    auto servers = parse_name_server(list, interfaces);
    if (!servers) return std::move(servers.error());
    if (servers->empty()) return invalid(fmt::format("{} has no usable entries (all skipped)", key));
    field = std::move(*servers);
    return std::nullopt;
  };
  if (auto e = optional_list(dns.proxy_server_nameserver, "proxy-server-nameserver", out.proxy_server_nameservers)) {
    return std::unexpected(std::move(*e));
  }
  if (auto e = optional_list(dns.rule_nameserver, "rule-nameserver", out.rule_nameservers)) {
    return std::unexpected(std::move(*e));
  }

  if (dns.edns_client_subnet) {
    const EdnsClientSubnet& ecs = *dns.edns_client_subnet;
    auto v4 = subnet_of(ecs.ipv4, false);
    if (!v4) return std::unexpected(std::move(v4.error()));
    auto v6 = subnet_of(ecs.ipv6, true);
    if (!v6) return std::unexpected(std::move(v6.error()));
    if (!*v4 && !*v6) return std::unexpected(invalid("edns-client-subnet requires at least one of ipv4/ipv6"));
    out.client_subnet = ClientSubnet{*v4, *v6};
  }

  out.ipv6 = dns.ipv6 && inputs.ipv6;

  out.fallback_filter.geoip = dns.fallback_filter.geoip;
  out.fallback_filter.geoip_code = dns.fallback_filter.geoip_code;
  std::transform(out.fallback_filter.geoip_code.begin(), out.fallback_filter.geoip_code.end(),
                 out.fallback_filter.geoip_code.begin(),
                 [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; });
  if (auto networks = parse_cidr_list(dns.fallback_filter.ipcidr)) {
    out.fallback_filter.ipcidr = std::move(*networks);
  } else {
    kLog.debug("fallback-filter ipcidr does not parse; the filter has no networks");
  }
  out.fallback_filter.domain = dns.fallback_filter.domain;

  auto listen = parse_dns_listen(dns.listen);
  if (!listen) return std::unexpected(std::move(listen.error()));
  out.listen = std::move(*listen);

  auto range = parse_ip_network(dns.fake_ip_range);
  if (!range) return std::unexpected(invalid("invalid fake ip range"));
  if (dns.enhanced_mode == EnhancedMode::FakeIp && !usable_fake_ip_range(*range)) {
    return std::unexpected(invalid(
        fmt::format("fake-ip-range must be an IPv4 network with a prefix length from 1 to 30 in fake-ip mode: {}",
                    dns.fake_ip_range)));
  }
  out.fake_ip_range = *range;

  out.fake_ip_filter = dns.fake_ip_filter;

  if (dns.use_hosts && !inputs.hosts.empty()) {
    if (auto hosts = build_hosts(inputs.hosts)) {
      out.hosts = std::move(*hosts);
    } else {
      kLog.debug("a hosts address does not parse; no hosts table");
    }
  } else {
    out.hosts = DnsHosts{HostEntry{"localhost", BindAddress::localhost()}};
  }

  out.enable = dns.enable;
  out.enhanced_mode = dns.enhanced_mode;
  out.routing_mark = inputs.routing_mark;
  out.store_fake_ip = inputs.store_fake_ip;
  return out;
}

}  // namespace vexo::engine::config
