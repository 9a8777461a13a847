#pragma once
// The two walks over cached geo files that read one entry of them: the
// address ranges of one country tag of a geoip.dat file (which the engine
// does not read, so the core cuts each tag into an ipcidr rule list), and
// one category of a geosite file. Both walk the protobuf framing of the
// whole file but decode only the entry asked for; the others are skipped by
// their length.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/state_dir.hpp"

namespace vexo::core::geoip_dat {

// A tag's country code longer than this ends the walk.
inline constexpr std::size_t kMaxCountryCode = 1026;
// A tag reaching this many ranges gives nothing (a real country has some
// tens of thousands).
inline constexpr std::size_t kMaxTagRanges = 1000000;

// The usable ranges of a tag as network texts ("10.0.0.0/8", "2001:db8::/32")
// in file order, each once, and how many ranges could not be used.
struct TagRanges {
  std::vector<std::string> ranges;
  std::uint64_t dropped = 0;
  bool operator==(const TagRanges&) const = default;
};

// The first entry whose code equals `tag` (ASCII case ignored). None for a
// file that cannot be opened, a framing fault, no such entry, an entry that
// matches in reverse, or too many ranges.
std::optional<TagRanges> extract_geoip_tag(const std::filesystem::path& geoip_dat, std::string_view tag);
std::optional<TagRanges> extract_geoip_tag(std::span<const std::uint8_t> bytes, std::string_view tag);

// The stored text of a tag list: the rule-list header of an ipcidr list
// with the kept and dropped counts, then one range a line.
std::string tag_list_text(const TagRanges& ranges);

// Limits of a geosite file beyond which it does not parse.
inline constexpr std::size_t kMaxGeositeNames = 100000;
inline constexpr std::size_t kMaxCategoryDomains = 2000000;
inline constexpr std::size_t kMaxDomainAttributes = 256;
inline constexpr std::size_t kMaxCategoryAttributes = 2000000;
// The text of the invalid-data error.
inline constexpr std::string_view kGeositeDoesNotParse = "the geosite does not parse";

// type: 0 keyword, 1 regular expression, 2 the name and its subdomains,
// 3 the full name; of the attributes only their keys.
struct GeositeDomain {
  std::uint8_t type = 0;
  std::string value;
  std::vector<std::string> attributes;
  bool operator==(const GeositeDomain&) const = default;
};

struct GeositeCategory {
  std::string name;  // as the file writes it
  std::vector<GeositeDomain> domains;
  bool operator==(const GeositeCategory&) const = default;
};

// The first category named `name` (ASCII case ignored), none when the file
// has no such category; the file's open or read error, or the invalid-data
// error kGeositeDoesNotParse for a malformed file or one over a limit.
std::expected<std::optional<GeositeCategory>, records::IoError> load_geosite_category(
    const std::filesystem::path& geosite, std::string_view name);
std::expected<std::optional<GeositeCategory>, records::IoError> load_geosite_category(
    std::span<const std::uint8_t> bytes, std::string_view name);

// The category names of the file in lower case, over the whole file; none
// when it cannot be opened or does not scan.
std::optional<std::set<std::string>> geosite_category_names(const std::filesystem::path& geosite);

}  // namespace vexo::core::geoip_dat
