/*
 * Paints the product's mark into a pixmap and lays out the two-line title, both from one small set
 * of colours picked out of a theme. The mark's widget renders the pixmap afresh at each paint,
 * with its own colours or else the theme's at that moment. The title takes its colours once, in
 * its constructor, so a later theme needs a new title.
 */
#include "app/shell/brand_title.hpp"

#include <cmath>

#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "app/common/text_styles.hpp"
#include "app/shell/theme.hpp"

namespace vexo::app::shell {

// The order must follow the fields of `BrandColors`: all four are `QColor`, so a swap would still
// compile.
BrandColors brandColorsOf(const AppTheme& theme) {
  return {theme.colors.textPrimary, theme.colors.accentPalette.accent, theme.colors.textSecondary,
          theme.colors.background};
}

QPixmap brandMarkPixmap(int size, const BrandColors& colors, qreal ratio) {
  // A 72 px mark at ratio 2 gets 144 real pixels a side; with the ratio set before the painter
  // opens, the code below still draws in 72 logical px, at scale 0.75.
  QPixmap pixmap(QSize(size, size) * ratio);
  pixmap.setDevicePixelRatio(ratio);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  // Drawn on a 96 px grid and scaled.
  p.scale(size / 96.0, size / 96.0);
  const QRectF box(0, 0, 96, 96);
  QLinearGradient fill(box.topLeft(), box.bottomRight());
  fill.setColorAt(0.0, colors.accent.lighter(115));
  fill.setColorAt(1.0, colors.accent.darker(140));
  p.setPen(Qt::NoPen);
  p.setBrush(fill);
  p.drawRoundedRect(box.adjusted(4, 4, -4, -4), 24, 24);
  // The "V" is painted in the background colour, not made transparent, so it looks cut out only on
  // that same background.
  QPen stroke(colors.background, 9, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.setPen(stroke);
  p.setBrush(Qt::NoBrush);
  QPainterPath v;
  v.moveTo(30, 32);
  v.lineTo(48, 66);
  v.lineTo(66, 32);
  p.drawPath(v);
  return pixmap;
}

BrandMark::BrandMark(int size, std::optional<BrandColors> colors, QWidget* parent)
    : QWidget(parent), size_(size), colors_(std::move(colors)) {
  setObjectName(QStringLiteral("brandMark"));
  setFixedSize(size, size);
}

void BrandMark::paintEvent(QPaintEvent*) {
  const BrandColors colors = colors_ ? *colors_ : brandColorsOf(themeOf(this));
  QPainter(this).drawPixmap(0, 0, brandMarkPixmap(size_, colors, devicePixelRatioF()));
}

BrandTitle::BrandTitle(const BrandColors& colors, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("brandTitle"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(6);
  word_ = new QLabel;
  word_->setObjectName(QStringLiteral("brandWordMark"));
  word_->setTextFormat(Qt::RichText);
  // `name()` gives `#rrggbb`, so an alpha in these colours is not carried into the markup.
  word_->setText(QStringLiteral("<span style=\"color: %1;\">Vexo</span><span style=\"color: %2;\"> Zavira</span>")
                     .arg(colors.text.name(), colors.accent.name()));
  QFont wordFont = word_->font();
  wordFont.setPixelSize(28);
  wordFont.setWeight(QFont::Bold);
  wordFont.setLetterSpacing(QFont::AbsoluteSpacing, -0.56);
  word_->setFont(wordFont);
  word_->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
  // Line height 1.0: the line is as high as the size.
  word_->setFixedHeight(28);
  column->addWidget(word_, 0, Qt::AlignHCenter);
  caption_ = new QLabel;
  caption_->setObjectName(QStringLiteral("brandCaption"));
  caption_->setTextFormat(Qt::PlainText);
  caption_->setAlignment(Qt::AlignHCenter);
  caption_->setFont(common::monoTextStyle(12, 500).font(caption_->font()));
  // 12 * 1.2 is 14.4, rounded up to 15; the fixed height keeps the row in place while the caption
  // is empty.
  caption_->setFixedHeight(static_cast<int>(std::ceil(12 * 1.2)));
  QPalette muted = caption_->palette();
  muted.setColor(QPalette::WindowText, colors.muted);
  caption_->setPalette(muted);
  column->addWidget(caption_, 0, Qt::AlignHCenter);
}

void BrandTitle::setCaption(const QString& caption) { caption_->setText(caption); }

}  // namespace vexo::app::shell
