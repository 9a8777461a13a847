#include "app/diagnostics/scrub/log_times.hpp"

#include <cstdlib>
#include <map>
#include <optional>

#include <QRegularExpression>

#include "app/diagnostics/scrub/scrub_patterns.hpp"

namespace vexo::app::diagnostics {

namespace log_times_detail {

// The buffer's own stamp at the start of a line, with its space.
const QRegularExpression& stamp() {
  static const QRegularExpression re(QStringLiteral(R"(^(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2})\.(\d{3}) )"));
  return re;
}

const QRegularExpression& clockTime() {
  static const QRegularExpression re(QStringLiteral(R"(\b\d{2}:\d{2}:\d{2}(?:\.\d+)?\b)"));
  return re;
}

struct Stamp {
  qint64 msecs = 0;  // since the epoch, the stamp read as local time
  qsizetype length = 0;
};

// The local hours the lines fall in, each converted once: a conversion of
// local time asks the system's zone data, which costs more than the rest
// of a line's rewrite.
class LocalHours {
 public:
  std::optional<qint64> startOf(const QDate& date, int hour) {
    const qint64 key = date.toJulianDay() * 24 + hour;
    if (auto it = starts_.find(key); it != starts_.end()) return it->second;
    const QDateTime at(date, QTime(hour, 0));
    std::optional<qint64> start;
    if (at.isValid()) start = at.toMSecsSinceEpoch();
    starts_.emplace(key, start);
    return start;
  }

 private:
  std::map<qint64, std::optional<qint64>> starts_;
};

// The line's stamp; nothing when the line has none or its date or time
// does not exist (a line is then treated as unstamped).
std::optional<Stamp> stampOf(const QString& line, LocalHours& hours) {
  const QRegularExpressionMatch m = stamp().match(line);
  if (!m.hasMatch()) return std::nullopt;
  const auto part = [&](int n) { return m.capturedView(n).toInt(); };
  const QDate date(part(1), part(2), part(3));
  if (!date.isValid() || !QTime::isValid(part(4), part(5), part(6), part(7))) return std::nullopt;
  const auto hour = hours.startOf(date, part(4));
  if (!hour) return std::nullopt;
  return Stamp{*hour + part(5) * 60000LL + part(6) * 1000LL + part(7), m.capturedLength()};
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
  ltd::LocalHours hours;
  std::optional<qint64> reference;
  for (auto it = lines.crbegin(); it != lines.crend() && !reference; ++it) {
    if (auto s = ltd::stampOf(*it, hours)) reference = s->msecs;
  }
  QStringList out;
  out.reserve(lines.size());
  for (const QString& line : lines) {
    QString head;
    QString rest = line;
    if (reference) {
      if (auto s = ltd::stampOf(line, hours)) {
        head = ltd::distanceText(std::llabs(s->msecs - *reference));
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
