/*
 * Builds the notice in one pass of its constructor: a column of mark, title, length line and copy
 * button, with texts and colours read from `textsFrom`. The size check is a separate function,
 * `qrSizeNoticeFor`, and the constructor itself accepts any length. No method changes the notice
 * afterwards, so another length needs a new notice.
 */
#include "app/diagnostics/cards/qr_size_notice.hpp"

#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>

#include <utility>

#include "app/common/wrapping_button.hpp"
#include "app/diagnostics/cards/card_parts.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/theme.hpp"
#include "app/texts/reports_statistics_texts.hpp"

namespace vexo::app::diagnostics::cards {

QrSizeNotice::QrSizeNotice(qsizetype textLength, std::function<void()> onCopy, QWidget* textsFrom, QWidget* parent)
    : QWidget(parent), onCopy_(std::move(onCopy)) {
  const auto& l = shell::localizedTexts(textsFrom);
  const auto& colors = shell::themeOf(textsFrom).colors;
  setObjectName(QStringLiteral("qr-size-notice"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 8, 0, 8);
  column->setSpacing(8);
  auto* mark = new GlyphView(CardGlyph::warning, 32, this);
  mark->setObjectName(QStringLiteral("qr-size-notice-mark"));
  mark->setColor(colors.status.warning);
  column->addWidget(mark, 0, Qt::AlignHCenter);
  title_ = plainLabel(texts::configTooLarge(l), colors.textPrimary, this);
  title_->setObjectName(QStringLiteral("qr-size-notice-title"));
  title_->setAlignment(Qt::AlignCenter);
  title_->setWordWrap(true);
  QFont bold = title_->font();
  bold.setWeight(QFont::DemiBold);
  title_->setFont(bold);
  column->addWidget(title_);
  body_ = plainLabel(texts::tunnelsConfigBytes(l, static_cast<std::int64_t>(textLength)), colors.textSecondary, this);
  body_->setObjectName(QStringLiteral("qr-size-notice-body"));
  body_->setAlignment(Qt::AlignCenter);
  body_->setWordWrap(true);
  column->addWidget(body_);
  auto* copy = new common::WrappingPushButton(36, 0, this);
  copy->setLabel(texts::copyTextAnyway(l));
  copy_ = copy;
  copy_->setObjectName(QStringLiteral("qr-size-notice-copy"));
  // A ratio of 2 gives a 32 by 32 pixel image that still paints in 16 by 16 logical coordinates,
  // which keeps the mark sharp on dense screens.
  const qreal ratio = devicePixelRatioF();
  QPixmap icon(QSize(16, 16) * ratio);
  icon.setDevicePixelRatio(ratio);
  icon.fill(Qt::transparent);
  {
    // The inner scope ends the painting before the pixmap is copied into the icon.
    QPainter p(&icon);
    paintCardGlyph(p, CardGlyph::copy, QRectF(0, 0, 16, 16), colors.textPrimary);
  }
  copy_->setIcon(QIcon(icon));
  connect(copy_, &QPushButton::clicked, this, [this] {
    // Calling an empty std::function throws, so a notice built without an action ignores the
    // press.
    if (onCopy_) onCopy_();
  });
  column->addWidget(copy_, 0, Qt::AlignHCenter);
}

}  // namespace vexo::app::diagnostics::cards
