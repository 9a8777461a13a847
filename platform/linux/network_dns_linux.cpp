#include "platform/linux/network_dns_linux.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/files.hpp"

namespace vexo::platform {
namespace {

// resolv.conf and the sysfs attributes are small; sysfs reports 4096.
constexpr std::uint64_t kNdnsResolvConfCap = 64 * 1024;
constexpr std::uint64_t kNdnsSysAttributeCap = 64 * 1024;

const IpBytes kNdnsResolvedStub = IpBytes::v4_of({127, 0, 0, 53});

std::optional<std::string> ndns_read_small(const std::filesystem::path& path, std::uint64_t cap) {
  auto text = read_regular_text(path, cap, FileLinks::Follow);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// A kernel interface name never holds "/" nor is "." or ".."; anything
// else is not looked up as a path.
bool ndns_plain_interface_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

void ndns_add_new(std::vector<IpBytes>& out, const IpBytes& ip) {
  if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
}

}  // namespace

LinuxNetworkDns::LinuxNetworkDns(NetworkDnsPaths paths, std::shared_ptr<NetworkInterfaces> interfaces)
    : paths_(std::move(paths)), interfaces_(std::move(interfaces)) {}

std::vector<IpBytes> LinuxNetworkDns::system_servers() const {
  const auto text = ndns_read_small(paths_.resolv_conf, kNdnsResolvConfCap);
  if (!text) return {};
  const std::vector<IpBytes> listed = resolv_conf_servers(*text);
  if (std::find(listed.begin(), listed.end(), kNdnsResolvedStub) == listed.end()) return listed;
  std::vector<IpBytes> out;
  if (const auto upstream = ndns_read_small(paths_.resolved_upstream, kNdnsResolvConfCap)) {
    for (const IpBytes& ip : resolv_conf_servers(*upstream)) {
      if (ip != kNdnsResolvedStub) ndns_add_new(out, ip);
    }
  }
  // The stub itself stays last: without an upstream list the reading sees
  // only it, and it is no server of the network.
  for (const IpBytes& ip : listed) ndns_add_new(out, ip);
  return out;
}

std::uint32_t LinuxNetworkDns::interface_type(const std::string& name) const {
  if (!ndns_plain_interface_name(name)) return kIfTypeOther;
  const std::filesystem::path dir = paths_.sys_class_net / name;
  std::error_code ec;
  if (std::filesystem::exists(dir / "wireless", ec) || std::filesystem::exists(dir / "phy80211", ec)) {
    return kIfTypeWireless;
  }
  if (const auto uevent = ndns_read_small(dir / "uevent", kNdnsSysAttributeCap)) {
    std::string_view rest = *uevent;
    while (!rest.empty()) {
      const auto end = rest.find('\n');
      const std::string_view line = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      if (line == "DEVTYPE=wlan") return kIfTypeWireless;
      if (line == "DEVTYPE=wwan") return kIfTypeMobile;
      if (line.starts_with("DEVTYPE=")) return kIfTypeOther;  // bridge, vlan, bond, ...
    }
  }
  if (const auto type = ndns_read_small(dir / "type", kNdnsSysAttributeCap)) {
    std::string_view t = *type;
    while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.remove_suffix(1);
    if (t == "1") return kIfTypeEthernet;
  }
  return kIfTypeOther;
}

std::expected<std::vector<DnsAdapter>, SocketError> LinuxNetworkDns::list_dns_adapters() {
  const auto interfaces = interfaces_ ? interfaces_ : network_interfaces();
  auto adapters = interfaces->list_adapters();
  if (!adapters) return std::unexpected(adapters.error());
  auto routes = interfaces->default_routes();
  if (!routes) return std::unexpected(routes.error());
  const std::vector<IpBytes> servers = system_servers();

  std::vector<DnsAdapter> out;
  for (const Adapter& adapter : *adapters) {
    if (adapter.loopback) continue;
    DnsAdapter entry;
    entry.name = adapter.name;
    entry.up = adapter.up;
    entry.if_type = interface_type(adapter.name);
    bool routed = false;
    bool seen[2] = {false, false};
    for (const DefaultRoute& route : *routes) {
      if (route.index != adapter.index) continue;
      routed = true;
      auto& metric = route.v6 ? entry.ipv6_metric : entry.ipv4_metric;
      if (!seen[route.v6] || route.metric < metric) metric = route.metric;
      seen[route.v6] = true;
      ndns_add_new(entry.gateways, route.gateway.value_or(IpBytes{route.v6, {}}));
    }
    if (routed) entry.dns_servers = servers;
    out.push_back(std::move(entry));
  }
  return out;
}

std::shared_ptr<NetworkDns> make_platform_network_dns() { return std::make_shared<LinuxNetworkDns>(); }

}  // namespace vexo::platform
