#pragma once
// Texts for the screen from errors and from outside (server names,
// subscription titles, file contents, links). Screens never show an error
// object directly: they show userErrorText of it.

#include <exception>
#include <optional>

#include <QString>
#include <QUrl>

#include "app/texts/app_localizations.hpp"

namespace vexo::app::common {

// At most this many UTF-16 units come out of shortenForDisplay.
inline constexpr qsizetype kDisplayTextMax = 80;
// Code points kept by sanitizeSingleLine.
inline constexpr qsizetype kSingleLineMax = 500;

// The error's sentence in the catalogue's language: a core error by its
// kind, a locked secure store by its own sentence, anything else by its own
// text. Nothing is masked.
QString localizedErrorText(const texts::AppLocalizations& l, const std::exception_ptr& error);

// What a snack bar, a dialog or an error line shows for `error`: a core
// error (also one wrapped by the geo-data fetch) as its localised sentence
// with web addresses masked; anything else as diagnostics::errorLogText.
QString userErrorText(const texts::AppLocalizations& l, const std::exception_ptr& error);

// Control characters (U+0000-U+001F, U+007F) as "?", a lone surrogate as
// U+FFFD; then at most 80 units: the first 79 and "…" (78 when the 79th
// would split a pair).
QString shortenForDisplay(const QString& text);

// One line of at most 500 code points: tab, line feed and carriage return
// become spaces, other control characters and the direction marks are
// dropped, white space runs become one space, the ends are trimmed. No
// ellipsis.
QString sanitizeSingleLine(const QString& text);

// Whether every surrogate of `text` is half of a pair.
bool isValidUtf16(QStringView text);

// The direction marks sanitizeSingleLine drops: U+061C, U+200E, U+200F,
// U+202A-U+202E, U+2066-U+2069.
bool isDirectionMark(char32_t c);

// The parsed address when `text` (trimmed) is an absolute http or https
// address with a host; nothing otherwise (also for a null or blank text).
std::optional<QUrl> isHttpUrl(const QString& text);

// The host of an address for display, its percent-escapes decoded; the text
// itself when it does not parse as an address with a host (a bare word, an
// address without a scheme).
QString hostOrText(const QString& text);

}  // namespace vexo::app::common
