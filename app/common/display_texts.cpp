/*
 * Turns exceptions and strings from outside into text a screen can show. Both error functions
 * first rethrow the held exception to learn whether it carries a core error, then use a catalogue
 * sentence or fall back to the diagnostics text. The string helpers depend only on their argument
 * and count either UTF-16 units or code points, so their limits are not interchangeable. The
 * address helpers leave the parsing to QUrl.
 */
#include "app/common/display_texts.hpp"

#include <variant>

#include "app/bridge/types_settings.hpp"
#include "app/common/geo_fetch_error.hpp"
#include "app/common/values.hpp"
#include "app/diagnostics/scrub/error_log_text.hpp"
#include "app/texts/connections_texts.hpp"
#include "app/texts/core_error_text.hpp"

namespace vexo::app::common {

namespace display_texts_detail {

// The core error `error` carries, directly or as the geo fetch's cause.
std::optional<bridge::WgError> coreErrorOf(const std::exception_ptr& error, bool unwrapGeo) {
  // Rethrowing a null exception_ptr is undefined, so a null error leaves here as "no core error".
  if (!error) return std::nullopt;
  try {
    std::rethrow_exception(error);
  } catch (const bridge::WgErrorException& e) {
    return e.error();
  } catch (const GeoFetchError& e) {
    // With `unwrapGeo` false the handler ends without returning, and the geo error is reported
    // below as carrying no core error.
    if (unwrapGeo) return e.cause();
  } catch (...) {
  }
  return std::nullopt;
}

}  // namespace display_texts_detail

namespace dtd = display_texts_detail;

QString localizedErrorText(const texts::AppLocalizations& l, const std::exception_ptr& error) {
  // A geo fetch error is not unwrapped here, so it keeps its own text.
  if (auto core = dtd::coreErrorOf(error, false)) return texts::coreErrorText(l, *core);
  if (error) {
    try {
      std::rethrow_exception(error);
    } catch (const SecretStoreUnavailable&) {
      return texts::systemKeyringLocked(l);
    } catch (...) {
    }
  }
  return diagnostics::errorOwnText(error);
}

QString userErrorText(const texts::AppLocalizations& l, const std::exception_ptr& error) {
  if (auto core = dtd::coreErrorOf(error, true)) {
    // Masking runs on the finished sentence, because the error's own detail may have put an
    // address into it.
    return diagnostics::redactUrls(texts::coreErrorText(l, *core)).trimmed();
  }
  return diagnostics::errorLogText(error);
}

QString shortenForDisplay(const QString& text) {
  QString out = text;
  for (qsizetype i = 0; i < out.size(); ++i) {
    const QChar c = out.at(i);
    if (c.unicode() < 0x20 || c.unicode() == 0x7F) {
      // One unit replaces one unit, so the length and the remaining indexes stay valid.
      out[i] = u'?';
    } else if (c.isHighSurrogate() && i + 1 < out.size() && out.at(i + 1).isLowSurrogate()) {
      // Steps over the low half, which would otherwise be taken for a lone surrogate in the next
      // round.
      ++i;
    } else if (c.isSurrogate()) {
      out[i] = QChar(QChar::ReplacementCharacter);
    }
  }
  return diagnostics::cutWithEllipsis(out, kDisplayTextMax);
}

QString sanitizeSingleLine(const QString& text) {
  QString kept;
  kept.reserve(text.size());
  // toUcs4 gives U+FFFD for a lone surrogate.
  for (char32_t c : text.toUcs4()) {
    // These must become spaces rather than vanish, or the words on both sides of a line break
    // would join.
    if (c == u'\t' || c == u'\n' || c == u'\r') {
      kept.append(u' ');
    } else if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || isDirectionMark(c)) {
      continue;
    } else {
      kept.append(QChar::fromUcs4(c));
    }
  }
  const QString line = kept.simplified();
  const QList<uint> points = line.toUcs4();
  // Counts code points, not units: 500 emoji are 1000 units and still pass whole.
  if (points.size() <= kSingleLineMax) return line;
  QString cut = QString::fromUcs4(reinterpret_cast<const char32_t*>(points.constData()), kSingleLineMax);
  while (!cut.isEmpty() && cut.back().isSpace()) cut.chop(1);
  return cut;
}

bool isValidUtf16(QStringView text) {
  for (qsizetype i = 0; i < text.size(); ++i) {
    if (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
      ++i;
    } else if (text[i].isSurrogate()) {
      return false;
    }
  }
  return true;
}

bool isDirectionMark(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

std::optional<QUrl> isHttpUrl(const QString& text) {
  const QString trimmed = text.trimmed();
  if (trimmed.isEmpty()) return std::nullopt;
  QUrl url(trimmed, QUrl::TolerantMode);
  if (!url.isValid()) return std::nullopt;
  // QUrl lower-cases the scheme while parsing, so the exact comparisons also accept "HTTPS".
  const QString scheme = url.scheme();
  if (scheme != u"http" && scheme != u"https") return std::nullopt;
  if (url.host().isEmpty()) return std::nullopt;
  return url;
}

QString hostOrText(const QString& text) {
  // Qt decodes the host's percent-escapes while parsing and refuses an
  // address whose escapes are no valid host.
  const QUrl url(text, QUrl::TolerantMode);
  if (!url.isValid()) return text;
  const QString host = url.host();
  return host.isEmpty() ? text : host;
}

}  // namespace vexo::app::common
