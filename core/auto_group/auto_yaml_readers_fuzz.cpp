// libFuzzer target: the readers of configuration texts over arbitrary bytes.
// Besides crashes it checks that they agree with each other: an automatic
// group is found exactly when has_auto_group says so, and a balancer's
// member list is never longer than the configuration's proxies.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "core/auto_group/auto_yaml.hpp"
#include "engine/testing/fuzz_support.hpp"

namespace {

using namespace vexo::core::auto_group;
using vexo::engine::fuzz_support::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto lookup = find_auto_group_spec(text);
  check(has_auto_group(text) == std::holds_alternative<AutoGroupSpec>(lookup));
  std::uint64_t count = count_proxies_in_yaml(text);
  auto members = auto_balancer_members(text);
  check(members.size() <= count);
  check(balancer_proxies(text).size() <= count);
  return 0;
}
