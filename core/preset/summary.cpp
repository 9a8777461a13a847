/*
 * Condenses a stored preset into its list entry and runs a one-time cleanup over the presets
 * folder. The cleanup reads every preset, empties the direct lists that match the one tied to
 * their catalogue id, and writes those files back. A flag in the app state is set only after a
 * pass without a failed write, and it is what ends later calls early.
 */
#include "core/preset/summary.hpp"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "base/log/log.hpp"
#include "core/preset/storage.hpp"
#include "core/records/app_state.hpp"

namespace vexo::core::preset {

namespace {

constexpr log::Logger kLog("vexo_wg_core::preset::storage");

// The "direct" list a catalogue preset shipped with, by its catalogue id;
// none for other ids.
std::optional<std::vector<std::string>> shipped_direct_dns(std::string_view catalog_id) {
  // The entries are read with at() before the id is looked at, so fewer than two direct servers or
  // no remote one throws std::out_of_range, even for an id without a list.
  const std::vector<std::string> direct = records::builtin_direct_dns();
  const std::string& d1 = direct.at(0);
  const std::string& d2 = direct.at(1);
  const std::string r1 = records::default_remote_dns().at(0);
  if (catalog_id == "roscomvpn" || catalog_id == "russian-default-all") return std::vector{d1, d2};
  if (catalog_id == "ad-block" || catalog_id == "ai-services" || catalog_id == "streaming") {
    return std::vector{d1, r1};
  }
  if (catalog_id == "social-unblock") return std::vector{d1};
  return std::nullopt;
}

}  // namespace

PresetSummary preset_summary(const PresetRecord& record) {
  PresetSummary summary;
  summary.name = record.name;
  summary.description = record.description;
  summary.last_updated = record.last_updated;
  for (const PresetRule& rule : record.rules) {
    using records::RuleAction;
    switch (rule.action) {
      case RuleAction::Block:
        ++summary.block_rules;
        break;
      case RuleAction::Direct:
        ++summary.direct_rules;
        break;
      case RuleAction::Proxy:
        ++summary.proxy_rules;
        break;
    }
  }
  summary.dns_hosts = record.dns.hosts.size();
  summary.source_url = record.source_url;
  // The two origins are independent: a preset may fill both ids, one or neither.
  if (record.catalog) summary.catalog_id = record.catalog->id;
  if (record.subscription) summary.subscription_id = record.subscription->id;
  return summary;
}

std::expected<std::uint32_t, std::string> clear_shipped_dns_sections() {
  auto dir = presets_dir();
  if (!dir) return std::unexpected(std::move(dir.error()));
  if (records::get_app_state().shipped_preset_dns_cleared) return 0;
  auto presets = read_presets_dir(*dir);
  if (!presets) return std::unexpected(std::move(presets.error()));

  std::uint32_t cleared = 0;
  std::uint32_t failed = 0;
  for (PresetRecord& preset : *presets) {
    if (!preset.catalog) continue;
    auto shipped = shipped_direct_dns(preset.catalog->id);
    // A list the user has changed in any way is theirs.
    if (!shipped || preset.dns.direct != *shipped) continue;
    // Reached only when length and order match too: for "roscomvpn", {d1, d2} is emptied and {d2,
    // d1} is kept.
    preset.dns.direct.clear();
    if (write_preset_file(*dir, preset)) {
      ++cleared;
    } else {
      // A failed write does not end the loop; the remaining presets still get their turn.
      ++failed;
    }
  }
  if (failed > 0) {
    kLog.warn("shipped preset dns: some saves failed", {{"failed", failed}, {"cleared", cleared}});
    return std::unexpected(fmt::format("{} preset(s) could not be saved", failed));
  }

  // Set last, after the failure return above. If only this save fails, the count is still
  // returned, and a repeated pass skips the lists that are already empty.
  auto saved = records::update_app_state([](records::AppState& state) { state.shipped_preset_dns_cleared = true; });
  if (!saved) kLog.warn("shipped preset dns: the done flag was not saved", {{"error", saved.error().text}});
  kLog.info("shipped preset dns: cleared", {{"cleared", cleared}});
  return cleared;
}

}  // namespace vexo::core::preset
