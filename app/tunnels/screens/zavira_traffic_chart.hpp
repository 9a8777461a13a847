#pragma once
// The live traffic chart of the running tunnel: the traffic history's
// samples drawn by the shared chart painter, 120 pixels high. It repaints
// once per loop turn after the history changes, however many ticks came.
//
//   auto* chart = new ZaviraTrafficChart(controller.trafficHistory());

#include <QWidget>

#include <cstdint>
#include <memory>

#include "app/shell/traffic_chart_painter.hpp"
#include "app/tunnels/control/traffic_history_model.hpp"

namespace vexo::app::shell {
struct AppColors;
}

namespace vexo::app::tunnels::screens {

// Download in the accent colour, upload in the info colour, each with a
// softer glow; the grid in the line colour.
shell::TrafficChartColors zaviraTrafficChartColors(const shell::AppColors& colors);
// The larger of the sent and received bytes of any sample, at least 1.
std::uint64_t trafficChartPeak(const std::deque<TrafficSample>& samples);

class ZaviraTrafficChart : public QWidget {
 public:
  static constexpr int kHeight = 120;

  explicit ZaviraTrafficChart(std::shared_ptr<TrafficHistoryModel> history, QWidget* parent = nullptr);

  // How many repaints the history's changes asked for (tests).
  int scheduledRepaints() const { return repaints_; }
  // The painter of what the chart shows now.
  shell::TrafficChartPainter painter() const;

  QSize sizeHint() const override { return {360, kHeight}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void historyChanged();

  std::shared_ptr<TrafficHistoryModel> history_;
  bool pending_ = false;
  int repaints_ = 0;
};

}  // namespace vexo::app::tunnels::screens
