// libFuzzer target: the rule input parser over arbitrary text (the bytes
// as UTF-8, so prefixes, dots, escapes and non-ASCII names come up), and
// the Punycode pair. Besides crashes it checks what the answers promise: a
// result is valid exactly when it names no problem, a normalised host is
// lower-case ASCII, and a label of valid code points decodes back from its
// encoding.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <QString>

#include "app/common/punycode_labels.hpp"
#include "app/routing/rule_input.hpp"

namespace {

void ruleInputFuzzCheck(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vexo::app::routing;
  const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));

  const RuleInputCheck check = parseRuleInput(text);
  ruleInputFuzzCheck(check.valid == !check.problem);
  if (check.valid) ruleInputFuzzCheck(check.kind != RuleInputKind::unknown);

  if (const auto host = normalizeDomainPattern(text)) {
    ruleInputFuzzCheck(isAsciiOnly(*host) && *host == host->toLower() && host->size() <= 253);
  }
  if (const auto ascii = hostToAscii(text)) ruleInputFuzzCheck(isAsciiOnly(*ascii));
  (void)isValidListUrlHost(text);
  (void)hasValidUrlPort(text);

  // The round trip (text from UTF-8 holds no lone surrogate); encodings
  // longer than the decoder's limit are refused by it on purpose.
  const QString encoded = encodePunycode(text);
  ruleInputFuzzCheck(isAsciiOnly(encoded));
  if (encoded.size() <= vexo::app::common::kPunycodeLabelMax) ruleInputFuzzCheck(decodePunycodeLabel(encoded) == text);
  return 0;
}
