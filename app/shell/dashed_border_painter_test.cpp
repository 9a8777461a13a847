// The dashed frame and chip and the pulse mark: insets, the dash walk, the
// pulse mark's scale and centre.

#include "app/shell/dashed_border_painter.hpp"

#include <gtest/gtest.h>

#include <QGridLayout>
#include <QLabel>
#include <QLineF>

#include <cmath>

#include "app/shell/painter_test_support.hpp"
#include "app/shell/pulse_mark_painter.hpp"
#include "app/shell/theme.hpp"
#include "app/testing/qt_test_app.hpp"

namespace vexo::app::shell {
namespace {

double dashedPolylineLength(const QPolygonF& line) {
  double total = 0;
  for (qsizetype i = 0; i + 1 < line.size(); ++i) total += QLineF(line[i], line[i + 1]).length();
  return total;
}

struct BorderCase {
  DashedBorderStyle style;
  QSizeF canvas;
  QRectF rect;
  double dash, gap;
};

class DashedBorderTable : public ::testing::TestWithParam<BorderCase> {};

TEST_P(DashedBorderTable, StrokeStaysInsideAndDashesWalkTheOutline) {
  const BorderCase& c = GetParam();
  const DashedBorderPainter painter(Qt::black, c.style);
  EXPECT_EQ(painter.rect(c.canvas), c.rect);
  const QPolygonF outline = painter.outline(c.canvas);
  ASSERT_FALSE(outline.isEmpty());
  const double outlineLength = dashedPolylineLength(outline) + QLineF(outline.back(), outline.front()).length();
  const auto dashes = painter.dashes(c.canvas);
  ASSERT_FALSE(dashes.empty());
  const double half = dashedBorderMetrics(c.style).lineWidth / 2;
  double drawn = 0;
  for (std::size_t i = 0; i < dashes.size(); ++i) {
    const double length = dashedPolylineLength(dashes[i]);
    drawn += length;
    // Every dash has its full length but the last, which is cut.
    if (i + 1 < dashes.size()) EXPECT_NEAR(length, c.dash, 1e-6) << i;
    else EXPECT_LE(length, c.dash + 1e-6);
    for (const QPointF& pt : dashes[i]) {
      EXPECT_GE(pt.x() - half, -1e-9);
      EXPECT_LE(pt.x() + half, c.canvas.width() + 1e-9);
      EXPECT_GE(pt.y() - half, -1e-9);
      EXPECT_LE(pt.y() + half, c.canvas.height() + 1e-9);
    }
  }
  const double period = c.dash + c.gap;
  const double full = std::floor(outlineLength / period);
  EXPECT_NEAR(drawn, full * c.dash + std::min(c.dash, outlineLength - full * period), 1e-6);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DashedBorderTable,
    ::testing::Values(
        BorderCase{DashedBorderStyle::frame, {100, 60}, QRectF(QPointF(0.7, 0.7), QPointF(99.3, 59.3)), 6, 5},
        BorderCase{DashedBorderStyle::chip, {100, 60}, QRectF(QPointF(0.5, 0.5), QPointF(99.5, 59.5)), 4, 3},
        BorderCase{DashedBorderStyle::chip, {48, 20}, QRectF(QPointF(0.5, 0.5), QPointF(47.5, 19.5)), 4, 3},
        // Smaller than twice the radius: the corners shrink to fit.
        BorderCase{DashedBorderStyle::frame, {20, 12}, QRectF(QPointF(0.7, 0.7), QPointF(19.3, 11.3)), 6, 5}));

TEST(DashOutline, ShorterThanOneDashIsOnePartialDash) {
  // A 1 × 1 square: 4 long, under the 6 of one dash.
  const QPolygonF square{QPointF(0, 0), QPointF(1, 0), QPointF(1, 1), QPointF(0, 1)};
  const auto dashes = dashOutline(square, 6, 5);
  ASSERT_EQ(dashes.size(), 1u);
  EXPECT_NEAR(dashedPolylineLength(dashes[0]), 4, 1e-9);
}

TEST(DashOutline, DashesAndGapsAlternateAndTheLastIsCut) {
  // 10 × 10: 40 long; dashes of 8 with gaps of 3 start at 0, 11, 22, 33,
  // and the one from 33 is cut at 40.
  const QPolygonF square{QPointF(0, 0), QPointF(10, 0), QPointF(10, 10), QPointF(0, 10)};
  const auto dashes = dashOutline(square, 8, 3);
  ASSERT_EQ(dashes.size(), 4u);
  EXPECT_EQ(dashes[0].front(), QPointF(0, 0));
  EXPECT_EQ(dashes[0].back(), QPointF(8, 0));
  EXPECT_EQ(dashes[1].front(), QPointF(10, 1));
  EXPECT_EQ(dashes[1].back(), QPointF(10, 9));
  EXPECT_EQ(dashes[2].front(), QPointF(8, 10));
  EXPECT_EQ(dashes[2].back(), QPointF(0, 10));
  EXPECT_EQ(dashes[3].front(), QPointF(0, 7));
  EXPECT_EQ(dashes[3].back(), QPointF(0, 0));
  EXPECT_NEAR(dashedPolylineLength(dashes[3]), 7, 1e-9);
  EXPECT_TRUE(dashOutline({}, 6, 5).empty());
  EXPECT_TRUE(dashOutline(square, 0, 5).empty());
}

struct PulseCase {
  QSizeF canvas;
  double unit;
  QPointF centre;
};

class PulseMarkTable : public ::testing::TestWithParam<PulseCase> {};

TEST_P(PulseMarkTable, ScalesWithTheSmallerSide) {
  const PulseCase& c = GetParam();
  const auto l = PulseMarkPainter(Qt::green).layout(c.canvas);
  const double u = c.unit;
  EXPECT_DOUBLE_EQ(l.unit, u);
  EXPECT_EQ(l.centre, c.centre);
  EXPECT_DOUBLE_EQ(l.haloRadius, 15 * u);
  const double sizes[3][4] = {{22, 26, 1.2, 0.35}, {15, 19, 1.1, 0.55}, {9, 12, 1.0, 0.85}};
  for (int i = 0; i < 3; ++i) {
    const auto& o = l.orbits[static_cast<std::size_t>(i)];
    EXPECT_NEAR(o.rect.width(), sizes[i][0] * u, 1e-9) << i;
    EXPECT_NEAR(o.rect.height(), sizes[i][1] * u, 1e-9) << i;
    EXPECT_NEAR(o.rect.center().x(), c.centre.x(), 1e-9);
    EXPECT_NEAR(o.rect.center().y(), c.centre.y(), 1e-9);
    EXPECT_NEAR(o.lineWidth, sizes[i][2] * u, 1e-9) << i;
    EXPECT_DOUBLE_EQ(o.opacity, sizes[i][3]);
  }
  EXPECT_NEAR(l.coreGlowRadius, 2.4 * u, 1e-9);
  EXPECT_NEAR(l.coreRadius, 1.3 * u, 1e-9);
  EXPECT_NEAR(l.coreBlurSigma, 0.9 * u, 1e-9);
  EXPECT_EQ(l.halo.center(), c.centre);
  EXPECT_DOUBLE_EQ(l.halo.radius(), 15 * u);
  const QGradientStops halo = l.halo.stops();
  ASSERT_EQ(halo.size(), 3);
  EXPECT_NEAR(halo[0].second.alphaF(), 0.18, 0.005);
  EXPECT_DOUBLE_EQ(halo[1].first, 0.55);
  EXPECT_NEAR(halo[1].second.alphaF(), 0.04, 0.005);
  EXPECT_EQ(halo[2].second.alpha(), 0);
  const QGradientStops glow = l.coreGlow.stops();
  ASSERT_EQ(glow.size(), 3);
  EXPECT_DOUBLE_EQ(glow[1].first, 0.4);
  EXPECT_NEAR(glow[1].second.alphaF(), 0.6, 0.005);
}

INSTANTIATE_TEST_SUITE_P(Table, PulseMarkTable,
                         ::testing::Values(PulseCase{{64, 32}, 1.0, {32, 16}}, PulseCase{{32, 64}, 1.0, {16, 32}},
                                           PulseCase{{48, 48}, 1.5, {24, 24}},
                                           PulseCase{{100, 60}, 60.0 / 32, {50, 30}}));

TEST(DecorPaintersGrab, DashedFrameChipAndPulseMarkInBothLooks) {
  grabPaintedInBothLooks(QStringLiteral("dashed-borders-and-pulse-mark"), [](QWidget* root) {
    auto* grid = new QGridLayout(root);
    grid->addWidget(
        new PainterTestBox(
            QSize(320, 140),
            [](QPainter& p, QWidget* w) {
              DashedBorderPainter(themeOf(w).colors.lineStrong, DashedBorderStyle::frame).paint(p, QSizeF(w->size()));
            }),
        0, 0, 1, 2, Qt::AlignCenter);
    grid->addWidget(new PainterTestBox(QSize(120, 28),
                                       [](QPainter& p, QWidget* w) {
                                         DashedBorderPainter(themeOf(w).colors.accentPalette.accent,
                                                             DashedBorderStyle::chip)
                                             .paint(p, QSizeF(w->size()));
                                       }),
                    1, 0, Qt::AlignCenter);
    grid->addWidget(
        new PainterTestBox(QSize(64, 64),
                           [](QPainter& p, QWidget* w) {
                             PulseMarkPainter(themeOf(w).colors.accentPalette.accent).paint(p, QSizeF(w->size()));
                           }),
        1, 1, Qt::AlignCenter);
  });
}

}  // namespace
}  // namespace vexo::app::shell
