// The preset functions (see api_impl_presets.hpp): thin layers over the
// presets folder and the import services of core/preset, converting between
// the stored record and the bridge's Preset and PresetSummary.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/api/presets_convert.hpp"
#include "core/bridge/api_impl.hpp"
#include "base/log/log.hpp"
#include "core/preset/clash_import.hpp"
#include "core/preset/download.hpp"
#include "core/preset/happ_import.hpp"
#include "core/preset/storage.hpp"
#include "core/preset/stores.hpp"
#include "core/preset/summary.hpp"

namespace vexo::bridge::api {

namespace records = core::records;
namespace preset = core::preset;
using core::api::preset_from_bridge;
using core::api::preset_to_bridge;
using core::api::summary_to_bridge;

namespace {

constexpr log::Logger kPresetsLog("vexo_wg_core::api");

std::uint64_t presets_store_unix_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// Stores a downloaded preset under the rules of a fetched one: the URL it
// came from, the time of the download, and no replacing a preset of
// another source.
ApiResult<PresetSummary, WgError> presets_store_fetched(preset::PresetRecord record, std::string url) {
  record.source_url = std::move(url);
  record.last_updated = presets_store_unix_now();
  auto stored = preset::store_fetched_preset(std::move(record));
  if (!stored) return std::unexpected(std::move(stored.error()));
  return summary_to_bridge(*stored);
}

}  // namespace

ApiResult<std::vector<PresetSummary>, WgError> Impl<id::list_presets>::call() {
  auto stored = preset::list_stored_presets();
  if (!stored) return std::unexpected(std::move(stored.error()));
  std::vector<PresetSummary> out;
  out.reserve(stored->size());
  for (const auto& record : *stored) out.push_back(summary_to_bridge(record));
  return out;
}

ApiResult<Preset, WgError> Impl<id::read_preset>::call(std::string preset_id) {
  auto found = preset::find_stored_preset(preset_id);
  if (!found) return std::unexpected(std::move(found.error()));
  return preset_to_bridge(*found);
}

// No conflict check: saving is the user's own edit of the preset of that
// name, whatever its source.
ApiResult<PresetSummary, WgError> Impl<id::save_preset>::call(Preset in) {
  auto record = preset_from_bridge(in);
  if (!record) return std::unexpected(std::move(record.error()));
  if (auto saved = preset::save_preset_file(*record); !saved) return std::unexpected(std::move(saved.error()));
  return summary_to_bridge(*record);
}

ApiResult<void, WgError> Impl<id::delete_preset>::call(std::string preset_id) {
  return preset::delete_preset_files(preset_id);
}

ApiResult<PresetSummary, WgError> Impl<id::duplicate_preset>::call(std::string preset_id, std::string name) {
  auto copy = preset::duplicate_preset_files(preset_id, name);
  if (!copy) return std::unexpected(std::move(copy.error()));
  return summary_to_bridge(*copy);
}

boost::asio::awaitable<ApiResult<PresetSummary, WgError>> Impl<id::add_preset_from_url>::call(std::string url) {
  auto body = co_await preset::download_preset(url);
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto record = preset::parse_preset_document(*body);
  if (!record) co_return std::unexpected(std::move(record.error()));
  co_return presets_store_fetched(std::move(*record), std::move(url));
}

// The stored name stays whatever name the document now gives, so the new
// version replaces the old one (same name, same source).
boost::asio::awaitable<ApiResult<PresetSummary, WgError>> Impl<id::update_preset>::call(std::string preset_id) {
  auto stored = preset::list_stored_presets();
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  std::optional<preset::PresetRecord> found;
  for (auto& record : *stored) {
    if (record.name == preset_id) {
      found = std::move(record);
      break;
    }
  }
  if (!found) co_return std::unexpected(WgError::PresetParse(fmt::format("preset {} not found", preset_id)));
  if (!found->source_url) {
    co_return std::unexpected(WgError::PresetFetch(fmt::format("preset {} has no source_url", preset_id)));
  }
  std::string url = *found->source_url;
  auto body = co_await preset::download_preset(url);
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto record = preset::parse_preset_document(*body);
  if (!record) co_return std::unexpected(std::move(record.error()));
  record->name = std::move(found->name);
  co_return presets_store_fetched(std::move(*record), std::move(url));
}

ApiResult<PresetSummary, WgError> Impl<id::install_yaml_as_preset>::call(std::string yaml,
                                                                         std::optional<std::string> name,
                                                                         std::optional<std::string> catalog_id) {
  auto record = preset::read_catalog_asset(yaml, name, catalog_id);
  if (!record) return std::unexpected(std::move(record.error()));
  if (auto saved = preset::save_preset_file(*record); !saved) return std::unexpected(std::move(saved.error()));
  return summary_to_bridge(*record);
}

ApiResult<PresetSummary, WgError> Impl<id::install_subscription_preset>::call(std::string yaml, std::string name,
                                                                              std::string subscription_id,
                                                                              std::optional<std::uint64_t> last_update,
                                                                              std::string fingerprint) {
  const records::SubscriptionOrigin origin{std::move(subscription_id), last_update, std::move(fingerprint)};
  auto record = preset::install_subscription_as_preset(yaml, name, origin);
  if (!record) return std::unexpected(std::move(record.error()));
  return summary_to_bridge(*record);
}

// A pasted profile has no source URL, so it never replaces a stored preset
// of the same name (PresetNameConflict): the user renames one of them.
boost::asio::awaitable<ApiResult<HappImportResult, WgError>> Impl<id::import_happ_preset>::call(std::string source) {
  auto imported = preset::import_happ_json(source);
  if (!imported) co_return std::unexpected(std::move(imported.error()));
  imported->record.source_url.reset();
  auto stored = preset::store_fetched_preset(std::move(imported->record));
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  co_return HappImportResult{.preset_id = std::move(stored->name), .notes = std::move(imported->notes)};
}

ApiResult<Preset, WgError> Impl<id::convert_clash_yaml_to_preset>::call(std::string yaml,
                                                                        std::optional<std::string> name) {
  auto record = preset::convert_clash_to_preset(yaml, name);
  if (!record) return std::unexpected(std::move(record.error()));
  return preset_to_bridge(*record);
}

ApiResult<void, WgError> Impl<id::set_preset_ai_via_comss>::call(std::string preset_id, bool enabled) {
  return preset::set_ai_via_comss(preset_id, enabled);
}

// Never fails: the clean-up is retried at the next start when it did not
// finish.
std::uint32_t Impl<id::clear_shipped_preset_dns>::call() {
  auto cleared = preset::clear_shipped_dns_sections();
  if (!cleared) {
    kPresetsLog.warn("shipped preset dns: not cleared; retried at the next start", {{"error", cleared.error()}});
    return 0;
  }
  return *cleared;
}

}  // namespace vexo::bridge::api
