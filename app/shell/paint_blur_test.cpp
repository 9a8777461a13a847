// The blur of painted layers: a no-op without sigma, symmetric spread that
// keeps the coverage, soft edges beyond the drawn area.

#include "app/shell/paint_blur.hpp"

#include <gtest/gtest.h>

#include <QPainter>

namespace vexo::app::shell {
namespace {

QImage blurTestDot() {
  QImage image(41, 41, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  image.setPixel(20, 20, qRgba(255, 255, 255, 255));
  return image;
}

TEST(GaussianBlur, NoSigmaLeavesTheImage) {
  for (double sigma : {0.0, -1.0}) {
    QImage image = blurTestDot();
    gaussianBlur(image, sigma);
    EXPECT_EQ(image, blurTestDot()) << sigma;
  }
}

TEST(GaussianBlur, SpreadsSymmetricallyAndKeepsTheCoverage) {
  QImage image = blurTestDot();
  gaussianBlur(image, 3.0);
  long total = 0;
  for (int y = 0; y < 41; ++y)
    for (int x = 0; x < 41; ++x) total += qAlpha(image.pixel(x, y));
  // A dot of 255 spread with rounding per pixel.
  EXPECT_NEAR(static_cast<double>(total), 255.0, 40.0);
  const int centre = qAlpha(image.pixel(20, 20));
  EXPECT_GT(centre, qAlpha(image.pixel(22, 20)));
  EXPECT_EQ(qAlpha(image.pixel(17, 20)), qAlpha(image.pixel(23, 20)));
  EXPECT_EQ(qAlpha(image.pixel(20, 17)), qAlpha(image.pixel(20, 23)));
  // Beyond three sigma nothing arrives.
  EXPECT_EQ(qAlpha(image.pixel(10, 20)), 0);
  // Premultiplied stays valid: no colour above its alpha.
  for (int y = 0; y < 41; ++y)
    for (int x = 0; x < 41; ++x) ASSERT_LE(qRed(image.pixel(x, y)), qAlpha(image.pixel(x, y)));
}

TEST(PaintBlurred, SoftEdgeReachesBeyondTheArea) {
  QImage target(60, 60, QImage::Format_ARGB32_Premultiplied);
  target.fill(Qt::transparent);
  {
    QPainter p(&target);
    const QRectF area(20, 20, 20, 20);
    paintBlurred(p, area, 2.0, [&](QPainter& q) { q.fillRect(area, Qt::black); });
  }
  EXPECT_GT(qAlpha(target.pixel(30, 30)), 240);  // the inside stays nearly solid
  EXPECT_GT(qAlpha(target.pixel(18, 30)), 0);    // blurred past the edge
  EXPECT_EQ(qAlpha(target.pixel(5, 30)), 0);     // but not far
}

}  // namespace
}  // namespace vexo::app::shell
