#pragma once
// Stand-ins for the preset store's rule-entry check and the subscription
// side's proxy summary, shared by the routine tests. They follow the rules
// those routines document, as far as the tests need.

#include <fmt/format.h>

#include "base/encoding/text.hpp"
#include "core/records/auto_member_names.hpp"
#include "core/records/preset_routines.hpp"

namespace vexo::core::records::testing {

inline RuleEntry fake_classify(std::string_view entry) {
  entry = encoding::trim_white_space(entry);
  if (entry.find(',') != std::string_view::npos) return RuleEntry{RuleEntryKind::Invalid, "entry contains a comma"};
  if (entry.starts_with("geoip:")) {
    auto tag = encoding::trim_white_space(entry.substr(6));
    if (tag.empty()) return RuleEntry{RuleEntryKind::Invalid, "geoip: empty category"};
    return RuleEntry{RuleEntryKind::GeoIp, std::string(tag)};
  }
  if (entry.starts_with("geosite:")) return RuleEntry{RuleEntryKind::GeoSite, std::string(entry.substr(8))};
  if (entry.starts_with("port:")) return RuleEntry{RuleEntryKind::Port, std::string(entry.substr(5))};
  return RuleEntry{RuleEntryKind::DomainSuffix, std::string(entry)};
}

// The summary without the YAML writer: "config" names the proxy instead.
inline ProxySummary fake_summarize(const YamlValue& proxy) {
  auto text = [&](std::string_view key) {
    const YamlValue* v = proxy.is_mapping() ? proxy.find(key) : nullptr;
    return v != nullptr && v->is_text() ? v->scalar_text() : std::string();
  };
  ProxySummary s;
  const YamlValue* name = proxy.is_mapping() ? proxy.find("name") : nullptr;
  s.name = name != nullptr && name->is_text() ? name->scalar_text() : "PROXY";
  s.server = text("server");
  s.port = proxy_port_number(proxy);
  s.type = text("type");
  if (s.server.empty()) {
    s.endpoint = s.name;
  } else {
    s.endpoint = s.port ? fmt::format("{}:{}", s.server, *s.port) : s.server;
  }
  s.config = "proxies: [" + s.name + "]";
  return s;
}

}  // namespace vexo::core::records::testing
