#include "app/diagnostics/scrub/error_log_text.hpp"

#include <string_view>

#include "app/bridge/types_settings.hpp"

namespace vexo::app::diagnostics {

namespace error_log_text_detail {

// White space as a web address's end: the ASCII controls \t \n \v \f \r,
// the space, and the Unicode spaces, line and paragraph separators and the
// byte-order mark.
bool ends_address(char16_t c) {
  switch (c) {
    case u'\t':
    case u'\n':
    case u'\v':
    case u'\f':
    case u'\r':
    case u' ':
    case u'\u00a0':
    case u'\u1680':
    case u'\u2028':
    case u'\u2029':
    case u'\u202f':
    case u'\u205f':
    case u'\u3000':
    case u'\ufeff':
      return true;
    default:
      return c >= u'\u2000' && c <= u'\u200a';
  }
}

bool ascii_letter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }

bool scheme_char(char16_t c) {
  return ascii_letter(c) || (c >= u'0' && c <= u'9') || c == u'+' || c == u'.' || c == u'-';
}

}  // namespace error_log_text_detail

// The app's own failures (the geo fetch's among them) are std::exceptions
// whose what() is their message; a core error's what() is the core's
// wording, which holds the text its case carries.
QString errorOwnText(const std::exception_ptr& error) {
  if (!error) return QString();
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  } catch (const bridge::WgError& e) {
    return QString::fromStdString(bridge::display_text(e));
  } catch (...) {
    return QStringLiteral("Unknown error");
  }
}

QString redactUrls(const QString& value) {
  using namespace error_log_text_detail;
  const std::u16string_view text(reinterpret_cast<const char16_t*>(value.utf16()),
                                 static_cast<std::size_t>(value.size()));
  QString out;
  out.reserve(value.size());
  std::size_t kept = 0;  // text[kept, i) is copied when the next address is found
  std::size_t i = 0;
  while (i < text.size()) {
    if (!scheme_char(text[i])) {
      ++i;
      continue;
    }
    // A run of scheme characters: every start inside it ends at the same
    // place, so the run is looked at once. The address begins at the run's
    // first letter.
    std::size_t run_end = i;
    while (run_end < text.size() && scheme_char(text[run_end])) ++run_end;
    std::size_t start = i;
    while (start < run_end && !ascii_letter(text[start])) ++start;
    const bool has_separator = text.substr(run_end, 3) == u"://";
    const std::size_t rest = run_end + 3;
    if (start == run_end || !has_separator || rest >= text.size() || ends_address(text[rest])) {
      i = run_end;
      continue;
    }
    std::size_t end = rest;
    while (end < text.size() && !ends_address(text[end])) ++end;
    out.append(QStringView(text.data() + kept, static_cast<qsizetype>(start - kept)));
    out.append(QStringLiteral("<url>"));
    kept = end;
    i = end;
  }
  out.append(QStringView(text.data() + kept, static_cast<qsizetype>(text.size() - kept)));
  return out;
}

QString cutWithEllipsis(const QString& text, qsizetype max) {
  if (text.size() <= max) return text;
  qsizetype units = max - 1;
  if (units > 0 && text.at(units - 1).isHighSurrogate() && text.at(units).isLowSurrogate()) --units;
  return text.left(units) + QStringLiteral("…");
}

QString errorLogText(const std::exception_ptr& error) {
  return cutWithEllipsis(redactUrls(errorOwnText(error)).trimmed(), kErrorLogTextMax);
}

}  // namespace vexo::app::diagnostics
