#pragma once
// Test support: geoip.dat files from country entries, over the protobuf
// field writer of the geosite tests. Header-only: tests and benchmarks.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/services/geosite/geosite_test_support.hpp"

namespace vexo::core::geoip_dat::testing {

namespace pb = engine::geosite::test;

// An address range: the raw address bytes and the prefix.
inline std::string dat_range(std::string_view address, std::uint64_t prefix) {
  return pb::len_field(1, address) + pb::varint_field(2, prefix);
}
inline std::string v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return std::string{static_cast<char>(a), static_cast<char>(b), static_cast<char>(c), static_cast<char>(d)};
}

// One top-level entry: the code, the ranges (as dat_range gives them) and,
// when set, the reverse-match flag.
inline std::string dat_entry(std::string_view code, const std::vector<std::string>& ranges, bool reverse = false) {
  std::string body = pb::len_field(1, code);
  for (const std::string& r : ranges) body += pb::len_field(2, r);
  if (reverse) body += pb::varint_field(3, 1);
  return pb::len_field(1, body);
}

}  // namespace vexo::core::geoip_dat::testing
