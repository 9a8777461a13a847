// The bridge Preset <-> stored preset record conversion (see presets_convert.hpp).

#include "core/api/presets_convert.hpp"

#include <string>
#include <utility>

#include "base/encoding/text.hpp"

namespace vexo::core::api {

namespace {

// Translates presets between the stored record and the bridge's form, and refuses action texts it
// does not know on the way in. Each direction starts from a fresh value and copies field by field,
// so a field missing from either function comes out at its default. preset_to_bridge cannot report
// an error; preset_from_bridge returns on the first bad action and its half-filled record is
// discarded. Rule actions go through the names in records, while the default action has its own
// pair of texts here because it cannot be a block.
std::string_view presets_convert_default_name(preset::PresetDefault action) {
  return action == preset::PresetDefault::Direct ? "direct" : "proxy";
}

// Nothing is escaped, so a quote inside the text stays as it is: the result is for error messages,
// not for parsing back.
std::string presets_convert_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  out += text;
  out += '"';
  return out;
}

}  // namespace

bridge::Preset preset_to_bridge(const preset::PresetRecord& record) {
  bridge::Preset out;
  out.name = record.name;
  out.description = record.description;
  out.source_url = record.source_url;
  out.last_updated = record.last_updated;
  // Id and version come from one optional, so they are set together, which is the pairing
  // preset_from_bridge asks for.
  if (record.catalog) {
    out.catalog_id = record.catalog->id;
    out.catalog_version = record.catalog->version;
  }
  out.default_action = std::string(presets_convert_default_name(record.default_action));
  out.geoip_url = record.geoip_url;
  out.geosite_url = record.geosite_url;
  out.geoip_dat_url = record.geoip_dat_url;
  out.resolve_unmatched = record.resolve_unmatched;
  out.rules.reserve(record.rules.size());
  for (const auto& rule : record.rules) {
    out.rules.push_back({rule.entry, std::string(records::action_name(rule.action))});
  }
  out.dns_hosts.reserve(record.dns.hosts.size());
  for (const auto& [host, address] : record.dns.hosts) out.dns_hosts.push_back({host, address});
  out.dns_remote = record.dns.remote;
  out.dns_direct = record.dns.direct;
  out.prefer_connection_dns = record.dns.prefer_connection_dns;
  out.ai_via_comss = record.dns.ai_via_comss;
  if (record.subscription) out.subscription_id = record.subscription->id;
  return out;
}

std::expected<preset::PresetRecord, records::WgError> preset_from_bridge(const bridge::Preset& in) {
  preset::PresetRecord out;
  // The match is exact, with no trimming or case folding: "Proxy" and an empty text both end in
  // the error.
  if (in.default_action == "direct") {
    out.default_action = preset::PresetDefault::Direct;
  } else if (in.default_action == "proxy") {
    out.default_action = preset::PresetDefault::Proxy;
  } else {
    return std::unexpected(records::WgError::PresetParse("default action must be \"direct\" or \"proxy\", got " +
                                                         presets_convert_quoted(in.default_action)));
  }
  out.rules.reserve(in.rules.size());
  for (const auto& rule : in.rules) {
    const auto action = records::action_of_name(rule.second);
    if (!action) {
      return std::unexpected(records::WgError::PresetParse("rule action must be block, direct or proxy, got " +
                                                           presets_convert_quoted(rule.second)));
    }
    out.rules.push_back({rule.first, *action});
  }
  out.name = in.name;
  out.description = in.description;
  // The record never holds a blank source URL: a blank one counts as none.
  if (in.source_url && !encoding::trim_white_space(*in.source_url).empty()) {
    // Trimming serves the blank test alone; the URL is stored with any spaces around it.
    out.source_url = in.source_url;
  }
  out.last_updated = in.last_updated;
  if (in.catalog_id && in.catalog_version) out.catalog = records::CatalogOrigin{*in.catalog_id, *in.catalog_version};
  out.geoip_url = in.geoip_url;
  out.geosite_url = in.geosite_url;
  out.geoip_dat_url = in.geoip_dat_url;
  out.resolve_unmatched = in.resolve_unmatched;
  for (const auto& [host, address] : in.dns_hosts) out.dns.hosts[host] = address;
  out.dns.remote = in.dns_remote;
  out.dns.direct = in.dns_direct;
  out.dns.prefer_connection_dns = in.prefer_connection_dns;
  out.dns.ai_via_comss = in.ai_via_comss;
  return out;
}

bridge::PresetSummary summary_to_bridge(const preset::PresetRecord& record) { return preset::preset_summary(record); }

}  // namespace vexo::core::api
