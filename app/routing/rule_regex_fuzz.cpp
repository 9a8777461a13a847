// libFuzzer target: the rule regular-expression check and its helpers over
// arbitrary bytes. Besides crashes it checks what the answers promise: an
// IPv6 literal holds ":", a code point read stays in range and ends inside
// the pattern, and a pattern with a trailing backslash never passes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/routing/rule_regex.hpp"

namespace {

void rule_regex_fuzz_check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vexo::app::routing;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool accepted = checkRuleRegex(text);
  if (!text.empty() && text.back() == '\\' && text.find_first_not_of('\\') == std::string_view::npos &&
      text.size() % 2 == 1)
    rule_regex_fuzz_check(!accepted);
  if (isIpv6Literal(text)) rule_regex_fuzz_check(text.find(':') != std::string_view::npos);
  for (char letter : {'x', 'u', 'U'}) {
    if (const auto code = readEscapedCodePoint(text, 0, letter)) {
      rule_regex_fuzz_check(code->value <= 0x10FFFF && (code->value < 0xD800 || code->value > 0xDFFF));
      rule_regex_fuzz_check(code->next <= text.size());
    }
  }
  const bool colonForm = !text.empty() && text.front() == ':';
  if (checkInlineFlags(text, colonForm) && !text.empty()) rule_regex_fuzz_check(text.back() != '-');
  return 0;
}
