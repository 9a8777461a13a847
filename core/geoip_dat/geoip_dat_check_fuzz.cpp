// libFuzzer target: the geoip.dat content check over arbitrary bytes. A file
// the check accepts holds at least one top-level entry; the tag walk over
// the same bytes never fails harder than giving nothing.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/geo_cache/geo_cache.hpp"
#include "core/geoip_dat/geoip_dat.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const bool ok = vexo::core::geo_cache::geoip_dat_bytes_ok(bytes);
  if (ok && size < 2) std::abort();
  if (ok != vexo::core::geo_cache::source_bytes_ok(vexo::core::records::SourceRole::GeoipDat, bytes)) std::abort();
  (void)vexo::core::geoip_dat::extract_geoip_tag(bytes, "");
  return 0;
}
