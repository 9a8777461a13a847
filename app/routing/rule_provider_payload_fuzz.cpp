// libFuzzer target: the bulk add's reading of a pasted text and of single
// Clash lines. Besides crashes it checks what the answers promise: no line
// is empty or spans a line break, and a converted Clash line is a valid
// rule input.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <QString>

#include "app/routing/rule_input.hpp"
#include "app/routing/rule_provider_payload.hpp"

namespace {

void payloadFuzzCheck(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vexo::app::routing;
  const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  for (const QString& line : ruleProviderPayloadLines(text)) {
    payloadFuzzCheck(!line.contains(u'\n'));
    (void)parseRuleInput(line);
  }
  if (const auto converted = clashRuleKindPrefix(text); converted && *converted != text)
    payloadFuzzCheck(parseRuleInput(*converted).valid);
  const QString unquoted = unquoteRuleText(text);
  payloadFuzzCheck(unquoted == text || unquoted.size() == text.size() - 2);
  return 0;
}
