// libFuzzer target: a Happ routing profile from arbitrary bytes, taken as
// they are (a link or JSON) and packed into a deep link. Besides crashes it
// checks that an import keeps only entries the rule check accepts.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "base/encoding/base64.hpp"
#include "core/preset/happ_import.hpp"
#include "core/preset/rule_entry.hpp"
#include "engine/testing/fuzz_support.hpp"

namespace {

using namespace vexo::core::preset;
using vexo::engine::fuzz_support::check;

void import_and_check(std::string_view input) {
  auto result = import_happ_json(input);
  if (!result) {
    check(!result.error().text().empty());
    return;
  }
  for (const PresetRule& rule : result->record.rules) check(classify_rule_entry(rule.entry).valid());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  import_and_check(std::string_view(reinterpret_cast<const char*>(data), size));
  import_and_check("happ://routing/onadd/" + vexo::encoding::base64_encode(std::span<const std::uint8_t>(data, size),
                                                                           vexo::encoding::Base64Alphabet::UrlSafe,
                                                                           false));
  return 0;
}
