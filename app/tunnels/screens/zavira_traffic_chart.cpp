/*
 * Draws the traffic history as a chart widget. A change signal from the model goes to
 * historyChanged, which queues a single update; the later paint event builds a new painter from
 * the samples held at that moment, so no drawn state is kept between paints. The history may be
 * null, and the painter then gets no samples and a peak of 1.
 */
#include "app/tunnels/screens/zavira_traffic_chart.hpp"

#include <QMetaObject>
#include <QPainter>

#include <algorithm>
#include <utility>
#include <vector>

#include "app/shell/theme.hpp"

namespace vexo::app::tunnels::screens {

shell::TrafficChartColors zaviraTrafficChartColors(const shell::AppColors& colors) {
  auto soft = [](QColor c) {
    c.setAlphaF(0.35);
    return c;
  };
  const QColor download = colors.accentPalette.accent;
  const QColor upload = colors.signalColors.info;
  return {.uploadLine = upload,
          .uploadGlow = soft(upload),
          .downloadLine = download,
          .downloadGlow = soft(download),
          .grid = colors.line};
}

std::uint64_t trafficChartPeak(const std::deque<TrafficSample>& samples) {
  // The floor of 1 is also the answer for an empty or idle history. Samples of 5 sent, 9 received
  // and 7 sent, 2 received give 9.
  std::uint64_t peak = 1;
  for (const TrafficSample& s : samples) peak = std::max({peak, s.sent, s.received});
  return peak;
}

ZaviraTrafficChart::ZaviraTrafficChart(std::shared_ptr<TrafficHistoryModel> history, QWidget* parent)
    : QWidget(parent), history_(std::move(history)) {
  setObjectName(QStringLiteral("zavira-traffic-chart"));
  setFixedHeight(kHeight);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  if (history_) QObject::connect(history_.get(), &TrafficHistoryModel::changed, this, [this] { historyChanged(); });
}

void ZaviraTrafficChart::historyChanged() {
  // Changes that arrive before the queued call has run end here. The call clears the flag before
  // it asks for the update, so a later change queues a new one.
  if (pending_) return;
  pending_ = true;
  QMetaObject::invokeMethod(
      this,
      [this] {
        pending_ = false;
        ++repaints_;
        update();
      },
      Qt::QueuedConnection);
}

shell::TrafficChartPainter ZaviraTrafficChart::painter() const {
  std::vector<TrafficSample> samples;
  if (history_) samples.assign(history_->samples().begin(), history_->samples().end());
  const std::uint64_t peak = history_ ? trafficChartPeak(history_->samples()) : 1;
  return shell::TrafficChartPainter(std::move(samples), peak, zaviraTrafficChartColors(shell::themeOf(this).colors));
}

void ZaviraTrafficChart::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  painter().paint(p, QSizeF(size()));
}

}  // namespace vexo::app::tunnels::screens
