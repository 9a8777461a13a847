/*
 * Splits a log line by peeling parts off its front: time stamp, level, then target, with the
 * remainder as the message. Each step matches at the start of what the step before left over, so
 * their order matters. The level is looked for in three ways, from strictest to loosest, and only
 * the bracket form brings its own target along.
 */
#include "app/diagnostics/logs/log_line.hpp"

#include <QRegularExpression>

namespace vexo::app::diagnostics {
namespace {

using RE = QRegularExpression;

// Compiled once; the viewer parses the whole buffer on every rebuild.
const RE& escapes() {
  // The first character class leaves out "[", which opens the longer colour form. If it were
  // included, only two characters of ESC[31m would go and "31m" would stay in the text.
  static const RE re(QStringLiteral(R"(\x1B(?:[@-Z\\-_]|\[[0-?]*[ -/]*[@-~]|\][^\x07]*\x07))"));
  return re;
}
const RE& stamp() {
  // Group 1 spans all three notations, so parse() need not know which one matched.
  static const RE re(QStringLiteral(R"(^(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(?:\.\d+)?Z?)"
                                    R"(|\d{4}/\d{2}/\d{2}\s+\d{2}:\d{2}:\d{2}(?:\.\d+)?)"
                                    R"(|\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}(?:\.\d+)?))"));
  return re;
}
const RE& bracketForm() {
  // Upper case only, unlike the two word patterns below, and at most one space is dropped after
  // the bracket, so further indentation stays in the message.
  static const RE re(QStringLiteral(R"(^\[(ERROR|WARN|INFO|DEBUG|TRACE) ([^\]\s]+)\] ?)"));
  return re;
}
const RE& leadingWord() {
  static const RE re(QStringLiteral(R"(^\b(ERROR|WARN(?:ING)?|INFO|DEBUG|TRACE)\b)"), RE::CaseInsensitiveOption);
  return re;
}
const RE& anyWord() {
  static const RE re(QStringLiteral(R"(\b(ERROR|WARN(?:ING)?|INFO|DEBUG|TRACE)\b)"), RE::CaseInsensitiveOption);
  return re;
}
const RE& targetPrefix() {
  // The name may hold colons itself: for "core::dns: refused" the greedy class first takes the
  // last colon too, then gives it back as the separator, which leaves "core::dns".
  static const RE re(QStringLiteral(R"(^([A-Za-z_][\w:]*)\s*[:>] ?)"));
  return re;
}
const RE& fraction() {
  static const RE re(QStringLiteral(R"(\.\d+)"));
  return re;
}

QString trimmedStart(QStringView text) {
  qsizetype i = 0;
  while (i < text.size() && text[i].isSpace()) ++i;
  return text.mid(i).toString();
}

// Where "^[\[(]?" + word + "[\])]?\s*" (the word as written) ends in
// `rest`; -1 when it does not match there.
qsizetype wrappedWordEnd(QStringView rest, QStringView word) {
  // For "[warn] dns: slow" and "warn", i goes from 1 past the bracket to 5, 6 and then 7, where
  // "dns: slow" starts. The brackets are optional and need not pair up.
  qsizetype i = 0;
  if (i < rest.size() && (rest[i] == u'[' || rest[i] == u'(')) ++i;
  if (!rest.mid(i).startsWith(word)) return -1;
  i += word.size();
  if (i < rest.size() && (rest[i] == u']' || rest[i] == u')')) ++i;
  while (i < rest.size() && rest[i].isSpace()) ++i;
  return i;
}

}  // namespace

LogLineLevel logLineLevelFromWord(QStringView word) {
  const QString upper = word.toString().toUpper();
  if (upper == u"ERROR") return LogLineLevel::error;
  if (upper == u"WARN" || upper == u"WARNING") return LogLineLevel::warn;
  if (upper == u"INFO") return LogLineLevel::info;
  if (upper == u"DEBUG") return LogLineLevel::debug;
  if (upper == u"TRACE") return LogLineLevel::trace;
  return LogLineLevel::unknown;
}

QString logLineLevelLabel(LogLineLevel level) {
  switch (level) {
    case LogLineLevel::error:
      return QStringLiteral("ERROR");
    case LogLineLevel::warn:
      return QStringLiteral("WARN");
    case LogLineLevel::info:
      return QStringLiteral("INFO");
    case LogLineLevel::debug:
      return QStringLiteral("DEBUG");
    case LogLineLevel::trace:
      return QStringLiteral("TRACE");
    case LogLineLevel::unknown:
      break;
  }
  return {};
}

LogLine LogLine::parse(const QString& raw) {
  LogLine line;
  QString clean = raw;
  clean.remove(escapes());

  QString rest;
  if (const auto m = stamp().match(clean); m.hasMatch()) {
    line.timestamp = m.captured(1);
    rest = trimmedStart(QStringView(clean).mid(m.capturedEnd(0)));
  } else {
    rest = clean;
  }

  bool bracketed = false;
  if (const auto m = bracketForm().match(rest); m.hasMatch()) {
    line.level = logLineLevelFromWord(m.capturedView(1));
    line.target = m.captured(2);
    rest = rest.mid(m.capturedEnd(0));
    bracketed = true;
  } else if (const auto lead = leadingWord().match(rest); lead.hasMatch()) {
    line.level = logLineLevelFromWord(lead.capturedView(1));
    rest = trimmedStart(QStringView(rest).mid(lead.capturedEnd(0)));
  } else if (const auto any = anyWord().match(clean); any.hasMatch()) {
    // Kept in the line's own letter case, because wrappedWordEnd() compares exactly: "WARN" would
    // not be found in "[warn]".
    const QString word = any.captured(1);
    line.level = logLineLevelFromWord(word);
    // The word opening the rest, perhaps in brackets or parentheses, is
    // the level's own notation; one further in is part of the message.
    if (const qsizetype end = wrappedWordEnd(rest, word); end >= 0) rest = rest.mid(end);
  }

  // The bracket form has already named the target, so in "[INFO a] b: c" the "b: c" stays whole as
  // the message.
  if (!bracketed) {
    if (const auto m = targetPrefix().match(rest); m.hasMatch()) {
      line.target = m.captured(1);
      rest = trimmedStart(QStringView(rest).mid(m.capturedEnd(0)));
    }
  }

  // Falling back to the raw line, escape sequences included, keeps the message of a non-empty line
  // from being empty.
  line.message = rest.isEmpty() ? raw : rest;
  return line;
}

std::optional<QString> LogLine::shortTime() const {
  if (!timestamp) return std::nullopt;
  QString shown = *timestamp;
  // Cuts out just the digits and their point, so a zone mark behind them stays: "14:02:11.5Z"
  // becomes "14:02:11Z".
  if (const auto m = fraction().match(shown); m.hasMatch()) shown.remove(m.capturedStart(0), m.capturedLength(0));
  return shown;
}

}  // namespace vexo::app::diagnostics
