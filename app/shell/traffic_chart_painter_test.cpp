// The traffic chart: where the samples land, the smoothing, the curve's
// control points and fill, the grid, what is drawn over what.

#include "app/shell/traffic_chart_painter.hpp"

#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <QVBoxLayout>

#include <cstdint>
#include <vector>

#include "app/shell/painter_test_support.hpp"
#include "app/shell/theme.hpp"
#include "app/testing/qt_test_app.hpp"

namespace vexo::app::shell {
namespace {

using common::TrafficSample;

// 590 over 59 gaps makes each slot 10 wide, so the expected x values are whole numbers.
constexpr QSizeF kChartCanvas(590, 120);

// Pure blue and pure red let a single pixel tell upload from download. The transparent glows add
// no colour of their own to that pixel.
TrafficChartColors chartTestColors() {
  return {.uploadLine = QColor(0, 0, 255),
          .uploadGlow = Qt::transparent,
          .downloadLine = QColor(255, 0, 0),
          .downloadGlow = Qt::transparent,
          .grid = QColor(128, 128, 128)};
}

// Each rate goes to both directions, so the two series have identical geometry. The placement test
// checks either one, and the draw order test needs the curves to coincide.
std::vector<TrafficSample> downloads(const std::vector<std::uint64_t>& rates) {
  std::vector<TrafficSample> out;
  for (std::uint64_t r : rates) out.push_back({.sent = r, .received = r});
  return out;
}

// One row of the placement table; `empty` speaks of the whole layout, `curve` of the paths, and
// the two differ for a single sample.
struct ChartCase {
  const char* name;
  std::size_t samples;
  bool empty;
  std::size_t points;
  double firstX;  // of the first point
  bool curve;     // a line path is drawn
};

class ChartPlacement : public ::testing::TestWithParam<ChartCase> {};

TEST_P(ChartPlacement, SamplesTakeTheLastSlots) {
  const ChartCase& c = GetParam();
  const TrafficChartPainter chart(downloads(std::vector<std::uint64_t>(c.samples, 50)), 100, chartTestColors());
  const auto l = chart.layout(kChartCanvas);
  EXPECT_EQ(l.empty, c.empty);
  EXPECT_EQ(l.grid.size(), c.empty ? 0u : 3u);
  // These sizes are asserted, not just expected, because front() and back() below need at least
  // one point.
  ASSERT_EQ(l.download.points.size(), c.points);
  ASSERT_EQ(l.upload.points.size(), c.points);
  EXPECT_EQ(!l.download.linePath.isEmpty(), c.curve);
  EXPECT_EQ(!l.upload.fillPath.isEmpty(), c.curve);
  if (c.points == 0) return;
  EXPECT_NEAR(l.download.points.front().x(), c.firstX, 1e-9);
  // The newest sample is always at the right edge.
  EXPECT_NEAR(l.download.points.back().x(), kChartCanvas.width(), 1e-9);
  // Equal rates stay equal through the smoothing: half way up.
  for (const QPointF& pt : l.upload.points) EXPECT_NEAR(pt.y(), kChartCanvas.height() / 2, 1e-9);
}

// The first x is ten times the first slot: two samples begin in slot 58, at 580, while sixty begin
// in slot 0. One sample lands at 590 without a curve, as a path needs two points.
INSTANTIATE_TEST_SUITE_P(Table, ChartPlacement,
                         ::testing::Values(ChartCase{"none", 0, true, 0, 0, false},
                                           ChartCase{"one", 1, false, 1, 590, false},
                                           ChartCase{"two", 2, false, 2, 580, true},
                                           ChartCase{"sixty", 60, false, 60, 0, true},
                                           // Only the newest sixty fit.
                                           ChartCase{"seventy", 70, false, 60, 0, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TrafficChartPainter, NothingAtAllWithoutSamples) {
  // The image has an alpha channel and starts transparent, so even a faint grid line would leave a
  // non-zero alpha somewhere.
  QImage image(200, 100, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  {
    // The inner block ends the painter before the pixels are read.
    QPainter p(&image);
    TrafficChartPainter({}, 1, chartTestColors()).paint(p, QSizeF(200, 100));
  }
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) ASSERT_EQ(qAlpha(image.pixel(x, y)), 0) << x << "," << y;
}

// `out` holds the values after both passes, not after the first.
struct SmoothCase {
  std::vector<double> in;
  std::vector<double> out;
};

class ChartSmoothing : public ::testing::TestWithParam<SmoothCase> {};

TEST_P(ChartSmoothing, WeightedTwice) {
  const auto out = smoothTrafficRates(GetParam().in);
  ASSERT_EQ(out.size(), GetParam().out.size());
  for (std::size_t i = 0; i < out.size(); ++i) EXPECT_NEAR(out[i], GetParam().out[i], 1e-9) << i;
}

// For {0, 100} the first pass gives 200 / 5 = 40 and 300 / 5 = 60; the second gives (3 * 40 + 2 *
// 60) / 5 = 48 and (2 * 40 + 3 * 60) / 5 = 52. The empty row checks that no division happens
// without input, and the flat row that the shortened sums at the ends do not pull values down.
INSTANTIATE_TEST_SUITE_P(Table, ChartSmoothing,
                         ::testing::Values(SmoothCase{{}, {}}, SmoothCase{{7}, {7}},
                                           // The ends are averaged with their neighbour.
                                           SmoothCase{{0, 100}, {48, 52}}, SmoothCase{{4, 4, 4, 4, 4}, {4, 4, 4, 4, 4}},
                                           // One spike spreads evenly: 15 22.5 30 22.5 15
                                           // after the first pass.
                                           SmoothCase{{0, 0, 90, 0, 0}, {20, 22.5, 210.0 / 9, 22.5, 20}}));

// Smoothing turns 0 and 1000 into 480 and 520. With a maximum of 1000 on a height of 100 these
// stand 48 and 52 above the bottom, and y counts from the top, hence the subtraction.
TEST(TrafficChartPainter, TwoSamplesAtTheExtremesSmoothInside) {
  const TrafficChartPainter chart({{.sent = 0, .received = 0}, {.sent = 1000, .received = 1000}}, 1000,
                                  chartTestColors());
  const auto l = chart.layout(QSizeF(590, 100));
  ASSERT_EQ(l.download.points.size(), 2u);
  EXPECT_NEAR(l.download.points[0].y(), 100 - 48, 1e-9);
  EXPECT_NEAR(l.download.points[1].y(), 100 - 52, 1e-9);
  // One segment: a move and one cubic (two control points and the end).
  EXPECT_EQ(l.download.linePath.elementCount(), 4);
}

// Uneven rates make neighbouring points differ, so a control point built from the wrong neighbour
// would miss its expected place.
TEST(TrafficChartPainter, CatmullRomControlPointsAndClosedFill) {
  const TrafficChartPainter chart(downloads({0, 60, 30, 90}), 100, chartTestColors());
  const QSizeF size(590, 100);
  const auto l = chart.layout(size);
  const auto& p = l.download.points;
  ASSERT_EQ(p.size(), 4u);
  const QPainterPath& path = l.download.linePath;
  // QPainterPath stores a cubic as three elements, two control points and the end; its start is
  // the element before. Four points make one move and three cubics, ten elements.
  ASSERT_EQ(path.elementCount(), 1 + 3 * 3);
  EXPECT_EQ(QPointF(path.elementAt(0)), p[0]);
  for (int i = 0; i < 3; ++i) {
    const QPointF p0 = p[static_cast<std::size_t>(std::max(i - 1, 0))];
    const QPointF p1 = p[static_cast<std::size_t>(i)];
    const QPointF p2 = p[static_cast<std::size_t>(i + 1)];
    const QPointF p3 = p[static_cast<std::size_t>(std::min(i + 2, 3))];
    // Segment i starts after the move and i earlier cubics: for i = 1 the elements are 4, 5 and 6.
    const QPointF c1 = path.elementAt(1 + 3 * i);
    const QPointF c2 = path.elementAt(2 + 3 * i);
    const QPointF end = path.elementAt(3 + 3 * i);
    // The length of the line between actual and expected point is their distance, so one check
    // covers both coordinates.
    EXPECT_NEAR(QLineF(c1, p1 + (p2 - p0) / 6.0).length(), 0, 1e-9) << i;
    EXPECT_NEAR(QLineF(c2, p2 - (p3 - p1) / 6.0).length(), 0, 1e-9) << i;
    EXPECT_EQ(end, p2);
  }
  // The fill rises from the bottom to the first point, follows the curve,
  // drops to the bottom under the last and closes.
  const QPainterPath& fill = l.download.fillPath;
  // The last two elements come from the drop to the bottom edge and from closeSubpath, which adds
  // a line back to the starting point.
  EXPECT_EQ(QPointF(fill.elementAt(0)), QPointF(p[0].x(), 100));
  EXPECT_EQ(QPointF(fill.elementAt(1)), p[0]);
  EXPECT_EQ(QPointF(fill.elementAt(fill.elementCount() - 2)), QPointF(p.back().x(), 100));
  EXPECT_EQ(QPointF(fill.elementAt(fill.elementCount() - 1)), QPointF(p[0].x(), 100));
}

// A height of 80 puts the grid lines at 20, 40 and 60.
TEST(TrafficChartPainter, GridAndFillGradient) {
  const TrafficChartPainter chart(downloads({10, 20}), 100, chartTestColors());
  const auto l = chart.layout(QSizeF(400, 80));
  ASSERT_EQ(l.grid.size(), 3u);
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(l.grid[static_cast<std::size_t>(k)], QLineF(0, 20.0 * (k + 1), 400, 20.0 * (k + 1)));
  }
  const QGradientStops stops = l.download.fill.stops();
  ASSERT_EQ(stops.size(), 3);
  const double at[] = {0.0, 0.55, 1.0};
  const double alpha[] = {0.42, 0.18, 0.0};
  for (int i = 0; i < 3; ++i) {
    EXPECT_DOUBLE_EQ(stops[i].first, at[i]);
    // The tolerance allows for alpha being stored as an integer. rgb() leaves alpha out, so the
    // next check compares the colour channels alone.
    EXPECT_NEAR(stops[i].second.alphaF(), alpha[i], 0.005);
    EXPECT_EQ(stops[i].second.rgb(), QColor(255, 0, 0).rgb());
  }
  // The gradient spans the canvas, not the curve: a low curve therefore starts in the fainter part
  // of the fade.
  EXPECT_EQ(l.download.fill.start(), QPointF(0, 0));
  EXPECT_EQ(l.download.fill.finalStop(), QPointF(0, 80));
}

// Sixty equal samples at half the maximum draw both curves as one flat line at y = 50 across the
// full width.
TEST(TrafficChartPainter, UploadIsDrawnOverDownload) {
  vexo::app::testing::ensureQtApp();
  // Both series on the same line: what shows there is the upload colour.
  QImage image(590, 100, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::white);
  {
    QPainter p(&image);
    TrafficChartPainter(downloads(std::vector<std::uint64_t>(60, 50)), 100, chartTestColors())
        .paint(p, QSizeF(590, 100));
  }
  // The line is 1.8 wide and centred on y = 50, so it covers 0.9 of pixel row 50 and a little of
  // what lies below shows through; hence limits and not exact values. White is also high in blue,
  // so it is the red limit that rules out bare background as well as the download line.
  const QColor onLine = image.pixelColor(295, 50);
  EXPECT_GT(onLine.blue(), 200);
  EXPECT_LT(onLine.red(), 60);
}

// Draws the chart with theme colours through the grab helper; the code here asserts nothing about
// the pixels.
TEST(TrafficChartGrab, ChartInBothLooks) {
  grabPaintedInBothLooks(QStringLiteral("traffic-chart"), [](QWidget* root) {
    auto* layout = new QVBoxLayout(root);
    std::vector<TrafficSample> samples;
    // 48 samples leave the first 12 slots free, so the picture also shows a chart that is not yet
    // full. The received rate peaks at 3060 for i = 17, above the maximum of 2600 passed below,
    // but the first smoothing pass already brings that point down to about 2167.
    for (int i = 0; i < 48; ++i) {
      samples.push_back({.sent = static_cast<std::uint64_t>(200 + 150 * ((i * 7) % 5) + 10 * i),
                         .received = static_cast<std::uint64_t>(900 + 400 * ((i * 3) % 4) + (i % 9) * 120)});
    }
    // The lambda holds its own copy of the samples because painting may happen after this function
    // has returned.
    layout->addWidget(new PainterTestBox(QSize(440, 160),
                                         [samples](QPainter& p, QWidget* w) {
                                           // The theme is looked up at paint time from the widget,
                                           // so the same box takes the colours of whichever look
                                           // is set.
                                           const AppColors& c = themeOf(w).colors;
                                           TrafficChartPainter(samples, 2600,
                                                               {.uploadLine = c.accentPalette.accent2,
                                                                .uploadGlow = c.accentPalette.accentMid,
                                                                .downloadLine = c.accentPalette.accent,
                                                                .downloadGlow = c.accentPalette.accentMid,
                                                                .grid = c.line})
                                               .paint(p, QSizeF(w->size()));
                                         }),
                      0, Qt::AlignCenter);
  });
}

}  // namespace
}  // namespace vexo::app::shell
