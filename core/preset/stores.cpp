#include "core/preset/stores.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/encoding/text.hpp"
#include "base/log/log.hpp"
#include "core/preset/rule_entry.hpp"
#include "core/preset/storage.hpp"
#include "core/records/preset_selection.hpp"

namespace vexo::core::preset {

namespace {

using records::WgError;

constexpr log::Logger kLog{"vexo_wg_core::preset::subscription"};

bool blank(std::string_view text) { return encoding::trim_white_space(text).empty(); }


// The first refused entry of a downloaded preset, or none. A list URL that
// is also one of the preset's geo sources would share that file's cache
// slot, so it is refused too.
std::optional<WgError> refused_rule(const PresetRecord& record) {
  std::size_t number = 0;
  for (const PresetRule& rule : record.rules) {
    ++number;
    const RuleEntry entry = classify_rule_entry(rule.entry);
    if (!entry.valid()) {
      return WgError::PresetEntryInvalid(
          fmt::format("rules #{}: {} ({})", number, entry_for_display(rule.entry), entry.value));
    }
    if (entry.kind != RuleEntryKind::ListUrl) continue;
    for (auto [field, url] : {std::pair{std::string_view("geoip_url"), std::string_view(record.geoip_url)},
                              std::pair{std::string_view("geosite_url"), std::string_view(record.geosite_url)}}) {
      if (rule.entry != url) continue;
      return WgError::PresetEntryInvalid(
          fmt::format("rules #{}: {} (the list is the preset's {}: a list and a geo file cannot share a cache slot)",
                      number, entry_for_display(rule.entry), field));
    }
  }
  return std::nullopt;
}

}  // namespace

std::expected<PresetRecord, WgError> parse_preset_document(std::string_view yaml) {
  auto record = parse_preset_yaml(yaml);
  if (!record) return std::unexpected(WgError::PresetParse("preset YAML: " + record.error()));
  return *std::move(record);
}

std::expected<PresetRecord, WgError> read_catalog_asset(std::string_view yaml, std::optional<std::string_view> name,
                                                        std::optional<std::string_view> catalog_id) {
  auto record = parse_preset_document(yaml);
  if (!record) return record;
  if (name && !blank(*name)) record->name = std::string(encoding::trim_white_space(*name));
  record->catalog.reset();
  record->subscription.reset();
  record->dns.ai_via_comss = false;
  if (!catalog_id) return record;
  if (blank(*catalog_id)) return std::unexpected(WgError::PresetParse("catalog asset id is empty"));
  auto version = records::decode_catalog_version(yaml);
  if (!version) {
    return std::unexpected(
        WgError::PresetParse("catalog asset's catalog_version is not a whole number from 0 to 4294967295"));
  }
  if (!version->catalog_version) return std::unexpected(WgError::PresetParse("catalog asset has no catalog_version"));
  record->catalog = CatalogOrigin{std::string(*catalog_id), *version->catalog_version};
  return record;
}

std::expected<PresetRecord, WgError> install_subscription_as_preset(std::string_view yaml, std::string_view name,
                                                                    const SubscriptionOrigin& origin) {
  auto record = parse_preset_document(yaml);
  if (!record) return record;
  if (blank(origin.id)) return std::unexpected(WgError::PresetParse("subscription id is empty"));
  if (blank(name)) return std::unexpected(WgError::PresetParse("subscription preset name is empty"));
  record->name = std::string(encoding::trim_white_space(name));
  record->catalog.reset();
  record->dns.prefer_connection_dns = false;
  record->dns.ai_via_comss = false;
  record->subscription = origin;

  auto stored = list_stored_presets();
  if (!stored) return std::unexpected(stored.error());
  auto of_this_subscription = [&](const PresetRecord& p) { return p.subscription && p.subscription->id == origin.id; };
  const PresetRecord* same_name = nullptr;
  const PresetRecord* first_of_subscription = nullptr;
  for (const PresetRecord& p : *stored) {
    if (p.name == record->name) {
      // Never replace the user's own preset, nor another subscription's.
      if (!of_this_subscription(p)) return std::unexpected(WgError::PresetNameConflict(record->name));
      same_name = &p;
    }
    if (of_this_subscription(p) && first_of_subscription == nullptr) first_of_subscription = &p;
  }
  // The user's AI-service choice survives an update and a rename.
  if (const PresetRecord* earlier = same_name != nullptr ? same_name : first_of_subscription) {
    record->dns.ai_via_comss = earlier->dns.ai_via_comss;
  }

  if (auto saved = save_preset_file(*record); !saved) return std::unexpected(saved.error());
  for (const PresetRecord& p : *stored) {
    if (!records::other_preset_of_subscription(p.name, p.subscription, origin.id, record->name)) continue;
    if (auto removed = delete_preset_files(p.name); !removed) {
      kLog.warn("a renamed profile's old preset could not be removed", {{"error", removed.error().display()}});
    }
  }
  return record;
}

std::expected<PresetRecord, WgError> store_fetched_preset(PresetRecord record) {
  record.catalog.reset();
  record.subscription.reset();
  record.dns.ai_via_comss = false;
  if (auto refused = refused_rule(record)) return std::unexpected(*std::move(refused));

  auto stored = list_stored_presets();
  if (!stored) return std::unexpected(stored.error());
  auto clash = std::find_if(stored->begin(), stored->end(),
                            [&](const PresetRecord& p) { return p.name == record.name; });
  // Only a fetch from the same address replaces a stored preset; a pasted
  // profile has none and must not silently replace the user's own preset.
  if (clash != stored->end() && (!record.source_url || clash->source_url != record.source_url)) {
    return std::unexpected(WgError::PresetNameConflict(record.name));
  }
  if (auto saved = save_preset_file(record); !saved) return std::unexpected(saved.error());
  return record;
}

}  // namespace vexo::core::preset
