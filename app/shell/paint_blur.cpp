/*
 * Paints a drawing into a transparent off-screen layer, blurs that layer and draws it onto the
 * target. The blur runs a one-dimensional Gaussian kernel over the rows and then over the columns
 * of the result, which equals a two-dimensional Gaussian up to rounding at far less cost. Callers
 * give sizes in logical pixels; the layer and the kernel work in device pixels.
 */
#include "app/shell/paint_blur.hpp"

#include <QPaintDevice>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <vector>

namespace vexo::app::shell {

namespace paint_blur_detail {

std::vector<float> gaussianKernel(double sigma) {
  // Three sigma to each side: sigma 3 gives radius 9 and 19 weights. The minimum of 1 keeps a tiny
  // sigma at three weights.
  const int radius = std::max(1, static_cast<int>(std::ceil(sigma * 3.0)));
  std::vector<float> kernel(static_cast<std::size_t>(2 * radius + 1));
  double sum = 0;
  for (int i = -radius; i <= radius; ++i) {
    const double w = std::exp(-(i * i) / (2.0 * sigma * sigma));
    kernel[static_cast<std::size_t>(i + radius)] = static_cast<float>(w);
    sum += w;
  }
  // The weights are scaled to sum to 1, so an evenly filled area keeps its value away from the
  // borders.
  for (float& w : kernel) w = static_cast<float>(w / sum);
  return kernel;
}

// One pass along rows (`horizontal`) or columns; edges are clamped to
// transparent, so the blur fades out at the image's border.
void blurPass(QImage& image, const std::vector<float>& kernel, bool horizontal) {
  const int w = image.width();
  const int h = image.height();
  const int radius = static_cast<int>(kernel.size() / 2);
  const int length = horizontal ? w : h;
  const int lines = horizontal ? h : w;
  // Each line is copied before it is overwritten; otherwise later pixels would read neighbours
  // that are already blurred.
  std::vector<float> in(static_cast<std::size_t>(length) * 4);
  for (int line = 0; line < lines; ++line) {
    for (int i = 0; i < length; ++i) {
      const QRgb px = horizontal ? reinterpret_cast<const QRgb*>(image.constScanLine(line))[i]
                                 : reinterpret_cast<const QRgb*>(image.constScanLine(i))[line];
      float* d = &in[static_cast<std::size_t>(i) * 4];
      d[0] = static_cast<float>(qAlpha(px));
      d[1] = static_cast<float>(qRed(px));
      d[2] = static_cast<float>(qGreen(px));
      d[3] = static_cast<float>(qBlue(px));
    }
    for (int i = 0; i < length; ++i) {
      float acc[4] = {0, 0, 0, 0};
      // Samples outside the image are left out without rescaling the remaining weights, so they
      // count as transparent.
      const int from = std::max(0, i - radius);
      const int to = std::min(length - 1, i + radius);
      for (int j = from; j <= to; ++j) {
        const float k = kernel[static_cast<std::size_t>(j - i + radius)];
        const float* s = &in[static_cast<std::size_t>(j) * 4];
        acc[0] += k * s[0];
        acc[1] += k * s[1];
        acc[2] += k * s[2];
        acc[3] += k * s[3];
      }
      const auto c = [](float v) { return std::clamp(static_cast<int>(std::lround(v)), 0, 255); };
      const int a = c(acc[0]);
      // Premultiplied: no colour channel above alpha.
      const QRgb out = qRgba(std::min(c(acc[1]), a), std::min(c(acc[2]), a), std::min(c(acc[3]), a), a);
      if (horizontal) reinterpret_cast<QRgb*>(image.scanLine(line))[i] = out;
      else reinterpret_cast<QRgb*>(image.scanLine(i))[line] = out;
    }
  }
}

}  // namespace paint_blur_detail

void gaussianBlur(QImage& image, double sigma) {
  // Written as a negation so that a NaN sigma returns here as well.
  if (!(sigma > 0) || image.isNull()) return;
  // blurPass reads and writes the pixels as QRgb, which needs this 32-bit layout.
  if (image.format() != QImage::Format_ARGB32_Premultiplied)
    image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  const auto kernel = paint_blur_detail::gaussianKernel(sigma);
  paint_blur_detail::blurPass(image, kernel, true);
  paint_blur_detail::blurPass(image, kernel, false);
}

void paintBlurred(QPainter& p, const QRectF& area, double sigma, const std::function<void(QPainter&)>& draw) {
  if (area.isEmpty()) return;
  const double dpr = p.device() ? p.device()->devicePixelRatioF() : 1.0;
  // Room for the spread plus one pixel: sigma 2 gives a margin of 7, so a 20 by 20 area gets a 34
  // by 34 layer at ratio 1.
  const double margin = std::ceil(std::max(sigma, 0.0) * 3.0) + 1.0;
  const QRectF padded = area.adjusted(-margin, -margin, margin, margin);
  QImage layer(static_cast<int>(std::ceil(padded.width() * dpr)), static_cast<int>(std::ceil(padded.height() * dpr)),
               QImage::Format_ARGB32_Premultiplied);
  if (layer.isNull()) return;
  layer.fill(Qt::transparent);
  {
    // The inner scope ends this painter before the layer's pixels are changed and drawn.
    QPainter q(&layer);
    q.setRenderHints(p.renderHints());
    q.scale(dpr, dpr);
    // Puts the padded corner at the layer's origin, so draw uses the same coordinates as on the
    // target.
    q.translate(-padded.topLeft());
    draw(q);
  }
  gaussianBlur(layer, sigma * dpr);
  // Set only after painting: earlier, the layer's painter would apply the ratio itself on top of
  // scale(). Now it makes drawImage show the layer at its logical size.
  layer.setDevicePixelRatio(dpr);
  p.drawImage(padded.topLeft(), layer);
}

}  // namespace vexo::app::shell
