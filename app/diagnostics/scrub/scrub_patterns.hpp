#pragma once
// The scrubber's expressions, each compiled once for the life of the
// process, and the replace-by-function the filters here share. Not for
// outside use.
//
// \w, \d and \b stay ASCII (no Unicode properties option), as do the
// ASCII-only character sets the expressions spell out; letters and digits
// of every script are asked for with \p{L} and \p{N}.

#include <QRegularExpression>
#include <QString>

// Every Unicode white space, as \s means in JavaScript and Dart, for use
// inside a character set: PCRE2's own \s is ASCII-only here.
#define VEXO_SCRUB_WS R"(\s\x{a0}\x{1680}\x{2000}-\x{200a}\x{2028}\x{2029}\x{202f}\x{205f}\x{3000}\x{feff})"

namespace vexo::app::diagnostics::scrub_patterns {

const QRegularExpression& unicodeEmail();
const QRegularExpression& coreRule();
const QRegularExpression& configRule();
const QRegularExpression& hostName();
const QRegularExpression& ipv4();
const QRegularExpression& ipv6();
const QRegularExpression& email();
const QRegularExpression& urlUser();
const QRegularExpression& longToken();
// The shape of what the scrubber writes in place of a value.
const QRegularExpression& placeholderToken();

// Every match of `re` in `text`, left to right and without overlap,
// replaced by what `with` makes of it.
template <class With>
QString replaceEach(const QString& text, const QRegularExpression& re, With&& with) {
  auto it = re.globalMatch(text);
  if (!it.hasNext()) return text;
  QString out;
  out.reserve(text.size());
  qsizetype kept = 0;
  while (it.hasNext()) {
    const QRegularExpressionMatch m = it.next();
    out.append(QStringView(text).mid(kept, m.capturedStart() - kept));
    out.append(with(m));
    kept = m.capturedEnd();
  }
  out.append(QStringView(text).mid(kept));
  return out;
}

}  // namespace vexo::app::diagnostics::scrub_patterns
