#pragma once
// The one classifier of typed routing rules: which kind a line is and, when
// it is not acceptable, the named problem the editors show. Pure and
// synchronous; the only state is the memo of allowed label code points.
//
// The host machinery lives here too: IDNA to ASCII with Punycode (our own
// mapping, as the rule editors have always converted names), host syntax,
// and the host test for rule-list addresses.

#include <QString>
#include <QStringView>

#include <optional>

namespace vexo::app::texts {
class AppLocalizations;
}

namespace vexo::app::routing {

enum class RuleInputKind { unknown, process, geosite, geoip, port, domain, full, keyword, regexp, list, cidr };

enum class RuleInputProblem {
  empty,
  comma,
  whitespace,
  processEmpty,
  processPath,
  geositePayloadMissing,
  geositeNoSpaces,
  geoipInvalidCode,
  portEmpty,
  portRangeMalformed,
  portRangeBoundsNaN,
  portRangeOutOfBounds,
  portNotANumber,
  portOutOfRange,
  domainInvalid,
  keywordInvalid,
  regexpInvalid,
  listNotHttps,
  listInvalid,
  listCredentials,
  cidrPrefixNaN,
  cidrPrefixV4Range,
  cidrPrefixV6Range,
  cidrAddrInvalid,
  notRecognized,
};

// Valid with a kind and no problem, or invalid with a kind and a problem.
struct RuleInputCheck {
  RuleInputKind kind = RuleInputKind::unknown;
  bool valid = false;
  std::optional<RuleInputProblem> problem;
  bool operator==(const RuleInputCheck&) const = default;
};

enum class PortSpecProblem { empty, rangeMalformed, rangeBoundsNaN, rangeOutOfBounds, notANumber, outOfRange };

struct PortSpecCheck {
  bool valid = false;
  std::optional<PortSpecProblem> problem;
  bool isRange = false;
  bool operator==(const PortSpecCheck&) const = default;
};

RuleInputCheck parseRuleInput(QStringView text);
PortSpecCheck parsePortSpec(QStringView text);

// The message an editor shows for a check; an invalid check without a
// problem reads as notRecognized. Empty for a valid check.
QString ruleInputProblemText(const texts::AppLocalizations& texts, const RuleInputCheck& check);

// Trimming and testing by the rule whitespace set, on code points.
QString trimRuleText(QStringView text);
bool hasRuleWhitespace(QStringView text);

bool isIpv4Literal(QStringView text);
RuleInputCheck checkCidrPrefix(QStringView prefix, int largest, RuleInputProblem tooLarge);
RuleInputCheck checkListUrl(QStringView text);
bool hasValidUrlPort(QStringView url);

// The lower-case ASCII form of a valid host name; none when it is not one.
std::optional<QString> normalizeDomainPattern(QStringView text);
std::optional<QString> normalizeRuleHost(QStringView text);

// IDNA to ASCII: every label mapped, checked and, when not ASCII, encoded as
// "xn--" Punycode; none when a label is refused.
std::optional<QString> hostToAscii(QStringView host);
bool isValidListUrlHost(QStringView host);

// RFC 3492 Punycode of one label (without "xn--"), both ways: the one
// encoder and decoder are app/common's punycode_labels.
QString encodePunycode(QStringView label);
std::optional<QString> decodePunycodeLabel(QStringView encoded);

// Every UTF-16 code unit below 128.
bool isAsciiOnly(QStringView text);

}  // namespace vexo::app::routing
