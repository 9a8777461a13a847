#pragma once
// The expressions of the scrubber, the time rewrite and the signatures,
// each compiled once for the life of the process. Not for outside use.
//
// \w, \d and \b stay ASCII (no Unicode properties option), as do the
// ASCII-only character sets the expressions spell out; letters and digits
// of every script are asked for with \p{L} and \p{N}. White space (kWs) is
// every Unicode space, as in the web's expressions.

#include <QRegularExpression>
#include <QString>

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
