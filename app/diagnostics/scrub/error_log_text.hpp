#pragma once
// The two helpers with which the UI writes errors into its own log lines:
// no web address (it may carry a token) and no long text reaches a line.

#include <exception>

#include <QString>

namespace vexo::app::diagnostics {

inline constexpr qsizetype kErrorLogTextMax = 160;

// The text with every web address (a scheme of a letter and then letters,
// digits, "+", "." or "-", then "://" and every character up to the next
// white space) replaced by "<url>". Runs in one pass over the text.
QString redactUrls(const QString& value);

// The short text of an error for logs and as the fallback on screen: its
// own text (a core error: the core's wording of it), web addresses masked,
// trimmed, cut to 159 units and "…" when longer than 160 (never inside a
// surrogate pair).
QString errorLogText(const std::exception_ptr& error);

// The error's own text as it is, nothing masked or cut: an exception's
// what() (a core error's: the core's wording of it), the core's wording of
// a bare WgError, empty for no error, "Unknown error" for any other value.
QString errorOwnText(const std::exception_ptr& error);

// `text` itself when at most `max` UTF-16 units long; else the first
// max - 1 units (one fewer when the last would be the first half of a
// pair) and "…".
QString cutWithEllipsis(const QString& text, qsizetype max);

}  // namespace vexo::app::diagnostics
