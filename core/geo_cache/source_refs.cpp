/*
 * Works out which files the presets refer to, in which role, and how old their cached copies are.
 * An address gets one role: geo roles go before the list role, and a list address that is also a
 * geo file is dropped with a warning. The per-preset and the refresh selections share these rules
 * but differ in whether a geo file needs a rule that uses it. The freshness check turns a slot
 * into missing, stale or fresh, and the stale report joins it with one preset's sources. Addresses
 * are compared and turned into slots as they are stored, blanks included.
 */
#include "core/geo_cache/source_refs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "base/encoding/text.hpp"
#include "base/log/log.hpp"
#include "core/preset/rule_entry.hpp"
#include "core/preset/storage.hpp"
#include "core/rule_set/rule_set.hpp"

namespace vexo::core::geo_cache {

namespace fs = std::filesystem;
using records::RuleEntryKind;

namespace source_refs_detail {

constexpr log::Logger kRefsLog("vexo_wg_core::geo_cache");

// Entries are classified anew at each call; no kind is stored with the rule.
bool has_rule_of_kind(const PresetRecord& preset, RuleEntryKind kind) {
  return std::any_of(preset.rules.begin(), preset.rules.end(), [&](const preset::PresetRule& rule) {
    return preset::classify_rule_entry(rule.entry).kind == kind;
  });
}

// The values of the preset's entries of one kind, in rule order.
std::vector<std::string> entries_of_kind(const PresetRecord& preset, RuleEntryKind kind) {
  std::vector<std::string> out;
  for (const preset::PresetRule& rule : preset.rules) {
    auto entry = preset::classify_rule_entry(rule.entry);
    if (entry.kind == kind) out.push_back(std::move(entry.value));
  }
  return out;
}

bool is_country_database(std::string_view url) { return url == geo_endpoints().country_database_url; }

// The result is unsigned, so a time before 1970 gives none; five seconds before it would otherwise
// wrap to a huge number.
std::optional<std::uint64_t> unix_seconds(std::optional<Clock::time_point> time) {
  if (!time || *time < Clock::time_point{}) return std::nullopt;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(time->time_since_epoch()).count());
}

// Whether the file opens; the error when it fails for another reason than
// being missing.
std::optional<IoError> open_failure(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    return std::nullopt;
  }
  // A missing file is no failure here: the caller already treats it as missing and only wants to
  // know about a file that is there but cannot be read.
  if (errno == ENOENT) return std::nullopt;
  return IoError::from_errno(errno, "open");
}

}  // namespace source_refs_detail

using namespace source_refs_detail;

// The tag is lowercased, so "CN" and "cn" give the same address and share one slot.
std::string geoip_tag_url(std::string_view dat_url, std::string_view tag) {
  return fmt::format("{}{}{}", dat_url, kGeoipTagMarker, encoding::ascii_lower(tag));
}

// A blank address counts as absent. One with blanks around it is returned untrimmed, because the
// slot is found by the stored address.
std::optional<std::string> present_geoip_dat_url(const PresetRecord& preset) {
  if (!preset.geoip_dat_url || encoding::trim_white_space(*preset.geoip_dat_url).empty()) return std::nullopt;
  return *preset.geoip_dat_url;
}

namespace source_refs_detail {
// A preset may leave a geo address blank: it names no file to fetch.
bool names_a_source(std::string_view url) { return !encoding::trim_white_space(url).empty(); }
}  // namespace source_refs_detail

// Sources come in a fixed order: geoip, geoip dat, geosite, lists. The dat and geosite files are
// wanted only when a rule of their kind exists, and the country database is left out as a geoip
// address. If one address serves as both geoip and geosite, it appears once, as geoip.
std::vector<SourceRef> preset_sources(const PresetRecord& preset, std::span<const PresetRecord> all) {
  std::vector<SourceRef> out;
  if (names_a_source(preset.geoip_url) && !is_country_database(preset.geoip_url)) {
    out.push_back({preset.geoip_url, SourceRole::Geoip});
  }
  std::optional<std::string> dat_taken;
  auto dat = present_geoip_dat_url(preset);
  if (dat && *dat != preset.geoip_url && has_rule_of_kind(preset, RuleEntryKind::GeoIp)) {
    out.push_back({*dat, SourceRole::GeoipDat});
    // Set only when the dat is really taken. A geosite address equal to a dat that no rule needs
    // is therefore still listed as geosite; an empty optional differs from every string.
    dat_taken = *dat;
  }
  if (names_a_source(preset.geosite_url) && preset.geosite_url != preset.geoip_url && preset.geosite_url != dat_taken &&
      has_rule_of_kind(preset, RuleEntryKind::GeoSite)) {
    out.push_back({preset.geosite_url, SourceRole::Geosite});
  }
  // The lists are this preset's, but the geo addresses come from all presets, so a list that
  // another preset uses as a geo file is left out here too.
  for (std::string& url : lists_without_geo_urls(std::span(&preset, 1), all)) {
    out.push_back({std::move(url), SourceRole::List});
  }
  return out;
}

// Blank addresses go in as they are; lists_without_geo_urls only asks whether an address is in the
// set.
std::set<std::string> preset_geo_urls(std::span<const PresetRecord> presets) {
  std::set<std::string> urls;
  for (const PresetRecord& p : presets) {
    urls.insert(p.geoip_url);
    urls.insert(p.geosite_url);
    if (auto dat = present_geoip_dat_url(p)) urls.insert(std::move(*dat));
  }
  return urls;
}

// Sorted and without duplicates. source_role_of searches the result by halves and depends on that
// order.
std::vector<std::string> preset_list_urls(std::span<const PresetRecord> presets) {
  std::set<std::string> urls;
  for (const PresetRecord& p : presets) {
    for (std::string& url : entries_of_kind(p, RuleEntryKind::ListUrl)) urls.insert(std::move(url));
  }
  return {urls.begin(), urls.end()};
}

std::vector<std::string> lists_without_geo_urls(std::span<const PresetRecord> wanted,
                                                std::span<const PresetRecord> all) {
  std::set<std::string> geo = preset_geo_urls(all);
  // The country database is a geo file even when no preset names it.
  geo.insert(geo_endpoints().country_database_url);
  std::vector<std::string> out;
  for (std::string& url : preset_list_urls(wanted)) {
    if (geo.contains(url)) {
      kRefsLog.warn("a list URL is also a geo file URL: not fetched as a list",
                    {{"provider", cache_slot_name(url)}, {"host", log_host(url)}});
      continue;
    }
    out.push_back(std::move(url));
  }
  return out;
}

// The first match decides: geoip, then dat, geosite and list. An address that is geoip in one
// preset and geosite in another is geoip for both.
std::optional<SourceRole> source_role_of(std::string_view url, std::span<const PresetRecord> presets) {
  const auto any = [&](auto&& has) { return std::any_of(presets.begin(), presets.end(), has); };
  if (is_country_database(url) || any([&](const PresetRecord& p) { return p.geoip_url == url; })) {
    return SourceRole::Geoip;
  }
  if (any([&](const PresetRecord& p) { return present_geoip_dat_url(p) == url; })) return SourceRole::GeoipDat;
  if (any([&](const PresetRecord& p) { return p.geosite_url == url; })) return SourceRole::Geosite;
  const auto lists = preset_list_urls(presets);
  if (std::binary_search(lists.begin(), lists.end(), url)) return SourceRole::List;
  return std::nullopt;
}

// Takes geo files whether or not a rule uses them, unlike preset_sources. The set joins addresses
// shared by several presets, and the role is looked up over all presets, so each address is
// fetched once and in one role.
std::vector<SourceRef> refresh_sources(std::span<const PresetRecord> presets) {
  std::set<std::string> geo;
  for (const PresetRecord& p : presets) {
    if (names_a_source(p.geoip_url) && !is_country_database(p.geoip_url)) geo.insert(p.geoip_url);
    if (names_a_source(p.geosite_url)) geo.insert(p.geosite_url);
    if (auto dat = present_geoip_dat_url(p)) geo.insert(std::move(*dat));
  }
  std::vector<SourceRef> out;
  for (const std::string& url : geo) {
    out.push_back({url, source_role_of(url, presets).value_or(SourceRole::Geosite)});
  }
  for (std::string& url : lists_without_geo_urls(presets, presets)) out.push_back({std::move(url), SourceRole::List});
  return out;
}

// The list addresses are not filtered against the geo ones, since only the slot matters here. An
// address without a slot path is passed over, and the country database is included only when a
// preset names it.
std::set<fs::path> referenced_slot_paths(std::span<const PresetRecord> presets, const SlotPathProvider& slots) {
  std::set<fs::path> out;
  const auto add = [&](std::string_view url) {
    if (auto slot = slots.slot_path(url)) out.insert(std::move(*slot));
  };
  for (const PresetRecord& p : presets) {
    add(p.geoip_url);
    add(p.geosite_url);
    if (auto dat = present_geoip_dat_url(p)) {
      add(*dat);
      // Each geoip rule also has a slot of its own, derived from the dat's address and the tag;
      // without this line those slots would look unreferenced.
      for (const std::string& tag : entries_of_kind(p, RuleEntryKind::GeoIp)) add(geoip_tag_url(*dat, tag));
    }
  }
  for (const std::string& url : preset_list_urls(presets)) add(url);
  return out;
}

std::expected<Freshness, IoError> source_freshness(const fs::path& slot, SourceRole role, Clock::time_point now) {
  std::error_code ec;
  const auto status = fs::symlink_status(slot, ec);
  // A missing file may be reported through the error code as well, so that one code is let through
  // and becomes Missing below.
  if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(IoError::from_code(ec, "stat"));
  // The status is that of the path itself, so a link counts as missing even when it leads to a
  // good file.
  if (ec || !fs::is_regular_file(status)) return Freshness::Missing;
  const auto size = fs::file_size(slot, ec);
  if (ec) return std::unexpected(IoError::from_code(ec, "stat"));
  if (size == 0) return Freshness::Missing;
  std::chrono::seconds limit = kGeoMaxAge;
  switch (role) {
    case SourceRole::Geoip: {
      auto ok = source_content_ok(role, slot);
      if (!ok) return std::unexpected(ok.error());
      if (!*ok) return Freshness::Missing;
      break;
    }
    case SourceRole::List:
      limit = kListMaxAge;
      // No header does not say why. If the file cannot be opened the error is passed on; if it
      // opens, or has vanished meanwhile, it counts as missing.
      if (!rule_set::read_rule_set_header_at(slot)) {
        if (auto failed = open_failure(slot)) return std::unexpected(std::move(*failed));
        return Freshness::Missing;
      }
      break;
    case SourceRole::Geosite:
    case SourceRole::GeoipDat:
      // A small file counts only with a fetch record beside it; a file of exactly kSmallSlotBytes
      // still needs one.
      if (size <= kSmallSlotBytes && !read_fetch_record(slot)) return Freshness::Missing;
      break;
  }
  const auto fetched = fetch_time(slot);
  // A time in the future, as after the clock was set back, counts as fresh; so does a slot without
  // a time. Below, an age equal to the limit is still fresh, and only a greater one is stale.
  if (!fetched || *fetched > now) return Freshness::Fresh;
  return now - *fetched > limit ? Freshness::Stale : Freshness::Fresh;
}

PresetLoader stored_presets() {
  return [] { return preset::load_presets(); };
}

// Joins all presets into one sorted list without duplicates. Unlike preset_sources, it keeps the
// country database when a preset names it as geoip, and the dat address even when no rule uses it.
std::expected<std::vector<std::string>, WgError> referenced_source_urls(const PresetLoader& load) {
  auto presets = load();
  if (!presets) {
    kRefsLog.warn("referenced_source_urls: presets unreadable", {{"error", presets.error()}});
    return std::unexpected(WgError::PresetParse("list: " + presets.error()));
  }
  std::set<std::string> urls;
  for (const PresetRecord& p : *presets) {
    if (names_a_source(p.geoip_url)) urls.insert(p.geoip_url);
    // The UI is told the address itself, without the blanks around it.
    if (auto dat = present_geoip_dat_url(p)) urls.insert(std::string(encoding::trim_white_space(*dat)));
    for (SourceRef& ref : preset_sources(p, *presets)) urls.insert(std::move(ref.url));
  }
  return std::vector<std::string>(urls.begin(), urls.end());
}

// Missing sources come first, then stale ones, each group in the order of preset_sources. With A
// stale, B missing and C stale the result is B, A, C. An unreadable preset list or an unknown
// preset is logged and returned as an error.
std::expected<std::vector<StaleSource>, WgError> stale_sources(std::string_view preset_id, Clock::time_point now,
                                                               const PresetLoader& load) {
  auto failed = [&](WgError error) -> std::unexpected<WgError> {
    kRefsLog.warn("stale_sources: check failed", {{"preset", preset_id}, {"error", error.display()}});
    return std::unexpected(std::move(error));
  };
  auto presets = load();
  if (!presets) return failed(WgError::PresetParse("list: " + presets.error()));
  auto preset = std::find_if(presets->begin(), presets->end(),
                             [&](const PresetRecord& p) { return p.name == preset_id; });
  if (preset == presets->end()) return failed(WgError::PresetParse(fmt::format("preset {} not found", preset_id)));
  std::vector<StaleSource> missing;
  std::vector<StaleSource> stale;
  for (SourceRef& ref : preset_sources(*preset, *presets)) {
    // preset_sources leaves this address out only as geoip; here it is skipped in whatever role it
    // comes.
    if (is_country_database(ref.url)) continue;
    auto slot = cache_slot_path(ref.url);
    if (!slot) continue;
    auto fresh = source_freshness(*slot, ref.role, now);
    if (!fresh) {
      kRefsLog.warn("a cached source could not be read: it counts as missing", {{"provider", cache_slot_name(ref.url)},
                                                                                {"host", log_host(ref.url)},
                                                                                {"role", source_role_text(ref.role)},
                                                                                {"error", fresh.error().text}});
    }
    // The error is tested first, since the value may only be read when there is one. The address
    // is moved out here, after the warning above has used it.
    if (!fresh || *fresh == Freshness::Missing) {
      missing.push_back({std::move(ref.url), ref.role, true});
    } else if (*fresh == Freshness::Stale) {
      stale.push_back({std::move(ref.url), ref.role, false});
    }
  }
  missing.insert(missing.end(), std::make_move_iterator(stale.begin()), std::make_move_iterator(stale.end()));
  return missing;
}

// Gives none when the slot has no path, no readable rule-set header or no size. Only the fetch
// time may be absent in a filled result.
std::optional<RuleSetInfo> rule_set_info(std::string_view url, const SlotPathProvider& slots) {
  auto slot = slots.slot_path(url);
  if (!slot) return std::nullopt;
  auto header = rule_set::read_rule_set_header_at(*slot);
  if (!header) return std::nullopt;
  std::error_code ec;
  const auto size = fs::file_size(*slot, ec);
  if (ec) return std::nullopt;
  RuleSetInfo info;
  info.format = std::string(rule_set::format_name(header->format));
  info.behavior = std::string(rule_set::behavior_name(header->behavior));
  info.rules = header->rules;
  info.dropped = header->dropped;
  info.fetched_at = unix_seconds(fetch_time(*slot));
  info.size = size;
  return info;
}

}  // namespace vexo::core::geo_cache
