/*
 * Masks secrets in log lines in layers: known target values first, then in strict mode e-mail
 * addresses, rule texts and host names, then the general address and token patterns. Target values
 * and hosts get numbered placeholders from one map kept in the object, so a value reads the same
 * in every line that one scrubber handles, and scrubbing changes its state. scrubLines also checks
 * each finished line against the targets and replaces it with a marker if one still shows;
 * scrubLine alone makes no such check.
 */
#include "app/diagnostics/scrub/log_scrubber.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include <QRegularExpression>

#include "app/diagnostics/scrub/scrub_patterns.hpp"

namespace vexo::app::diagnostics {

namespace log_scrubber_detail {

// The hosts the app itself talks to: they stay readable in strict mode, so
// a sample still tells which of our own services failed.
constexpr std::array<std::u16string_view, 12> kServiceHosts{
    u"report.vexozavira.app",  // report and statistics endpoint
    u"vexozavira.app",
    u"github.com",
    u"objects.githubusercontent.com",
    u"release-assets.githubusercontent.com",
    u"download.db-ip.com",
    u"www.gstatic.com",
    u"cp.cloudflare.com",
    u"dns.google",
    u"cloudflare-dns.com",
    u"dns.quad9.net",
    u"doh.opendns.com",
};

// Last labels that make a host-like word a file name. Our own sources are
// C++ ("cpp"); right after a path separator also its headers and shared
// libraries, which elsewhere may well be hosts (".so" is Somalia's).
constexpr std::array<std::u16string_view, 14> kFileSuffixes{
    u"cpp", u"kt", u"json", u"yaml", u"yml", u"dll", u"exe", u"log", u"dat", u"mmdb", u"srs", u"mrs", u"txt", u"toml",
};
constexpr std::array<std::u16string_view, 2> kFileSuffixesAfterSlash{u"hpp", u"so"};

// Compares exactly, letter case included, which is why scrubHosts lower-cases the host first.
template <std::size_t N>
bool holds(const std::array<std::u16string_view, N>& set, QStringView word) {
  return std::any_of(set.begin(), set.end(), [&](std::u16string_view s) {
    return QStringView(s.data(), static_cast<qsizetype>(s.size())) == word;
  });
}

bool fileSuffix(QStringView lastLabel, bool afterSlash) {
  return holds(kFileSuffixes, lastLabel) || (afterSlash && holds(kFileSuffixesAfterSlash, lastLabel));
}

// In 0/8, 10/8, 127/8, 169.254/16, 172.16/12, 192.168/16 or 100.64/10; a
// part above 255 is no address at all.
bool localIpv4(QStringView address) {
  std::array<int, 4> parts{};
  int n = 0;
  for (QStringView part : address.tokenize(u'.')) {
    // Stops a fifth part before it is written past the array. "1.2.3.4.5" ends here, "10.1.2" at
    // the count after the loop.
    if (n == 4) return false;
    bool ok = false;
    const int value = part.toInt(&ok);
    // scrubLine masks whatever gets false, so a malformed match errs towards "<ip>".
    if (!ok || value < 0 || value > 255) return false;
    parts[static_cast<std::size_t>(n++)] = value;
  }
  if (n != 4) return false;
  const int a = parts[0];
  const int b = parts[1];
  return a == 0 || a == 10 || a == 127 || (a == 169 && b == 254) || (a == 172 && b >= 16 && b <= 31) ||
         (a == 192 && b == 168) || (a == 100 && b >= 64 && b <= 127);
}

// Whether `value` occurs in `line` other than wholly inside a placeholder
// ("<password-1>", "<ip>"): a secret that is a piece of a placeholder's
// wording ("password", "host") is not shown by it.
bool survives(const QString& line, const QString& value) {
  // Steps on by one unit, not by the value's length, so overlapping occurrences are looked at too.
  for (qsizetype at = line.indexOf(value); at >= 0; at = line.indexOf(value, at + 1)) {
    bool inside = false;
    for (auto it = scrub_patterns::placeholderToken().globalMatch(line); it.hasNext();) {
      const auto m = it.next();
      // Matches come from left to right: once one starts behind the value, no later one can hold
      // it.
      if (m.capturedStart() > at) break;
      if (m.capturedEnd() >= at + value.size()) {
        inside = true;
        break;
      }
    }
    if (!inside) return true;
  }
  return false;
}

}  // namespace log_scrubber_detail

namespace lsd = log_scrubber_detail;
namespace sp = scrub_patterns;

LogScrubber::LogScrubber(const std::vector<bridge::RedactionTarget>& targets, bool strict) : strict_(strict) {
  targets_.reserve(targets.size());
  for (const auto& t : targets) {
    QString value = QString::fromStdString(t.value);
    if (value.isEmpty()) continue;  // nothing to find, nothing to verify
    // Built while `value` still holds its text, which is moved away in the next statement, and
    // once per target because each line is searched with it.
    QStringMatcher matcher(value);
    targets_.push_back({std::move(value), QString::fromStdString(t.kind), std::move(matcher)});
  }
  // Longest first, so a value that contains another is masked whole: with "pass" before "pass1234"
  // the "1234" would stay readable. The stable sort lets the earlier target give the kind when a
  // value is listed twice.
  std::stable_sort(targets_.begin(), targets_.end(),
                   [](const Target& a, const Target& b) { return a.value.size() > b.value.size(); });
}

// Numbers count up per kind from 1, and the first kind asked for sticks. A host whose lower-case
// form is already known as a target value gets that placeholder, not a new "<host-n>".
QString LogScrubber::placeholderFor(const QString& value, const QString& kind) {
  if (auto it = placeholders_.find(value); it != placeholders_.end()) return it->second;
  const int n = ++kindCounts_[kind];
  QString placeholder = u'<' + kind + u'-' + QString::number(n) + u'>';
  placeholders_.emplace(value, placeholder);
  return placeholder;
}

QString LogScrubber::replaceTargets(const QString& line, int& count) {
  // The line as pieces of its own text and placeholders already given: a
  // later, shorter value is looked for in the text only, so it never
  // splits a placeholder ("pass" in "<password-1>").
  struct Piece {
    QString text;
    bool placeholder = false;
  };
  std::vector<Piece> pieces{{line, false}};
  for (const Target& t : targets_) {
    // Asked before placeholderFor, so a target that never occurs uses up no number.
    const bool occurs = std::any_of(pieces.begin(), pieces.end(),
                                    [&](const Piece& p) { return !p.placeholder && t.matcher.indexIn(p.text) >= 0; });
    if (!occurs) continue;
    std::vector<Piece> next;
    next.reserve(pieces.size() + 2);
    const QString placeholder = placeholderFor(t.value, t.kind);
    for (Piece& piece : pieces) {
      qsizetype at = piece.placeholder ? -1 : t.matcher.indexIn(piece.text);
      if (at < 0) {
        next.push_back(std::move(piece));
        continue;
      }
      // For the value "xy", the text "a=xy;b=xy" becomes "a=", placeholder, ";b=", placeholder,
      // and count grows by two. Empty pieces are not stored.
      qsizetype kept = 0;
      for (; at >= 0; at = t.matcher.indexIn(piece.text, kept)) {
        if (at > kept) next.push_back({piece.text.mid(kept, at - kept), false});
        next.push_back({placeholder, true});
        ++count;
        kept = at + t.value.size();
      }
      if (kept < piece.text.size()) next.push_back({piece.text.mid(kept), false});
    }
    pieces = std::move(next);
  }
  if (pieces.size() == 1) return std::move(pieces.front().text);
  QString text;
  for (const Piece& piece : pieces) text += piece.text;
  return text;
}

QString LogScrubber::scrubHosts(const QString& text, int& count) {
  return sp::replaceEach(text, sp::hostName(), [&](const QRegularExpressionMatch& m) {
    const QString host = m.captured(1).toLower();
    const QStringView lastLabel = QStringView(host).mid(host.lastIndexOf(u'.') + 1);
    const qsizetype start = m.capturedStart();
    const bool afterSlash = start > 0 && (text.at(start - 1) == u'/' || text.at(start - 1) == u'\\');
    // "src/util.hpp" stays as a file, while "util.hpp" without the slash is treated as a host.
    if (lsd::fileSuffix(lastLabel, afterSlash)) return m.captured(0);
    // The start is -1 when the group took no part in the match, which tells a missing path from a
    // present one.
    const bool hasPath = m.capturedStart(3) >= 0;
    const QString path = !hasPath ? QString() : m.captured(3) == u"/" ? QStringLiteral("/") : QStringLiteral("/<path>");
    // Service hosts keep what was captured between host and path; masked hosts lose it. A path
    // beyond "/" is hidden for both, but only a masked host is counted.
    if (lsd::holds(lsd::kServiceHosts, host)) return m.captured(1) + m.captured(2) + path;
    ++count;
    return placeholderFor(host, QStringLiteral("host")) + path;
  });
}

ScrubResult LogScrubber::scrubLine(const QString& line) {
  int count = 0;
  // Must see the raw line: a later pass could alter part of a target value, and its matcher would
  // then miss the rest.
  QString text = replaceTargets(line, count);
  if (strict_) {
    // Runs before scrubHosts, which could otherwise replace the domain and leave the name before
    // the "@" standing.
    text = sp::replaceEach(text, sp::unicodeEmail(), [&](const QRegularExpressionMatch&) {
      ++count;
      return QStringLiteral("<redacted>");
    });
    text.replace(sp::coreRule(), QStringLiteral("\\1(<rule>)"));
    text.replace(sp::configRule(), QStringLiteral("\\1,<rule>"));
    text = scrubHosts(text, count);
  }
  text = sp::replaceEach(text, sp::ipv4(), [](const QRegularExpressionMatch& m) {
    return lsd::localIpv4(m.capturedView()) ? m.captured(0) : QStringLiteral("<ip>");
  });
  text = sp::replaceEach(text, sp::ipv6(), [](const QRegularExpressionMatch& m) {
    const QStringView run = m.capturedView();
    // A clock time like "12:34:56" has two colons and no "::", so it stays even when the pattern
    // matches it.
    return !run.contains(u"::") && run.count(u':') < 4 ? m.captured(0) : QStringLiteral("<ip>");
  });
  text.replace(sp::email(), QStringLiteral("<redacted>"));
  text.replace(sp::urlUser(), QStringLiteral("://<redacted>@"));
  text.replace(sp::longToken(), QStringLiteral("<redacted>"));
  return {std::move(text), count, 0};
}

ScrubResult LogScrubber::scrubLines(const QStringList& lines) {
  ScrubResult out;
  QStringList kept;
  kept.reserve(lines.size());
  for (const QString& line : lines) {
    ScrubResult one = scrubLine(line);
    out.redactedCount += one.redactedCount;
    // Looks at the finished text, so it also catches a value formed by joined pieces or later
    // replacements. The quick matcher goes first, and survives() with its pattern search runs only
    // on a hit.
    const bool leaked = std::any_of(targets_.begin(), targets_.end(), [&](const Target& t) {
      return t.matcher.indexIn(one.text) >= 0 && lsd::survives(one.text, t.value);
    });
    if (leaked) {
      // The marker takes the line's place, so the other lines keep their positions. Masks already
      // counted in the removed line stay in the total.
      kept.append(QStringLiteral("\u27e8line removed: failed scrub verification\u27e9"));
      ++out.droppedLines;
    } else {
      kept.append(std::move(one.text));
    }
  }
  out.text = kept.join(u'\n');
  return out;
}

ScrubResult LogScrubber::scrubLines(const std::vector<std::string>& lines) {
  QStringList list;
  list.reserve(static_cast<qsizetype>(lines.size()));
  for (const auto& line : lines) list.append(QString::fromStdString(line));
  // The list picks the QStringList overload, so both entry points share the same check and
  // placeholder numbers.
  return scrubLines(list);
}

}  // namespace vexo::app::diagnostics
