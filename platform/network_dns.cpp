/*
 * Keeps the process-wide network-DNS service in a slot and parses resolver text into name server
 * addresses. The parser walks the text line by line, cuts comments, and keeps the first word after
 * "nameserver" if it is an address.
 */
#include "platform/network_dns.hpp"

#include <arpa/inet.h>

#include <string>

#include "platform/service_slot.hpp"

namespace vexo::platform {
namespace {
ServiceSlot<NetworkDns>& network_dns_slot() {
  static ServiceSlot<NetworkDns> instance(make_platform_network_dns);
  return instance;
}

// Trimming '\r' as well lets files with CRLF line ends parse.
std::string_view resolv_trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::optional<IpBytes> resolv_conf_address(std::string_view text) {
  text = text.substr(0, text.find('%'));
  const std::string copy(text);
  IpBytes ip;
  if (::inet_pton(AF_INET, copy.c_str(), ip.bytes.data()) == 1) return ip;
  // IPv4 is tried first; the flag is set only for the IPv6 attempt, so it matches the family that
  // parsed.
  ip.v6 = true;
  if (::inet_pton(AF_INET6, copy.c_str(), ip.bytes.data()) == 1) return ip;
  return std::nullopt;
}
}  // namespace

std::shared_ptr<NetworkDns> network_dns() { return network_dns_slot().get(); }

void set_network_dns(std::shared_ptr<NetworkDns> service) { network_dns_slot().set(std::move(service)); }

std::vector<IpBytes> resolv_conf_servers(std::string_view text) {
  std::vector<IpBytes> out;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without '\n' empties the text and so ends the loop.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    line = resolv_trim(line.substr(0, line.find_first_of("#;")));
    constexpr std::string_view kKey = "nameserver";
    if (!line.starts_with(kKey) || line.size() == kKey.size()) continue;
    if (line[kKey.size()] != ' ' && line[kKey.size()] != '\t') continue;
    std::string_view value = resolv_trim(line.substr(kKey.size()));
    value = value.substr(0, value.find_first_of(" \t"));
    if (auto ip = resolv_conf_address(value)) out.push_back(*ip);
  }
  return out;
}

}  // namespace vexo::platform
