// libFuzzer target: the fetch-record reader over arbitrary text. A record
// that reads must read back the same from the decimal text of its seconds,
// and the geoip.dat walk and the content check by role must hold on the
// same bytes without a fault.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "core/geo_cache/geo_cache.hpp"
#include "engine/testing/fuzz_support.hpp"

namespace {

using namespace vexo::core::geo_cache;
using vexo::engine::fuzz_support::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto time = parse_fetch_record(text)) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(time->time_since_epoch()).count();
    check(seconds >= 0);
    check(parse_fetch_record(std::to_string(seconds)) == time);
  }
  const std::span<const std::uint8_t> bytes(data, size);
  (void)geoip_dat_bytes_ok(bytes);
  for (auto role : {SourceRole::Geoip, SourceRole::Geosite, SourceRole::GeoipDat}) (void)source_bytes_ok(role, bytes);
  check(!source_bytes_ok(SourceRole::List, bytes));
  return 0;
}
