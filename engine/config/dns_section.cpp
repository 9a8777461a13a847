#include "engine/config/dns_section.hpp"

#include <fmt/format.h>

#include <array>

namespace vexo::engine::config {

namespace {

constexpr std::array<std::string_view, 3> kEnhancedModes{"normal", "fake-ip", "redir-host"};

using TextPairs = std::vector<std::pair<std::string, std::string>>;
using TextListPairs = std::vector<std::pair<std::string, std::vector<std::string>>>;

ReadResult<TextPairs> read_text_pairs(const YamlValue& value) { return read_named(value, read_text); }
ReadResult<TextListPairs> read_text_list_pairs(const YamlValue& value) { return read_named(value, read_text_list); }

constexpr auto kFallbackFilterFields = fields(defaulted("geoip", &FallbackFilter::geoip, read_flag),
                                              defaulted("geoip-code", &FallbackFilter::geoip_code, read_text),
                                              defaulted("ipcidr", &FallbackFilter::ipcidr, read_text_list),
                                              defaulted("domain", &FallbackFilter::domain, read_text_list));
constexpr auto kEdnsFields = fields(optional("ipv4", &EdnsClientSubnet::ipv4, read_text),
                                    optional("ipv6", &EdnsClientSubnet::ipv6, read_text));

using D = DnsSection;
constexpr auto kDnsFields = fields(
    defaulted("enable", &D::enable, read_flag), defaulted("ipv6", &D::ipv6, read_flag),
    defaulted("use-hosts", &D::use_hosts, read_flag), defaulted("nameserver", &D::nameserver, read_text_list),
    defaulted("fallback", &D::fallback, read_text_list),
    defaulted("fallback-filter", &D::fallback_filter, read_fallback_filter),
    optional("listen", &D::listen, read_dns_listen), defaulted("enhanced-mode", &D::enhanced_mode, read_enhanced_mode),
    defaulted("fake-ip-range", &D::fake_ip_range, read_text),
    defaulted("fake-ip-filter", &D::fake_ip_filter, read_text_list),
    defaulted("default-nameserver", &D::default_nameserver, read_text_list),
    defaulted("proxy-server-nameserver", &D::proxy_server_nameserver, read_text_list),
    defaulted("proxy-server-pins", &D::proxy_server_pins, read_text_list_pairs),
    defaulted("rule-nameserver", &D::rule_nameserver, read_text_list),
    defaulted("nameserver-policy", &D::nameserver_policy, read_text_pairs),
    optional("edns-client-subnet", &D::edns_client_subnet, read_edns_client_subnet));

}  // namespace

std::string_view enhanced_mode_text(EnhancedMode mode) {
  auto i = static_cast<std::size_t>(mode);
  return i < kEnhancedModes.size() ? kEnhancedModes[i] : kEnhancedModes[0];
}

ReadResult<EnhancedMode> read_enhanced_mode(const YamlValue& value) {
  if (!value.is_text()) {
    return std::unexpected(ReadError{
        fmt::format("invalid type: {}, expected an enhanced mode as a text", value.describe()), value.mark()});
  }
  for (std::size_t i = 0; i < kEnhancedModes.size(); ++i) {
    if (kEnhancedModes[i] == value.scalar_text()) return static_cast<EnhancedMode>(i);
  }
  return std::unexpected(ReadError{
      fmt::format("unknown variant `{}`, expected one of `normal`, `fake-ip`, `redir-host`", value.scalar_text()),
      value.mark()});
}

ReadResult<FallbackFilter> read_fallback_filter(const YamlValue& value) {
  return read_record(value, "FallbackFilter", kFallbackFilterFields);
}

ReadResult<EdnsClientSubnet> read_edns_client_subnet(const YamlValue& value) {
  return read_record(value, "EdnsClientSubnet", kEdnsFields, RecordOptions{.null_is_empty = false});
}

ReadResult<DNSListen> read_dns_listen(const YamlValue& value) {
  if (value.is_text()) return DNSListen{value.scalar_text()};
  if (value.is_mapping()) {
    if (auto entries = read_mapping(value)) {
      DnsListenEntries out;
      out.reserve(entries->size());
      for (auto& [key, item] : *entries) out.emplace_back(std::move(key), *item);
      return DNSListen{std::move(out)};
    }
  }
  return std::unexpected(
      ReadError{fmt::format("data did not match any variant of DNSListen (a text or a mapping with text keys), got {}",
                            value.describe()),
                value.mark()});
}

ReadResult<DnsSection> read_dns_section(const YamlValue& value) { return read_record(value, "DNS", kDnsFields); }

}  // namespace vexo::engine::config
