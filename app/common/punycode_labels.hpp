#pragma once
// Host names as people read them: the "xn--" labels of internationalised
// names decoded to Unicode; and the encoder the rule input's conversion to
// ASCII uses. Hosts come from rules, engines and links, so the decoder
// refuses anything malformed or oversized instead of guessing.

#include <optional>

#include <QString>
#include <QStringView>

namespace vexo::app::common {

// Longest encoded label (after "xn--") the decoder takes; DNS allows 59.
inline constexpr qsizetype kPunycodeLabelMax = 255;

// The Unicode text of a label's part after "xn--"; none when it is not
// valid punycode (non-ASCII input, a bad digit, an overflow, a code point
// outside Unicode or a surrogate, longer than kPunycodeLabelMax).
std::optional<QString> punycodeToUnicode(QStringView encoded);

// RFC 3492 Punycode of a label's text (without "xn--"): the basic code
// points, "-" when there are any, then the rest as lower-case digits.
QString unicodeToPunycode(QStringView label);

// `host` with every label longer than 4 characters that starts with "xn--"
// (in any case) decoded; when one of them does not decode, or decodes to
// nothing, the host as given.
QString decodePunycodeLabels(const QString& host);

}  // namespace vexo::app::common
