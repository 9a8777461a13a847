#pragma once
// "o" + std::to_string(i) in a test's loop trips GCC 12's -O3 -Wrestrict
// false alarm inside libstdc++'s insert; appending does not.

#include <string>
#include <string_view>

namespace vexo::app::testing {

inline std::string numbered(std::string_view prefix, int i) {
  std::string text(prefix);
  text += std::to_string(i);
  return text;
}

}  // namespace vexo::app::testing
