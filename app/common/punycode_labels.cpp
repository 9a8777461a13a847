/*
 * Turns the "xn--" labels of a host name into Unicode. decodePunycodeLabels splits the host at its
 * dots and hands what follows the prefix to punycodeToUnicode, which copies the plain ASCII part
 * and then inserts one character for each number read from the digits. A single bad label gives
 * the whole host back as it came, so a half-decoded name never comes out.
 */
#include "app/common/punycode_labels.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include <QStringList>

namespace vexo::app::common {

namespace punycode_labels_detail {

constexpr std::uint32_t kBase = 36;
constexpr std::uint32_t kTMin = 1;
constexpr std::uint32_t kTMax = 26;
constexpr std::uint32_t kSkew = 38;
constexpr std::uint32_t kDamp = 700;
constexpr std::uint32_t kInitialBias = 72;
constexpr std::uint32_t kInitialN = 128;
constexpr std::uint32_t kMaxCodePoint = 0x10FFFF;
// RFC 3492's maxint: a longer run of digits is refused even when the
// insertion it names would still land inside Unicode.
constexpr std::uint64_t kMaxInt = 0x7FFFFFFF;

// Sets the bias for the next number from the size of the last one, so that the digit thresholds
// suit numbers of similar size. The first delta is damped by 700 instead of 2, as it also covers
// the jump from 128 to the script's first character.
std::uint32_t adaptBias(std::uint32_t delta, std::uint32_t points, bool first) {
  delta = first ? delta / kDamp : delta / 2;
  delta += delta / points;
  std::uint32_t k = 0;
  while (delta > ((kBase - kTMin) * kTMax) / 2) {
    delta /= kBase - kTMin;
    k += kBase;
  }
  return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
}

std::optional<std::uint32_t> digitValue(char16_t c) {
  if (c >= u'a' && c <= u'z') return c - u'a';
  if (c >= u'A' && c <= u'Z') return c - u'A';
  if (c >= u'0' && c <= u'9') return c - u'0' + 26;
  return std::nullopt;
}

}  // namespace punycode_labels_detail

std::optional<QString> punycodeToUnicode(QStringView encoded) {
  namespace d = punycode_labels_detail;
  if (encoded.size() > kPunycodeLabelMax) return std::nullopt;
  for (QChar c : encoded)
    if (c.unicode() >= 0x80) return std::nullopt;

  std::vector<char32_t> out;
  const qsizetype delimiter = encoded.lastIndexOf(u'-');
  qsizetype pos = 0;
  if (delimiter > 0) {
    for (qsizetype i = 0; i < delimiter; ++i) out.push_back(encoded[i].unicode());
    pos = delimiter + 1;
  } else if (delimiter == 0) {
    pos = 1;
  }

  // Every value below stays under 2^31 by the checks, so 64-bit sums
  // cannot wrap.
  std::uint64_t n = d::kInitialN;
  std::uint64_t i = 0;
  std::uint32_t bias = d::kInitialBias;
  // Each round reads one number and inserts one character. For "mnchen-3ya" the digits 29, 24 and
  // 0 give 29 + 24 × 35 = 869; with 7 places, 869 / 7 = 124 raises n to 252, "ü", and the
  // remainder 1 puts it after the "m": "münchen".
  while (pos < encoded.size()) {
    const std::uint64_t oldI = i;
    std::uint64_t w = 1;
    for (std::uint32_t k = d::kBase;; k += d::kBase) {
      if (pos >= encoded.size()) return std::nullopt;
      const auto digit = d::digitValue(encoded[pos++].unicode());
      if (!digit) return std::nullopt;
      i += *digit * w;
      if (i > d::kMaxInt) return std::nullopt;
      const std::uint32_t t = k <= bias ? d::kTMin : (k >= bias + d::kTMax ? d::kTMax : k - bias);
      // A digit below the threshold ends the number.
      if (*digit < t) break;
      w *= d::kBase - t;
      if (w > d::kMaxInt) return std::nullopt;
    }
    const auto points = static_cast<std::uint32_t>(out.size() + 1);
    bias = d::adaptBias(static_cast<std::uint32_t>(i - oldI), points, oldI == 0);
    n += i / points;
    i %= points;
    if (n > d::kMaxCodePoint || (n >= 0xD800 && n <= 0xDFFF)) return std::nullopt;
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(i), static_cast<char32_t>(n));
    // The next insertion counts from behind this character. It also keeps i above 0, so oldI == 0
    // holds for the first number only.
    ++i;
  }
  return QString::fromUcs4(out.data(), static_cast<qsizetype>(out.size()));
}

QString decodePunycodeLabels(const QString& host) {
  const QStringList labels = host.split(u'.');
  QStringList decoded;
  decoded.reserve(labels.size());
  bool changed = false;
  for (const QString& label : labels) {
    if (label.size() > 4 && label.startsWith(QStringLiteral("xn--"), Qt::CaseInsensitive)) {
      const auto text = punycodeToUnicode(QStringView(label).mid(4));
      // An encoded label stands for at least one character beyond ASCII;
      // one that decodes to plain ASCII is no valid name, so it stays shown.
      const auto beyondAscii = [](const QString& t) {
        return std::any_of(t.begin(), t.end(), [](QChar c) { return c.unicode() >= 0x80; });
      };
      if (!text || text->isEmpty() || !beyondAscii(*text)) return host;
      decoded.push_back(*text);
      changed = true;
    } else {
      decoded.push_back(label);
    }
  }
  return changed ? decoded.join(u'.') : host;
}

}  // namespace vexo::app::common
