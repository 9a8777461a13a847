#include "core/records/preset_records.hpp"

#include <array>
#include <limits>

#include <fmt/format.h>

#include "base/encoding/text.hpp"

namespace vexo::core::records {

namespace schema = engine::schema;

namespace {

constexpr std::array<std::string_view, 8> kSecretKindNames{"server",   "uuid", "password", "key",
                                                           "short-id", "path", "sub-url",  "link"};

constexpr std::array<std::string_view, 8> kRouteReasonNames{
    "ip_rule_for_domain", "mrs_list",        "not_downloaded",  "process_rule",
    "port_not_given",     "unreadable_data", "connection_rule", "decided_after_lookup"};

std::uint32_t held_u32(std::uint64_t n) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(n > kMax ? kMax : n);
}

}  // namespace

bool preset_uses_geosite(std::span<const FileRule> rules, const RuleEntryCheck& check) {
  for (const FileRule& rule : rules) {
    if (check(rule.entry).kind == RuleEntryKind::GeoSite) return true;
  }
  return false;
}

std::optional<std::string> geoip_dat_url_of(const PresetFile& file) {
  if (!file.geoip_dat_url || encoding::trim_white_space(*file.geoip_dat_url).empty()) return std::nullopt;
  return *file.geoip_dat_url;
}

std::set<std::string> geo_urls_of_presets(std::span<const PresetFile> presets) {
  std::set<std::string> urls;
  for (const PresetFile& preset : presets) {
    urls.insert(preset.geoip_url);
    urls.insert(preset.geosite_url);
    if (auto dat = geoip_dat_url_of(preset)) urls.insert(std::move(*dat));
  }
  return urls;
}

FileRule rule_with_action_name(const PresetRule& rule) {
  return FileRule{rule.entry, std::string(action_name(rule.action))};
}

std::string_view secret_kind_name(SecretKind kind) { return kSecretKindNames[static_cast<std::size_t>(kind)]; }

RedactionTarget redaction_target_record(const FoundSecret& secret) {
  return RedactionTarget{secret.value, std::string(secret_kind_name(secret.kind))};
}

std::string_view route_reason_name(RouteReason reason) { return kRouteReasonNames[static_cast<std::size_t>(reason)]; }

ApiRouteStep route_explanation_step(const RouteStep& step) {
  return ApiRouteStep{std::string(route_reason_name(step.reason)), held_u32(step.number)};
}

std::optional<std::uint32_t> route_rule_index(std::optional<std::uint64_t> index) {
  if (!index) return std::nullopt;
  return held_u32(*index);
}

schema::YamlValue reserved_bytes_as_integers(std::span<const std::uint8_t> bytes) {
  schema::YamlValue out = schema::YamlValue::sequence();
  out.items().reserve(bytes.size());
  for (std::uint8_t b : bytes) out.items().push_back(schema::YamlValue::scalar(fmt::format("{}", b)));
  return out;
}

std::string download_cut_item_text(const CutMember& member) {
  return fmt::format("{} {} KB", member.name, member.kilobytes);
}

std::optional<std::string> next_notice_line(std::span<const std::string_view>& remaining, const NoticeLineText& clean) {
  while (!remaining.empty()) {
    std::string text = clean(remaining.front(), kNoticeLineLimit);
    remaining = remaining.subspan(1);
    if (!text.empty()) return text;
  }
  return std::nullopt;
}

bool is_named_outbound(std::string_view name) { return name != "DIRECT" && name != "REJECT"; }

}  // namespace vexo::core::records
