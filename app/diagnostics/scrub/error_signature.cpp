/*
 * Reduces an error message to a generic form by a fixed chain of replacements, each working on the
 * result of the one before. The narrow patterns run first, because the plain number pass would
 * otherwise eat the digits inside ids, durations and placeholders. Folding, trimming and the
 * length cut come last, when the text has its final wording.
 */
#include "app/diagnostics/scrub/error_signature.hpp"

#include <array>

#include <QRegularExpression>

#include "app/diagnostics/scrub/scrub_patterns.hpp"

namespace vexo::app::diagnostics {

namespace error_signature_detail {

constexpr qsizetype kSignatureMax = 200;

const QRegularExpression& numberedPlaceholder() {
  static const QRegularExpression re(QStringLiteral(R"(<([a-z][a-z-]*?)-\d+>)"));
  return re;
}

const QRegularExpression& uuid() {
  static const QRegularExpression re(
      QStringLiteral(R"(\b[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}\b)"));
  return re;
}

// The two lookaheads ask for at least one digit and one hex letter: "a1b2c3" is an id, while
// "abcdef" stays a word and "123456" is left to number().
const QRegularExpression& hexRun() {
  static const QRegularExpression re(
      QStringLiteral(R"(\b(?=[0-9a-fA-F]*\d)(?=[0-9a-fA-F]*[a-fA-F])[0-9a-fA-F]{6,}\b)"));
  return re;
}

const QRegularExpression& duration() {
  static const QRegularExpression re(QStringLiteral(R"(\b\d+(?:\.\d+)?\s?(?:ms|us|µs|ns|s|m|h)\b)"));
  return re;
}

const QRegularExpression& number() {
  static const QRegularExpression re(QStringLiteral(R"(\d+(?:\.\d+)*)"));
  return re;
}

const QRegularExpression& whiteSpace() {
  static const QRegularExpression re(QStringLiteral("[" VEXO_SCRUB_WS "]+"));
  return re;
}

// Operating-system error codes and HTTP statuses keep their numbers: they
// tell errors apart rather than repeat a value.
bool keepsNumber(QStringView before) {
  constexpr std::array<std::u16string_view, 4> words{u"os error ", u"http ", u"status ", u"code "};
  for (std::u16string_view w : words) {
    if (before.endsWith(QStringView(w.data(), static_cast<qsizetype>(w.size())), Qt::CaseInsensitive)) return true;
  }
  return false;
}

}  // namespace error_signature_detail

QString normalizeErrorSignature(const QString& message) {
  namespace esd = error_signature_detail;
  QString text = message;
  // Drops the counter, so "<host-3>" and "<host-7>" both become "<host>".
  text.replace(esd::numberedPlaceholder(), QStringLiteral("<\\1>"));
  text.replace(esd::uuid(), QStringLiteral("<id>"));
  text.replace(esd::hexRun(), QStringLiteral("<id>"));
  text.replace(esd::duration(), QStringLiteral("<n>"));
  // The match offsets belong to the text as it was before this assignment, so keepsNumber sees the
  // words that really stand before the number.
  text = scrub_patterns::replaceEach(text, esd::number(), [&](const QRegularExpressionMatch& m) {
    return esd::keepsNumber(QStringView(text).left(m.capturedStart())) ? m.captured(0) : QStringLiteral("<n>");
  });
  text.replace(esd::whiteSpace(), QStringLiteral(" "));
  text = text.trimmed();
  if (text.size() > esd::kSignatureMax) {
    // Never half a surrogate pair: the signature goes into JSON.
    qsizetype cut = esd::kSignatureMax;
    // The text is longer than the cut here, so the unit at `cut` exists.
    if (text.at(cut - 1).isHighSurrogate() && text.at(cut).isLowSurrogate()) --cut;
    text.truncate(cut);
  }
  return text;
}

}  // namespace vexo::app::diagnostics
