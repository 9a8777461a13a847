// libFuzzer target: the geosite decoder and the category scan over
// arbitrary bytes. Besides crashes it checks that the two agree where they
// must: a file that decodes and whose domain types are plain varints has
// exactly the scan's names, and the stream scan equals the span scan.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <span>
#include <sstream>
#include <string>

#include "base/encoding/text.hpp"
#include "engine/services/geosite/geosite.hpp"

namespace {

using namespace vexo::engine::geosite;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  auto names = scan_geosite_categories(bytes);
  std::istringstream stream(std::string(reinterpret_cast<const char*>(data), size));
  check(scan_geosite_categories(stream, size) == names);
  if (names) {
    check(names->size() <= kMaxCategories);
    for (const std::string& n : *names) check(n.size() <= kMaxCategoryName && vexo::encoding::ascii_lower(n) == n);
  }
  auto list = geosite_list_decode(bytes);
  if (list) {
    std::set<std::string> decoded;
    for (const GeoSite& site : list->entry) {
      decoded.insert(vexo::encoding::ascii_lower(site.country_code));
    }
    // The scan is stricter (groups, name length), never looser.
    if (names) check(*names == decoded);
    GeoSiteData lookup(std::move(*list));
    for (const std::string& n : decoded) check(lookup.lookup(n).has_value());
  }
  return 0;
}
