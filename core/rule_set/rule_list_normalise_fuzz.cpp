// libFuzzer target: the rule-list normaliser over arbitrary bytes. Besides
// crashes it checks the stored text it makes: its header reads back with
// the same facts and its rule lines are exactly the rules counted.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "core/rule_set/normalize.hpp"
#include "engine/testing/fuzz_support.hpp"

namespace {

using namespace vexo::rule_set;
using vexo::engine::fuzz_support::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto list = normalize_rule_list({data, size});
  if (!list) {
    check(!list.error().display().empty());
    return 0;
  }
  check(list->rules >= 1);
  std::istringstream in(list->content);
  auto header = read_rule_set_header(in);
  if (list->format == RuleSetFormat::Mrs) {
    check(list->content.size() == size && list->dropped == 0);
    return 0;
  }
  check(header && header->rules == list->rules && header->dropped == list->dropped &&
        header->behavior == list->behavior && header->format == RuleSetFormat::Text);
  std::string line;
  std::uint64_t lines = 0;
  while (std::getline(in, line)) {
    check(!line.empty() && line.find('\n') == std::string::npos);
    ++lines;
  }
  check(lines == list->rules && list->content.back() == '\n');
  return 0;
}
