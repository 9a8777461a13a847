/*
 * Builds the card that asks for the install permission, with a glyph, a title and a body beside
 * it, and two buttons below. The constructor creates the widgets and their texts once and hands
 * each button click to a callback given by the caller. Colours are kept apart from that:
 * applyLook() writes them into style sheets at the end of construction and again on palette or
 * parent changes, while the glyph reads its colour whenever it paints. The object names set here
 * tie the card's style sheet to its widget.
 */
#include "app/shell/install_permission_card.hpp"

#include <QBoxLayout>
#include <QEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>

#include "app/shell/localized_texts.hpp"
#include "app/shell/model_support.hpp"
#include "app/shell/theme.hpp"
#include "app/texts/shell_texts.hpp"

namespace vexo::app::shell {

namespace install_card_detail {

constexpr int kGlyphSize = 18;

// The install mark: an arrow down into a tray, in the accent colour.
class InstallGlyph final : public QWidget {
 public:
  explicit InstallGlyph(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("install-permission-icon"));
    setFixedSize(kGlyphSize, kGlyphSize);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The colour is looked up at each paint, so a plain update() is enough to follow a theme
    // change.
    QPen pen(themeOf(this).colors.accentPalette.accent, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    // Points are fractions of the side, so the mark scales with kGlyphSize. At 18 the shaft runs
    // from y 2.16 to 11.16, the arrow's tip is at 11.52 and the tray's floor at 15.48; half the
    // 1.8 pen still fits inside the widget.
    const double s = kGlyphSize;
    p.drawLine(QPointF(s / 2, s * 0.12), QPointF(s / 2, s * 0.62));
    QPainterPath head;
    head.moveTo(s * 0.28, s * 0.42);
    head.lineTo(s / 2, s * 0.64);
    head.lineTo(s * 0.72, s * 0.42);
    p.drawPath(head);
    QPainterPath tray;
    tray.moveTo(s * 0.14, s * 0.68);
    tray.lineTo(s * 0.14, s * 0.86);
    tray.lineTo(s * 0.86, s * 0.86);
    tray.lineTo(s * 0.86, s * 0.68);
    p.drawPath(tray);
  }
};

}  // namespace install_card_detail

// Returns an action whose future is already settled, so a caller waiting on it goes on at once.
OpenInstallSetting platformInstallSettingAction() {
  return [] { return settledFuture(); };
}

InstallPermissionCard::InstallPermissionCard(OpenInstallSetting openSetting, std::function<void()> downloadFromSite,
                                             QWidget* textsFrom, QWidget* parent)
    : QWidget(parent), openSetting_(std::move(openSetting)), downloadFromSite_(std::move(downloadFromSite)) {
  // `textsFrom` is read only during construction and is not stored. The texts come from it rather
  // than from this widget, whose parent may be null here.
  const auto& l = localizedTexts(textsFrom);
  setObjectName(QStringLiteral("install-permission"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  card_ = new QWidget(this);
  card_->setObjectName(QStringLiteral("install-permission-card"));
  card_->setAttribute(Qt::WA_StyledBackground, true);
  auto* row = new QHBoxLayout(card_);
  row->setContentsMargins(12, 11, 12, 12);
  row->setSpacing(10);
  glyph_ = new install_card_detail::InstallGlyph(card_);
  // Top alignment keeps the glyph beside the title when the body wraps onto more lines.
  row->addWidget(glyph_, 0, Qt::AlignTop);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(4);
  auto* title = new QLabel(texts::onePermissionIsNeeded(l), card_);
  title->setObjectName(QStringLiteral("install-permission-title"));
  title->setTextFormat(Qt::PlainText);
  // The label's own font is copied and only its weight changed, so family and size stay as they
  // were.
  QFont titleFont = title->font();
  titleFont.setWeight(QFont::DemiBold);
  title->setFont(titleFont);
  texts->addWidget(title);
  auto* body = new QLabel(card_);
  body->setObjectName(QStringLiteral("install-permission-body"));
  body->setTextFormat(Qt::RichText);
  // Rich text only for the line height; the catalogue text is escaped.
  body->setText(
      QStringLiteral("<div style=\"line-height: 140%;\">%1</div>").arg(texts::androidAskWhether(l).toHtmlEscaped()));
  body->setWordWrap(true);
  body_ = body;
  texts->addWidget(body);
  row->addLayout(texts, 1);
  column->addWidget(card_);

  column->addSpacing(16);
  open_ = new QPushButton(texts::openTheSetting(l), this);
  open_->setObjectName(QStringLiteral("install-permission-open"));
  open_->setProperty("vexoKind", QStringLiteral("filled"));
  column->addWidget(open_);
  column->addSpacing(8);
  site_ = new QPushButton(texts::downloadSiteInstead(l), this);
  site_->setObjectName(QStringLiteral("install-permission-site"));
  site_->setProperty("vexoKind", QStringLiteral("text"));
  column->addWidget(site_);

  connect(open_, &QPushButton::clicked, this, [this] {
    // Set before the action runs, so code called from the action already sees settingOpened() as
    // true. It is set even when no action was given.
    settingOpened_ = true;
    if (openSetting_) openSetting_();
  });
  connect(site_, &QPushButton::clicked, this, [this] {
    if (downloadFromSite_) downloadFromSite_();
  });
  // Must come after the card, glyph and body exist, because applyLook() uses their pointers
  // unchecked.
  applyLook();
}

void InstallPermissionCard::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ParentChange) applyLook();
}

void InstallPermissionCard::applyLook() {
  const auto& colours = themeOf(this).colors;
  // The id selector keeps the border and background on the card itself; a bare declaration would
  // reach the labels inside as well. HexArgb keeps the colour's alpha, which the default name()
  // drops.
  const QString cardSheet = QStringLiteral(
                                "QWidget#install-permission-card { background: %1; border: 1px solid %2; "
                                "border-radius: 10px; }")
                                .arg(colours.surfaceRaised.name(QColor::HexArgb), colours.line.name(QColor::HexArgb));
  // Setting a style sheet restyles the widget and its children, so an unchanged sheet is not set
  // again.
  if (card_->styleSheet() != cardSheet) card_->setStyleSheet(cardSheet);
  const QString bodySheet = QStringLiteral("color: %1;").arg(colours.textSecondary.name(QColor::HexArgb));
  if (body_->styleSheet() != bodySheet) body_->setStyleSheet(bodySheet);
  glyph_->update();
}

}  // namespace vexo::app::shell
