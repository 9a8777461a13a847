/*
 * Cuts one tag's ranges out of a cached geoip.dat into a rule list in its own slot, and answers
 * the route explanation's lookups from the same cache. The fetch records tie the two files
 * together: a stored list carries the fetch time of the geoip.dat it came from, and equal times
 * let it be reused. The lookup for a tag's rules goes through that build step first, so asking for
 * an explanation can itself write a slot. Lookup failures come back as states.
 */
#include "core/geoip_dat/tag_list.hpp"

#include <boost/asio/ip/address.hpp>

#include "base/encoding/text.hpp"
#include "base/encoding/utf8.hpp"
#include "core/geo_cache/source_refs.hpp"
#include "base/log/log.hpp"
#include "engine/services/mmdb/mmdb.hpp"

namespace vexo::core::geoip_dat {

namespace fs = std::filesystem;
using geo_cache::Clock;
using geo_cache::SourceRole;

namespace tag_list_detail {

constexpr log::Logger kTagLog("vexo_wg_core::geoip_dat");

// Floors to whole seconds, so two times that differ only in the fraction compare equal:
// 1700000000.9 s gives 1700000000. No time stays no time.
std::optional<std::int64_t> whole_seconds(std::optional<Clock::time_point> time) {
  if (!time) return std::nullopt;
  return std::chrono::floor<std::chrono::seconds>(time->time_since_epoch()).count();
}

// A path the route explanation can carry: valid text only.
bool unicode_path(const fs::path& path) { return encoding::is_valid_utf8(path.string()); }

class ShippedGeoLookups final : public GeoLookups {
 public:
  GeoAnswer<GeositeCategory> geosite_category(std::string_view url, std::string_view category) const override {
    auto path = geo_cache::usable_cached_source(url, SourceRole::Geosite);
    if (!path) return {LookupState::NoData, std::nullopt};
    auto loaded = load_geosite_category(fs::path(*path), category);
    if (!loaded) {
      // A file that is gone by the time it is read counts as not cached; other read or parse
      // errors mean the data is there but unusable.
      return {loaded.error().is_not_found() ? LookupState::NoData : LookupState::Unreadable, std::nullopt};
    }
    if (!*loaded) return {LookupState::Absent, std::nullopt};
    return {LookupState::Found, std::move(**loaded)};
  }

  GeoAnswer<std::string> country(std::string_view url, std::string_view address) const override {
    auto path = geo_cache::usable_cached_source(url, SourceRole::Geoip);
    if (!path) return {LookupState::NoData, std::nullopt};
    auto db = engine::mmdb::MaxMindDb::open(fs::path(*path));
    if (!db) return {LookupState::Unreadable, std::nullopt};
    boost::system::error_code ec;
    const auto ip = boost::asio::ip::make_address(std::string(address), ec);
    // Text that is not an IP address has no country, so it is Absent. The database is opened
    // first, so an unreadable one is reported even for such text.
    if (ec) return {LookupState::Absent, std::nullopt};
    auto code = (*db)->lookup_country(ip);
    if (!code || code->empty()) return {LookupState::Absent, std::nullopt};
    return {LookupState::Found, std::move(*code)};
  }

  ListRules list_rules(std::string_view url) const override {
    auto slot = geo_cache::cache_slot_path(url);
    if (!slot || !unicode_path(*slot)) return {};
    ListRules out;
    out.rules = rule_set::read_rule_set_rules(*slot);
    // Rules that were read imply a readable header; the header is read by itself only when the
    // rules are not available.
    out.header_readable = out.rules || rule_set::read_rule_set_header_at(*slot).has_value();
    return out;
  }

  GeoAnswer<std::vector<std::string>> tag_list_rules(std::string_view dat_url, std::string_view tag) const override {
    const TagListResult list = geoip_tag_list(dat_url, tag);
    if (list.status == TagListStatus::NoSuchTag) return {LookupState::Absent, std::nullopt};
    if (list.status == TagListStatus::NoData || !unicode_path(list.slot)) return {LookupState::NoData, std::nullopt};
    // The list was just built or checked, but its rules are read from the slot again, so this read
    // can still fail on its own.
    auto rules = rule_set::read_rule_set_rules(list.slot);
    if (!rules) return {LookupState::Unreadable, std::nullopt};
    return {LookupState::Found, std::move(rules->rules)};
  }
};

}  // namespace tag_list_detail

using namespace tag_list_detail;

// Each early `return {}` yields NoData, the default status. The slot is written only when the
// recorded times or the stored header call for it.
TagListResult geoip_tag_list(std::string_view dat_url, std::string_view tag, const geo_cache::SlotPathProvider& slots,
                             Clock::time_point now) {
  if (encoding::trim_white_space(dat_url).empty()) return {};
  auto dat = geo_cache::usable_cached_source(dat_url, SourceRole::GeoipDat, slots);
  if (!dat) return {};
  const fs::path dat_path(*dat);
  const std::string tag_url = geo_cache::geoip_tag_url(dat_url, tag);
  auto slot = slots.slot_path(tag_url);
  if (!slot) return {};

  const auto dat_time = geo_cache::fetch_time(dat_path);
  const auto dat_seconds = whole_seconds(dat_time);
  const auto tag_seconds = whole_seconds(geo_cache::fetch_time(*slot));
  // A missing time on either side forces a rebuild, so a geoip.dat without a fetch record has its
  // list rebuilt at each call. The header is read last, only once the times match, and catches a
  // list that is missing or damaged despite a matching record.
  const bool rebuild = !dat_seconds || !tag_seconds || *tag_seconds != *dat_seconds ||
                       !rule_set::read_rule_set_header_at(*slot);
  if (rebuild) {
    auto ranges = extract_geoip_tag(dat_path, tag);
    // Returns before the slot is touched: a tag without usable ranges leaves no new list or
    // record, and the next call searches the file again.
    if (!ranges || ranges->ranges.empty()) return {TagListStatus::NoSuchTag, {}, {}};
    const std::string text = tag_list_text(*ranges);
    auto written = geo_cache::write_slot_atomically(*slot,
                                                    {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    if (written) {
      // Recorded only after the list is written, so a failed write cannot mark old content as
      // current. The time is the geoip.dat's, not the time of this build; with `now` the next
      // comparison would differ and rebuild again.
      geo_cache::write_fetch_record(tag_url, *slot, dat_time.value_or(now));
      kTagLog.info("geoip.dat tag list stored", {{"provider", geo_cache::cache_slot_name(tag_url)},
                                                 {"host", geo_cache::log_host(tag_url)},
                                                 {"rules", static_cast<std::uint64_t>(ranges->ranges.size())},
                                                 {"dropped", ranges->dropped}});
    } else {
      kTagLog.warn("geoip.dat tag list not stored", {{"provider", geo_cache::cache_slot_name(tag_url)},
                                                     {"host", geo_cache::log_host(dat_url)},
                                                     {"error", written.error().display()}});
    }
  }
  // Read back from the slot, so Found means that a list with a readable header is there. After a
  // failed write into an empty slot this gives NoData.
  auto header = rule_set::read_rule_set_header_at(*slot);
  if (!header) return {};
  return {TagListStatus::Found, *slot, *header};
}

const GeoLookups& shipped_geo_lookups() {
  static const ShippedGeoLookups lookups;
  return lookups;
}

}  // namespace vexo::core::geoip_dat
