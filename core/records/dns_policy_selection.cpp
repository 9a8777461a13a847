/*
 * Picks single facts out of configuration entries, and answers with nothing when an entry does not
 * fit. Entries that must be texts go through one type check first, so a number or a mapping is
 * refused before any parsing. The address test gives a bare text a scheme, lets the URL parser
 * find the host, and decides by the kind of host.
 */
#include "core/records/dns_policy_selection.hpp"

#include "base/encoding/text.hpp"
#include "core/records/proxy_mapping.hpp"

namespace vexo::core::records {
namespace {

using engine::schema::YamlValue;

std::optional<std::string> text_of(const YamlValue& value) {
  if (!value.is_text()) return std::nullopt;
  return value.scalar_text();
}

}  // namespace

std::optional<std::string> match_rule_target(const YamlValue& entry) {
  auto text = text_of(entry);
  if (!text) return std::nullopt;
  std::string_view line(*text);
  auto comma = line.find(',');
  // Without a comma, substr(0, npos) is the whole line, so a lone "MATCH" passes the first test.
  // The npos test must refuse it, or comma + 1 would wrap to 0 and "MATCH" would become its own
  // target.
  if (encoding::trim_white_space(line.substr(0, comma)) != "MATCH" || comma == std::string_view::npos) {
    return std::nullopt;
  }
  auto rest = line.substr(comma + 1);
  return std::string(encoding::trim_white_space(rest.substr(0, rest.find(','))));
}

bool is_plain_resolver_address(std::string_view text) {
  std::string url;
  if (text.find("://") != std::string_view::npos) {
    url = text;
  } else if (text.find(':') == std::string_view::npos || text.find('[') != std::string_view::npos) {
    url = "udp://" + std::string(text);
  } else {
    url = "udp://[" + std::string(text) + "]";
  }
  auto host = url_host(url);
  if (!host) return false;
  switch (host->kind) {
    case UrlHostKind::Ipv4:
    case UrlHostKind::Ipv6:
      return true;
    case UrlHostKind::Opaque:
      // A scheme such as udp is not special in the URL Standard, so its IPv4 host stays opaque
      // text and must be parsed here.
      return parse_ipv4_dotted(host->name).has_value();
    case UrlHostKind::Domain:
    case UrlHostKind::Empty:
      return false;
  }
  return false;
}

std::optional<std::string> plain_resolver_entry(const YamlValue& entry) {
  auto text = text_of(entry);
  if (!text || !is_plain_resolver_address(*text)) return std::nullopt;
  return text;
}

std::optional<std::string> proxy_server_host_name(const YamlValue& entry) {
  const std::string* server = member_server_name(entry);
  if (!server) return std::nullopt;
  auto trimmed = encoding::trim_white_space(*server);
  if (trimmed.empty() || parse_ip_address(trimmed)) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace vexo::core::records
