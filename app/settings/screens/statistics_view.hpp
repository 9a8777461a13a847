#pragma once
// "/telemetry", "What exactly is sent": today's counters, the fixed
// description fields that go with them and the latest queued error sample,
// exactly as they would leave the device. It only reads.
//
//   auto* page = new StatisticsPage;   // loads once, when first shown
//
// `StatisticsView` is the stateless body over the three values; the page
// loads them once per opening and shows an empty surface until then.
#include <cstdint>
#include <functional>
#include <optional>

#include <QDate>
#include <QString>
#include <QStringList>
#include <QWidget>

#include "app/bridge/future.hpp"
#include "app/diagnostics/statistics/day_statistics.hpp"
#include "app/shell/model_support.hpp"

namespace vexo::app::shell {
class LiveViewMarker;
}

namespace vexo::app::settings {

using StatisticsMap = diagnostics::StatisticsJson;

// The non-empty ones of protocol, transport, TLS mode and fingerprint,
// joined by " / ".
QString statisticsShapeName(const diagnostics::StatisticsShape& shape);
// "<key> ×<count>".
QString statisticsCountLine(const QString& key, std::int64_t count);
// The count lines of the listed keys whose count is at least 1, in list
// order; a key outside the list is never shown.
template <std::size_t N>
QStringList listedCountLines(const diagnostics::CounterMap& counts, const std::array<std::string_view, N>& list) {
  QStringList lines;
  for (const std::string_view key : list) {
    const std::int64_t* count = counts.find(std::string(key));
    if (count && *count >= 1) lines << statisticsCountLine(QString::fromUtf8(key.data(), key.size()), *count);
  }
  return lines;
}
// The listed experiments that are on, in plain text order, joined by " · ";
// empty when none is.
QString experimentsText(const std::set<std::string>& experiments);
// A base field's value as the summary shows it (true and false as words).
QString baseFieldText(const StatisticsMap& value);
// "YYYY-MM-DD".
QString dayStampText(const QDate& day);

struct StatisticsValues {
  std::optional<diagnostics::DayStatistics> record;
  StatisticsMap baseFields = StatisticsMap::object();
  std::optional<StatisticsMap> latestReport;
};

// Where the page's values come from; start-up's are found in the provider
// tree (the statistics switch and its file, the error sampler).
struct StatisticsSources {
  std::function<bridge::Future<bool>()> sharingOn;
  std::function<bridge::Future<std::optional<diagnostics::DayStatistics>>()> storedDay;
  std::function<StatisticsMap()> baseFields;
  // Empty: no report source.
  std::function<bridge::Future<std::optional<StatisticsMap>>()> latestReport;
  std::function<QDate()> today;
};

// The three values: none while sharing is off, else the stored day or a
// fresh one dated today; the latest report only with a record and a
// source (its failure gives none). A failure of the rest reaches the
// caller.
bridge::Future<StatisticsValues> loadStatisticsValues(StatisticsSources sources);

// Keys: "statistics-off", "statistics-intro", "statistics-summary",
// "statistics-rule-lists", "statistics-corporate", "statistics-auto",
// "statistics-errors", "statistics-network", "statistics-latest-report",
// "statistics-nothing", "statistics-shape-<n>".
class StatisticsView final : public QWidget {
  Q_OBJECT

 public:
  explicit StatisticsView(const StatisticsValues& values, QWidget* parent = nullptr);
};

class StatisticsPage final : public QWidget {
  Q_OBJECT

 public:
  // Without sources: the provider tree's, when the page is first shown.
  explicit StatisticsPage(std::optional<StatisticsSources> sources = std::nullopt, QWidget* parent = nullptr,
                          shell::LogSink log = shell::defaultLogSink());

  // Starts the one load of this opening; later calls do nothing.
  void load();
  // The load's end (settled once the view is in place).
  const bridge::Future<void>& loaded() const { return loaded_; }
  StatisticsView* view() const { return view_; }
  shell::LiveViewMarker* liveMarker() const { return liveMarker_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  bridge::Future<void> run(StatisticsSources sources);
  StatisticsSources scopeSources();

  std::optional<StatisticsSources> sources_;
  shell::LogSink log_;
  bool started_ = false;
  bridge::Future<void> loaded_;
  StatisticsView* view_ = nullptr;
  shell::LiveViewMarker* liveMarker_ = nullptr;
};

}  // namespace vexo::app::settings
