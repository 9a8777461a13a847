#include "app/diagnostics/scrub/log_times.hpp"

#include <cstdlib>
#include <optional>

#include <QRegularExpression>

#include "app/diagnostics/scrub/scrub_patterns.hpp"

namespace vexo::app::diagnostics {

namespace log_times_detail {

// The buffer's own stamp at the start of a line, with its space.
const QRegularExpression& stamp() {
  static const QRegularExpression re(
      QStringLiteral(R"(^(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2})\.(\d{3}) )"));
  return re;
}

const QRegularExpression& clockTime() {
  static const QRegularExpression re(QStringLiteral(R"(\b\d{2}:\d{2}:\d{2}(?:\.\d+)?\b)"));
  return re;
}

struct Stamp {
  QDateTime at;
  qsizetype length = 0;
};

// The line's stamp read as local time; nothing when the line has none or
// its date or time does not exist (a line is then treated as unstamped).
std::optional<Stamp> stampOf(const QString& line) {
  const QRegularExpressionMatch m = stamp().match(line);
  if (!m.hasMatch()) return std::nullopt;
  const auto part = [&](int n) { return m.capturedView(n).toInt(); };
  const QDate date(part(1), part(2), part(3));
  const QTime time(part(4), part(5), part(6), part(7));
  if (!date.isValid() || !time.isValid()) return std::nullopt;
  QDateTime at(date, time);
  if (!at.isValid()) return std::nullopt;
  return Stamp{at, m.capturedLength()};
}

QString distanceText(qint64 ms) {
  const qint64 minutes = ms / 60000;
  const qint64 seconds = (ms / 1000) % 60;
  const qint64 millis = ms % 1000;
  return QStringLiteral("-%1:%2.%3 ")
      .arg(minutes, 2, 10, QLatin1Char('0'))
      .arg(seconds, 2, 10, QLatin1Char('0'))
      .arg(millis, 3, 10, QLatin1Char('0'));
}

}  // namespace log_times_detail

QStringList relativeLogTimes(const QStringList& lines) {
  namespace ltd = log_times_detail;
  std::optional<QDateTime> reference;
  for (auto it = lines.crbegin(); it != lines.crend() && !reference; ++it) {
    if (auto s = ltd::stampOf(*it)) reference = s->at;
  }
  QStringList out;
  out.reserve(lines.size());
  for (const QString& line : lines) {
    QString head;
    QString rest = line;
    if (reference) {
      if (auto s = ltd::stampOf(line)) {
        head = ltd::distanceText(std::llabs(reference->msecsTo(s->at)));
        rest = line.mid(s->length);
      }
    }
    rest.replace(ltd::clockTime(), QStringLiteral("<t>"));
    out.append(head + rest);
  }
  return out;
}

QString utcDayStamp(const QDateTime& now) { return now.toUTC().date().toString(Qt::ISODate); }

}  // namespace vexo::app::diagnostics
