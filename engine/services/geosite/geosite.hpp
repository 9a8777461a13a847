#pragma once
// The geosite data file: named categories of domain rules in the protobuf
// wire format, as the published V2Ray geosite files lay them out. The
// decoder builds the whole list; the category scan only collects the
// names; GeoSiteData answers the router's GEOSITE rules.

#include <cstdint>
#include <expected>
#include <istream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/app/router/services.hpp"

namespace vexo::engine::geosite {

// The decoded messages, fields named as in the published schema.
struct Attribute {
  std::string key;
  // A later flag or number replaces an earlier one.
  std::variant<std::monostate, bool, std::int64_t> typed_value;
};

// type: 0 keyword, 1 regular expression, 2 the name and its subdomains,
// 3 the full name.
struct Domain {
  std::int32_t type = 0;
  std::string value;
  std::vector<Attribute> attribute;
};

struct GeoSite {
  std::string country_code;
  std::vector<Domain> domain;
};

struct GeoSiteList {
  std::vector<GeoSite> entry;
};

// The largest geosite file read or kept: the published ones are a few
// megabytes.
inline constexpr std::uint64_t kMaxGeositeFile = 64ull * 1024 * 1024;

// Decodes a whole file; nothing partial on failure. The error names the
// messages and fields from the outermost inwards, then the fault, e.g.
// "GeoSiteList.entry: GeoSite.domain: Domain.value: invalid UTF-8".
std::expected<GeoSiteList, std::string> geosite_list_decode(std::span<const std::uint8_t> bytes);

// Names longer than this, or more names than this, make the scan give up.
inline constexpr std::size_t kMaxCategoryName = 1024;
inline constexpr std::size_t kMaxCategories = 100000;

// The category names of `length` bytes of a geosite file, lower-cased in
// ASCII, without building the domain lists; none when the bytes are not
// exactly such a list.
std::optional<std::set<std::string>> scan_geosite_categories(std::span<const std::uint8_t> bytes);
std::optional<std::set<std::string>> scan_geosite_categories(std::istream& in, std::uint64_t length);

// The category code of one entry whose `length` bytes follow in `in`: the
// first field 1 (at most 1024 bytes of UTF-8; empty when absent), each
// Domain record's field 1 required to be a varint; the rest passed over by
// wire type, and the remainder skipped unread once a code and a domain are
// seen. None for a malformed entry or a read past its end.
std::optional<std::string> read_geosite_entry_code(std::istream& in, std::uint64_t length);

// The router's view of a decoded file: categories by their lower-cased
// name, entries of repeated names joined in file order.
class GeoSiteData final : public router::GeoDataLookup {
 public:
  explicit GeoSiteData(GeoSiteList list);
  // `code` as the router gives it (lower case); other cases match too.
  std::optional<std::span<const router::GeoSiteDomain>> lookup(std::string_view code) const override;
  std::size_t category_count() const { return categories_.size(); }

 private:
  std::map<std::string, std::vector<router::GeoSiteDomain>, std::less<>> categories_;
};

}  // namespace vexo::engine::geosite
