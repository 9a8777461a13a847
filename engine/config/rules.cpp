#include "engine/config/rules.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <cstring>

#include "base/encoding/hex.hpp"
#include "base/encoding/text.hpp"
#include "engine/crypto/cipher_helpers.hpp"

namespace vexo::engine::config {

namespace {

// White space as the line format knows it: the Unicode White_Space set, so
// a no-break space copied from a web page around a field is trimmed too.
using encoding::trim_white_space;
using encoding::ascii_iequals;

bool is_composite_kind(std::string_view kind) {
  return ascii_iequals(kind, "AND") || ascii_iequals(kind, "OR") || ascii_iequals(kind, "NOT");
}

bool has_no_resolve(std::span<const std::string> options) {
  return std::any_of(options.begin(), options.end(), [](const std::string& o) { return o == "no-resolve"; });
}

std::optional<std::uint16_t> port_number(std::string_view text) {
  auto n = parse_decimal_unsigned(trim_white_space(text), 65535);
  if (!n) return std::nullopt;
  return static_cast<std::uint16_t>(*n);
}

// One port or "first-last". A reversed range would never match anything,
// so it is refused like a bad number rather than kept as a dead rule.
std::optional<PortRange> parse_port_range(std::string_view payload) {
  auto dash = payload.find('-');
  auto start = port_number(payload.substr(0, dash));
  if (!start) return std::nullopt;
  if (dash == std::string_view::npos) return PortRange{*start, *start};
  auto end = port_number(payload.substr(dash + 1));
  if (!end || *end < *start) return std::nullopt;
  return PortRange{*start, *end};
}

std::string port_range_text(const PortRange& r) {
  return r.start == r.end ? fmt::format("{}", r.start) : fmt::format("{}-{}", r.start, r.end);
}

EngineError invalid(std::string text) { return EngineError::InvalidConfig(std::move(text)); }

bool has_key(const YamlValue& mapping, std::string_view key) { return mapping.find(key) != nullptr; }

}  // namespace

// ---------------------------------------------------------------- IP networks

// ---------------------------------------------------------------- rule records

std::string rule_kind_text(const Rule& rule) {
  struct Kind {
    std::string operator()(const DomainRule&) const { return "DOMAIN"; }
    std::string operator()(const DomainSuffixRule&) const { return "DOMAIN-SUFFIX"; }
    std::string operator()(const DomainRegexRule&) const { return "DOMAIN-REGEX"; }
    std::string operator()(const DomainKeywordRule&) const { return "DOMAIN-KEYWORD"; }
    std::string operator()(const GeoIpRule&) const { return "GEOIP"; }
    std::string operator()(const GeoSiteRule&) const { return "GEOSITE"; }
    std::string operator()(const IpCidrRule&) const { return "IP-CIDR"; }
    std::string operator()(const SrcIpCidrRule&) const { return "SRC-IP-CIDR"; }
    std::string operator()(const SrcPortRule&) const { return "SRC-PORT"; }
    std::string operator()(const DstPortRule&) const { return "DST-PORT"; }
    std::string operator()(const ProcessNameRule&) const { return "PROCESS-NAME"; }
    std::string operator()(const ProcessPathRule&) const { return "PROCESS-PATH"; }
    std::string operator()(const RuleSetRule&) const { return "RULE-SET"; }
    std::string operator()(const MatchRule&) const { return "MATCH"; }
    std::string operator()(const NetworkRule&) const { return "NETWORK"; }
    std::string operator()(const Composite& c) const { return c.kind; }
  };
  return std::visit(Kind{}, rule.condition);
}

std::string format_rule(const Rule& rule) {
  struct Payload {
    // The payload and whether the line carries "no-resolve".
    std::pair<std::string, bool> operator()(const DomainRule& r) const { return {r.domain, false}; }
    std::pair<std::string, bool> operator()(const DomainSuffixRule& r) const { return {r.suffix, false}; }
    std::pair<std::string, bool> operator()(const DomainRegexRule& r) const { return {r.pattern, false}; }
    std::pair<std::string, bool> operator()(const DomainKeywordRule& r) const { return {r.keyword, false}; }
    std::pair<std::string, bool> operator()(const GeoIpRule& r) const { return {r.country_code, r.no_resolve}; }
    std::pair<std::string, bool> operator()(const GeoSiteRule& r) const { return {r.code, false}; }
    std::pair<std::string, bool> operator()(const IpCidrRule& r) const { return {r.network.to_string(), r.no_resolve}; }
    std::pair<std::string, bool> operator()(const SrcIpCidrRule& r) const {
      return {r.network.to_string(), r.no_resolve};
    }
    std::pair<std::string, bool> operator()(const SrcPortRule& r) const { return {port_range_text(r.range), false}; }
    std::pair<std::string, bool> operator()(const DstPortRule& r) const { return {port_range_text(r.range), false}; }
    std::pair<std::string, bool> operator()(const ProcessNameRule& r) const { return {r.name, false}; }
    std::pair<std::string, bool> operator()(const ProcessPathRule& r) const { return {r.path, false}; }
    std::pair<std::string, bool> operator()(const RuleSetRule& r) const { return {r.provider, false}; }
    std::pair<std::string, bool> operator()(const MatchRule&) const { return {{}, false}; }
    std::pair<std::string, bool> operator()(const NetworkRule& r) const {
      return {r.transport == RuleTransport::Tcp ? "TCP" : "UDP", false};
    }
    std::pair<std::string, bool> operator()(const Composite& r) const { return {r.payload, false}; }
  };
  auto [payload, no_resolve] = std::visit(Payload{}, rule.condition);
  std::string out = rule_kind_text(rule);
  if (!std::holds_alternative<MatchRule>(rule.condition)) out += "," + payload;
  out += "," + rule.target;
  if (no_resolve) out += ",no-resolve";
  return out;
}

// ---------------------------------------------------------------- reading

std::expected<Rule, EngineError> parse_rule(std::string_view kind, std::string_view payload, std::string_view target,
                                            std::span<const std::string> options) {
  auto rule = [&](RuleCondition condition) -> std::expected<Rule, EngineError> {
    return Rule{std::move(condition), std::string(target)};
  };
  std::string text(payload);

  if (kind == "DOMAIN") return rule(DomainRule{std::move(text)});
  if (kind == "DOMAIN-SUFFIX") return rule(DomainSuffixRule{std::move(text)});
  if (kind == "DOMAIN-REGEX") {
    re2::RE2::Options re_options;
    re_options.set_log_errors(false);
    // Host names are case-insensitive; a pattern must not be sidestepped
    // by a name written in capitals.
    re_options.set_case_sensitive(false);
    auto regex = std::make_shared<const re2::RE2>(re2::StringPiece(text.data(), text.size()), re_options);
    if (!regex->ok()) return std::unexpected(invalid(regex->error()));
    return rule(DomainRegexRule{std::move(text), std::move(regex)});
  }
  if (kind == "DOMAIN-KEYWORD") return rule(DomainKeywordRule{std::move(text)});
  if (kind == "GEOIP") return rule(GeoIpRule{std::move(text), has_no_resolve(options)});
  if (kind == "GEOSITE") return rule(GeoSiteRule{std::move(text)});
  if (kind == "IP-CIDR" || kind == "IP-CIDR6" || kind == "SRC-IP-CIDR") {
    auto network = parse_ip_network(payload);
    if (!network) return std::unexpected(std::move(network.error()));
    if (kind == "SRC-IP-CIDR") return rule(SrcIpCidrRule{*network, has_no_resolve(options)});
    return rule(IpCidrRule{*network, has_no_resolve(options)});
  }
  if (kind == "SRC-PORT" || kind == "DST-PORT") {
    auto range = parse_port_range(payload);
    if (!range) return std::unexpected(invalid(fmt::format("invalid port: {}", payload)));
    if (kind == "SRC-PORT") return rule(SrcPortRule{*range});
    return rule(DstPortRule{*range});
  }
  if (kind == "PROCESS-NAME") return rule(ProcessNameRule{std::move(text)});
  if (kind == "PROCESS-PATH") return rule(ProcessPathRule{std::move(text)});
  if (kind == "RULE-SET") return rule(RuleSetRule{std::move(text)});
  if (kind == "MATCH") return rule(MatchRule{});
  if (kind == "NETWORK") {
    if (payload == "TCP" || payload == "tcp") return rule(NetworkRule{RuleTransport::Tcp});
    if (payload == "UDP" || payload == "udp") return rule(NetworkRule{RuleTransport::Udp});
    return std::unexpected(invalid(fmt::format("invalid network type: {}, expected TCP or UDP", payload)));
  }
  // The line reader detects composite lines in any letter case; the kind
  // is taken the same way here so the two never disagree.
  if (is_composite_kind(kind)) return rule(Composite{std::string(kind), std::move(text)});
  return std::unexpected(invalid(fmt::format("unsupported rule type: {}", kind)));
}

std::expected<Rule, EngineError> parse_composite_rule_text(std::string_view line) {
  auto first = line.find(',');
  if (first != std::string_view::npos && is_composite_kind(trim_white_space(line.substr(0, first)))) {
    auto last = line.rfind(',');
    if (first == last) return std::unexpected(invalid(fmt::format("composite rule needs at least 2 commas: {}", line)));
    return Rule{Composite{std::string(trim_white_space(line.substr(0, first))),
                          std::string(trim_white_space(line.substr(first + 1, last - first - 1)))},
                std::string(trim_white_space(line.substr(last + 1)))};
  }

  std::vector<std::string_view> fields;
  std::size_t start = 0;
  while (true) {
    auto comma = line.find(',', start);
    const std::size_t length = comma == std::string_view::npos ? std::string_view::npos : comma - start;
    fields.push_back(trim_white_space(line.substr(start, length)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (fields.size() < 2) return std::unexpected(invalid(fmt::format("invalid rule line: {}", line)));
  if (fields.size() == 2) return parse_rule(fields[0], {}, fields[1]);
  std::vector<std::string> options;
  for (std::size_t i = 3; i < fields.size(); ++i) options.emplace_back(fields[i]);
  return parse_rule(fields[0], fields[1], fields[2], options);
}

std::expected<Rule, EngineError> read_rule_line(std::string_view line) {
  auto rule = parse_composite_rule_text(line);
  if (!rule) return std::unexpected(invalid(rule.error().display()));
  return rule;
}

std::expected<std::vector<Rule>, EngineError> read_rule_lines(std::span<const std::string> lines) {
  std::vector<Rule> out;
  out.reserve(lines.size());
  for (const auto& line : lines) {
    auto rule = read_rule_line(line);
    if (!rule) return std::unexpected(std::move(rule.error()));
    out.push_back(std::move(*rule));
  }
  return out;
}

// ---------------------------------------------------------------- rule providers

std::string rule_provider_path(std::string_view source) {
  return "rules/" + crypto::encode_hex(crypto::content_md5(source));
}

void complete_rule_provider(YamlValue& mapping, std::string_view name) {
  if (!mapping.is_mapping()) return;
  set_entry_name(mapping, name);
  if (!has_key(mapping, "interval")) {
    mapping.entries().push_back(YamlEntry{YamlValue::scalar("interval", ScalarStyle::Plain, mapping.mark()),
                                          YamlValue::scalar("0", ScalarStyle::Plain, mapping.mark())});
  }
  if (!has_key(mapping, "path")) {
    const YamlValue* url = mapping.find("url");
    std::string source = url != nullptr && url->is_text() ? url->scalar_text() : std::string(name);
    mapping.entries().push_back(YamlEntry{YamlValue::scalar("path", ScalarStyle::Plain, mapping.mark()),
                                          YamlValue::text(rule_provider_path(source), mapping.mark())});
  }
}

std::expected<RuleProviderDef, EngineError> convert_rule_provider(std::string_view name, YamlValue mapping) {
  auto wrap = [name](const EngineError& e) {
    return std::unexpected(invalid(fmt::format("invalid rule provider {}: {}", name, e.display())));
  };
  complete_rule_provider(mapping, name);
  auto def = read_rule_provider_def(mapping);
  if (!def) return wrap(entry_parse_error(name, def.error()));
  if (const auto* http = std::get_if<HttpRuleProvider>(&*def)) {
    if (auto problem = provider_url_problem(http->url)) {
      return wrap(invalid(fmt::format("error while parsing {}: `url` is not a valid URL: {}", name, *problem)));
    }
  }
  return std::move(*def);
}

std::expected<std::map<std::string, RuleProviderDef>, EngineError> convert_rule_providers(
    const NamedSections& providers) {
  std::map<std::string, RuleProviderDef> out;
  for (const auto& [name, mapping] : providers) {
    auto def = convert_rule_provider(name, mapping);
    if (!def) return std::unexpected(std::move(def.error()));
    out.insert_or_assign(name, std::move(*def));
  }
  return out;
}

}  // namespace vexo::engine::config
