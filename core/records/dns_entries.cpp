/*
 * Sorts and rewrites DNS entries by their text. The resolver and socket address routines first
 * reduce an entry to its bare form and then let the address parsers decide; the proxy routines
 * look only at what follows the first "#". Results keep the order of the input.
 */
#include "core/records/dns_entries.hpp"

#include <algorithm>

#include "base/encoding/text.hpp"
#include "base/log/log.hpp"

namespace vexo::core::records {
namespace {

constexpr log::Logger kLog{"vexo_wg_core::dns_policy"};
constexpr std::uint16_t kDnsPort = 53;

// The entry trimmed of white space, without a leading "udp://".
std::string_view bare_entry(std::string_view entry) {
  auto text = encoding::trim_white_space(entry);
  // Trimming comes first, or a leading space would hide the scheme. The match is case-sensitive,
  // and the result is a view into the caller's entry.
  if (text.starts_with("udp://")) text.remove_prefix(6);
  return text;
}

}  // namespace

std::optional<std::string> wireguard_resolver_entry(std::string_view entry) {
  auto text = bare_entry(entry);
  if (parse_ip_address(text) || parse_socket_address(text)) return std::string(text);
  kLog.warn("DNS entry skipped for the WireGuard tunnel: not a plain resolver address",
            {{"entry", std::string(entry)}});
  return std::nullopt;
}

std::vector<std::string> wireguard_resolver_entries(std::span<const std::string> entries) {
  std::vector<std::string> out;
  for (const auto& entry : entries) {
    if (auto kept = wireguard_resolver_entry(entry)) out.push_back(std::move(*kept));
  }
  return out;
}

std::span<const std::string> first_non_empty_list(std::span<const std::span<const std::string>> lists) {
  // The returned span views the caller's strings, so they must outlive it.
  for (auto list : lists) {
    if (!list.empty()) return list;
  }
  return {};
}

std::vector<SocketAddress> dns_entries_to_socket_addresses(std::span<const std::string> entries) {
  std::vector<SocketAddress> out;
  for (const auto& entry : entries) {
    auto text = bare_entry(entry);
    if (text.find("://") != std::string_view::npos || text.find('#') != std::string_view::npos) continue;
    std::optional<SocketAddress> address = parse_socket_address(text);
    if (!address) {
      if (auto ip = parse_ip_address(text)) address = SocketAddress{*ip, kDnsPort};
    }
    // A handful of entries: a linear look for repeats is enough.
    if (address && std::find(out.begin(), out.end(), *address) == out.end()) out.push_back(*address);
  }
  return out;
}

std::string append_proxy_param(std::string_view entry, std::string_view outbound) {
  std::string out(entry);
  // Any "#" blocks the addition, even one followed by unrelated parameters.
  if (entry.find('#') == std::string_view::npos) {
    out += "#proxy=";
    out += outbound;
  }
  return out;
}

std::vector<std::string> first_plain_resolver_list(std::span<const std::span<const std::string>> candidates) {
  for (auto candidate : candidates) {
    auto kept = wireguard_resolver_entries(candidate);
    if (!kept.empty()) return kept;
  }
  return {};
}

std::vector<engine::schema::YamlValue> route_dns_entries_through(std::span<const std::string> entries,
                                                                 std::string_view outbound) {
  std::vector<engine::schema::YamlValue> out;
  out.reserve(entries.size());
  for (const auto& entry : entries) out.push_back(engine::schema::YamlValue::text(append_proxy_param(entry, outbound)));
  return out;
}

bool is_direct_dns_entry(std::string_view entry) {
  auto hash = entry.find('#');
  if (hash == std::string_view::npos) return true;
  auto rest = entry.substr(hash + 1);
  while (true) {
    auto amp = rest.find('&');
    // Without a further "&", amp is npos and substr takes all that remains.
    auto piece = rest.substr(0, amp);
    if (piece.starts_with("proxy=") || piece.find('=') == std::string_view::npos) return false;
    // This must come before the step below: npos + 1 wraps to 0, so nothing would be removed and
    // the loop would never end.
    if (amp == std::string_view::npos) return true;
    rest.remove_prefix(amp + 1);
  }
}

}  // namespace vexo::core::records
