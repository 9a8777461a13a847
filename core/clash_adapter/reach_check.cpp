#include "core/clash_adapter/reach_check.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/clash_adapter/check_endpoints.hpp"
#include "core/clash_adapter/delay_probe.hpp"
#include "core/clash_adapter/run_parts.hpp"
#include "base/encoding/text.hpp"
#include "base/encoding/utf8.hpp"
#include "base/log/log.hpp"
#include "core/records/ip_addresses.hpp"
#include "core/records/url_host.hpp"
#include "engine/schema/yaml_value.hpp"
#include "engine/schema/yaml_write.hpp"

namespace vexo::core::clash_adapter {

namespace asio = boost::asio;
using engine::schema::YamlEntry;
using engine::schema::YamlValue;

namespace {

constexpr log::Logger kLog{"vexo_wg_core::clash_adapter::reach"};

bool has_white_space(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = encoding::decode_utf8(text, i);
    if (c.length == 0) return false;  // not white space; the caller's other checks decide
    if (encoding::is_white_space(c.code_point)) return true;
    i += c.length;
  }
  return false;
}

// Letters of any script, digits, "-" and "."; false for text that is not
// UTF-8.
bool host_name_characters(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = encoding::decode_utf8(text, i);
    if (c.length == 0) return false;
    const char32_t cp = c.code_point;
    if (cp != '-' && cp != '.' && !encoding::is_alphanumeric(cp)) return false;
    i += c.length;
  }
  return true;
}

std::vector<std::string> sanitized(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  for (const auto& entry : entries) {
    if (auto kept = sanitize_reach_target(entry)) out.push_back(std::move(*kept));
  }
  return out;
}

bool is_ip_literal(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return records::parse_ip_address(host).has_value();
}

YamlValue* mapping_value(YamlValue& mapping, std::string_view key) {
  for (YamlEntry& entry : mapping.entries()) {
    if (entry.key.is_scalar() && entry.key.scalar_text() == key) return &entry.value;
  }
  return nullptr;
}

}  // namespace

std::optional<std::vector<std::string>> reach_targets(std::optional<std::string_view> country) {
  if (!country) return std::nullopt;
  const std::string code = encoding::ascii_upper(*country);
  for (auto& entry : check_endpoints().domestic) {
    if (entry.country == code) return std::move(entry.sites);
  }
  return std::nullopt;
}

std::optional<std::string> sanitize_reach_target(std::string_view text) {
  const std::string_view trimmed = encoding::trim_white_space(text);
  const std::string lower = encoding::ascii_lower(trimmed);
  for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
    if (!lower.starts_with(scheme)) continue;
    const std::string_view rest = trimmed.substr(scheme.size());
    const std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
    if (host.empty() || has_white_space(host)) return std::nullopt;
    return std::string(trimmed);
  }
  if (trimmed.find('.') == std::string_view::npos) return std::nullopt;
  const auto edge = [](char c) { return c == '.' || c == '-'; };
  if (edge(trimmed.front()) || edge(trimmed.back())) return std::nullopt;
  if (!host_name_characters(trimmed)) return std::nullopt;
  return fmt::format("https://{}/", trimmed);
}

ReachPlan resolve_reach_probe(const records::ReachProbe& probe) {
  ReachPlan plan;
  if (!probe.global.empty()) {
    plan.global = sanitized(probe.global);
  } else {
    const CheckEndpoints endpoints = check_endpoints();
    plan.global = sanitized({endpoints.connectivity_url, endpoints.second_connectivity_url});
  }
  if (!probe.domestic.empty()) {
    plan.domestic = sanitized(probe.domestic);
  } else if (auto built_in = reach_targets(probe.country)) {
    plan.domestic = sanitized(*built_in);
  }
  return plan;
}

std::vector<std::string> reach_hosts(const ReachPlan& plan) {
  std::vector<std::string> out;
  const auto take = [&out](const std::vector<std::string>& targets) {
    for (const auto& target : targets) {
      auto host = records::url_host(target);
      if (!host) continue;
      std::string text = records::url_host_text(*host);
      if (text.empty() || std::find(out.begin(), out.end(), text) != out.end()) continue;
      out.push_back(std::move(text));
    }
  };
  take(plan.global);
  take(plan.domestic);
  return out;
}

std::string add_reach_host_nameserver_policy(std::string_view yaml, const records::ReachProbe& probe) {
  const std::vector<std::string> hosts = reach_hosts(resolve_reach_probe(probe));
  if (hosts.empty()) return std::string(yaml);
  auto parsed = engine::schema::parse_yaml(yaml);
  if (!parsed || !parsed->is_mapping()) return std::string(yaml);
  YamlValue* dns = mapping_value(*parsed, "dns");
  if (dns == nullptr || !dns->is_mapping()) return std::string(yaml);
  const YamlValue* servers = dns->find("proxy-server-nameserver");
  if (servers == nullptr || !servers->is_sequence() || servers->items().empty()) return std::string(yaml);
  const YamlValue server = servers->items().front();

  YamlValue* policy = mapping_value(*dns, "nameserver-policy");
  if (policy == nullptr) {
    dns->entries().push_back(YamlEntry{YamlValue::text("nameserver-policy"), YamlValue::mapping()});
    policy = &dns->entries().back().value;
  } else if (policy->is_null()) {
    *policy = YamlValue::mapping();
  } else if (!policy->is_mapping()) {
    return std::string(yaml);
  }
  bool added = false;
  for (const auto& host : hosts) {
    if (is_ip_literal(host) || policy->find(host) != nullptr) continue;
    policy->entries().push_back(YamlEntry{YamlValue::text(host), server});
    added = true;
  }
  if (!added) return std::string(yaml);
  auto written = engine::schema::write_yaml(*parsed);
  if (!written) return std::string(yaml);
  return std::move(*written);
}

asio::awaitable<records::ReachVerdictKind> reach_verdict(std::string pipe_name, std::string secret,
                                                         records::ReachProbe probe) {
  const ReachPlan plan = resolve_reach_probe(probe);
  struct List {
    const std::vector<std::string>* targets;
    records::ReachVerdictKind verdict;
  };
  for (const List& list : {List{&plan.global, records::ReachVerdictKind::Servers},
                           List{&plan.domestic, records::ReachVerdictKind::Whitelist}}) {
    for (const auto& target : *list.targets) {
      for (unsigned attempt = 0; attempt < kReachAttempts; ++attempt) {
        auto probe = probe_delay(pipe_name, secret, "DIRECT", target, kProbeTimeLimitMs, 1);
        auto delay = co_await std::move(probe);
        if (delay) {
          kLog.debug("reach check", {{"verdict", records::debug_name(list.verdict)}});
          co_return list.verdict;
        }
      }
    }
  }
  kLog.debug("reach check: nothing answered",
             {{"global", std::uint64_t{plan.global.size()}}, {"domestic", std::uint64_t{plan.domestic.size()}}});
  co_return records::ReachVerdictKind::NoInternet;
}

}  // namespace vexo::core::clash_adapter
