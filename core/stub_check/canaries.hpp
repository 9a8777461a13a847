#pragma once
// The canary names of the stub check: per region, host names blocked
// there whose true addresses lie outside it. One table, replaceable as a
// whole, so that tests point the check at names their peers answer.

#include <string>
#include <string_view>
#include <vector>

namespace vexo::core::stub_check {

struct RegionCanaries {
  std::string region;  // upper-case code
  std::vector<std::string> names;
};

// The built-in table: two names for "RU", none for any other region.
std::vector<RegionCanaries> default_stub_check_canaries();
// Replaces the table (tests); default_stub_check_canaries() restores it.
void set_stub_check_canaries(std::vector<RegionCanaries> table);

// The names of a region code (trimmed, upper-cased); none for a region
// the table does not hold.
std::vector<std::string> stub_check_canaries(std::string_view region);

}  // namespace vexo::core::stub_check
