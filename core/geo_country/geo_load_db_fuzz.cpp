// libFuzzer target: the UI's country database loaded from arbitrary bytes.
// Besides crashes it checks the load's promise: a refused load leaves the
// database and byte count that were there, an accepted one replaces both,
// and lookups of a few addresses of both families answer (a country or
// none) without reading outside the bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/geo_country/country_db.hpp"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

// libmaxminddb 1.7 loses the earlier value of a metadata key that a file
// repeats ("languages", "description"): a few bytes per such open, inside
// the library, not ours to free.
extern "C" const char* __lsan_default_suppressions() { return "leak:libmaxminddb.so\n"; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vexo::core::geo_country;
  const bool was_loaded = country_data_loaded();
  const std::uint64_t was_len = country_db_byte_len();
  const auto loaded = geo_load_db(std::string_view(reinterpret_cast<const char*>(data), size));
  if (loaded) {
    require(*loaded == size && country_db_byte_len() == size && country_data_loaded());
  } else {
    require(size != 0 || loaded.error() == "mmdb bytes were empty");
    require(size == 0 || loaded.error().starts_with("mmdb parse error: "));
    require(country_db_byte_len() == was_len && country_data_loaded() == was_loaded);
  }
  for (const char* text :
       {"1.1.1.1", "10.0.0.1", "0.0.0.0", "255.255.255.255", "::1", "2001:db8::1", "::ffff:81.2.69.160"}) {
    if (auto info = lookup_country(text)) require(!info->code.empty() && !info->name.empty() && !info->extra);
    (void)country_of_address(text);
  }
  return 0;
}
