#include "engine/config/dns_section.hpp"

#include <fmt/format.h>

#include <array>

#include "engine/schema/outbound_common.hpp"

namespace vexo::engine::config {

namespace {

constexpr std::array<RecordKey, 16> kDnsKeys{{
    {"enable"},
    {"ipv6"},
    {"use-hosts"},
    {"nameserver"},
    {"fallback"},
    {"fallback-filter"},
    {"listen"},
    {"enhanced-mode"},
    {"fake-ip-range"},
    {"fake-ip-filter"},
    {"default-nameserver"},
    {"proxy-server-nameserver"},
    {"proxy-server-pins"},
    {"rule-nameserver"},
    {"nameserver-policy"},
    {"edns-client-subnet"},
}};
constexpr std::array<RecordKey, 4> kFallbackFilterKeys{{{"geoip"}, {"geoip-code"}, {"ipcidr"}, {"domain"}}};
constexpr std::array<RecordKey, 2> kEdnsKeys{{{"ipv4"}, {"ipv6"}}};

constexpr std::array<std::string_view, 3> kEnhancedModes{"normal", "fake-ip", "redir-host"};

using TextPairs = std::vector<std::pair<std::string, std::string>>;
using TextListPairs = std::vector<std::pair<std::string, std::vector<std::string>>>;

// Keys stay in document order; the YAML reader has already refused a key
// given twice.
ReadResult<TextPairs> read_text_pairs(const YamlValue& value) {
  auto entries = read_mapping(value);
  if (!entries) return std::unexpected(std::move(entries.error()));
  TextPairs out;
  out.reserve(entries->size());
  for (auto& [key, item] : *entries) {
    auto text = read_text(*item);
    if (!text) return std::unexpected(key_error(key, std::move(text.error())));
    out.emplace_back(std::move(key), std::move(*text));
  }
  return out;
}

ReadResult<TextListPairs> read_text_list_pairs(const YamlValue& value) {
  auto entries = read_mapping(value);
  if (!entries) return std::unexpected(std::move(entries.error()));
  TextListPairs out;
  out.reserve(entries->size());
  for (auto& [key, item] : *entries) {
    auto list = read_text_list(*item);
    if (!list) return std::unexpected(key_error(key, std::move(list.error())));
    out.emplace_back(std::move(key), std::move(*list));
  }
  return out;
}

std::vector<std::string> default_nameservers() {
  return {std::string(kDefaultNameservers[0]), std::string(kDefaultNameservers[1])};
}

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
  auto rec = Record::read(value, "FallbackFilter", kFallbackFilterKeys);
  if (!rec) return std::unexpected(std::move(rec.error()));
  FallbackFilter out;
  FieldTaker take(*rec);
  take.value_or("geoip", read_flag, true, out.geoip)
      .value_or("geoip-code", read_text, "CN", out.geoip_code)
      .value_or("ipcidr", read_text_list, std::vector<std::string>{}, out.ipcidr)
      .value_or("domain", read_text_list, std::vector<std::string>{}, out.domain);
  if (!take.ok()) return std::unexpected(std::move(take).error());
  return out;
}

ReadResult<EdnsClientSubnet> read_edns_client_subnet(const YamlValue& value) {
  auto rec = Record::read(value, "EdnsClientSubnet", kEdnsKeys, RecordOptions{.null_is_empty = false});
  if (!rec) return std::unexpected(std::move(rec.error()));
  EdnsClientSubnet out;
  FieldTaker take(*rec);
  take.optional("ipv4", read_text, out.ipv4).optional("ipv6", read_text, out.ipv6);
  if (!take.ok()) return std::unexpected(std::move(take).error());
  return out;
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

ReadResult<DnsSection> read_dns_section(const YamlValue& value) {
  auto rec = Record::read(value, "DNS", kDnsKeys);
  if (!rec) return std::unexpected(std::move(rec.error()));
  DnsSection out;
  const std::vector<std::string> none;
  FieldTaker take(*rec);
  take.value_or("enable", read_flag, false, out.enable)
      .value_or("ipv6", read_flag, false, out.ipv6)
      .value_or("use-hosts", read_flag, true, out.use_hosts)
      .value_or("nameserver", read_text_list, none, out.nameserver)
      .value_or("fallback", read_text_list, none, out.fallback)
      .value_or("fallback-filter", read_fallback_filter, FallbackFilter{}, out.fallback_filter)
      .optional("listen", read_dns_listen, out.listen)
      .value_or("enhanced-mode", read_enhanced_mode, EnhancedMode::Normal, out.enhanced_mode)
      .value_or("fake-ip-range", read_text, kDefaultFakeIpRange, out.fake_ip_range)
      .value_or("fake-ip-filter", read_text_list, none, out.fake_ip_filter)
      .value_or("default-nameserver", read_text_list, default_nameservers(), out.default_nameserver)
      .value_or("proxy-server-nameserver", read_text_list, none, out.proxy_server_nameserver)
      .value_or("proxy-server-pins", read_text_list_pairs, TextListPairs{}, out.proxy_server_pins)
      .value_or("rule-nameserver", read_text_list, none, out.rule_nameserver)
      .value_or("nameserver-policy", read_text_pairs, TextPairs{}, out.nameserver_policy)
      .optional("edns-client-subnet", read_edns_client_subnet, out.edns_client_subnet);
  if (!take.ok()) return std::unexpected(std::move(take).error());
  return out;
}

}  // namespace vexo::engine::config
