// libFuzzer target: the ECH configuration list walk over arbitrary bytes.
// Besides crashes it checks that a walked list's reduction is itself a
// well-formed list that walks again to the same kept count with nothing
// skipped.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "engine/tls/ech.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vexo::engine::tls;
  const EchListCheck check = check_ech_config_list(std::span<const std::uint8_t>(data, size));
  if (!check.checked) {
    if (check.kept != 0 || check.skipped != 0) std::abort();
    return 0;
  }
  if (check.reduced.size() > size) std::abort();
  const EchListCheck again = check_ech_config_list(check.reduced);
  if (!again.checked || again.skipped != 0 || again.kept != check.kept || again.reduced != check.reduced) std::abort();
  return 0;
}
