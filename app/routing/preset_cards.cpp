/*
 * Builds the two preset cards and paints the count pill and the arrow used beside them. The
 * converted card counts a preview's rules by action, shows the counts as pills and colours them
 * from the theme. Both cards take their texts once, in the constructor, from a widget passed in,
 * because the card itself may not be in the tree yet. Colours are applied the same way at first,
 * then again from the card itself when change events report a new place or look. An empty callback
 * leaves its button unconnected.
 */
#include "app/routing/preset_cards.hpp"

#include <QEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

#include <utility>

#include "app/shell/localized_texts.hpp"
#include "app/shell/route_action_colors.hpp"
#include "app/shell/theme.hpp"
#include "app/texts/connections_texts.hpp"
#include "app/texts/core_errors_network_texts.hpp"
#include "app/texts/routing_issues_logs_texts.hpp"
#include "app/texts/routing_presets_texts.hpp"

namespace vexo::app::routing {

namespace preset_cards_detail {

// Measuring and painting must both use this font; if they differed, the text would no longer fit
// the size the pill asks for.
QFont pillFont(const QFont& base) {
  QFont f = base;
  f.setPixelSize(11);
  f.setWeight(QFont::DemiBold);
  return f;
}

QLabel* cardPlainLabel(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  // A label left on automatic detection would render text that looks like HTML. The default action
  // comes from preset data, so it has to appear literally.
  label->setTextFormat(Qt::PlainText);
  return label;
}

}  // namespace preset_cards_detail

namespace pcdd = preset_cards_detail;

// Matches the action strings exactly, case included. Rules with another action are left out, so
// the three counts can add up to less than the number of rules; the preset's default action is not
// counted either.
ActionCounts countRuleActions(const ConvertedPresetPreview& preview) {
  ActionCounts c;
  for (const auto& rule : preview.rules) {
    if (rule.action == "block") ++c.block;
    if (rule.action == "direct") ++c.direct;
    if (rule.action == "proxy") ++c.proxy;
  }
  return c;
}

QFont sectionLabelFont(const QFont& base) {
  QFont f = base;
  f.setPointSizeF(10.5);
  f.setWeight(QFont::DemiBold);
  // Absolute spacing is in pixels, so the gap does not grow with the font as a percentage would.
  f.setLetterSpacing(QFont::AbsoluteSpacing, 0.84);
  return f;
}

ActionCountPill::ActionCountPill(int count, QString label, QColor background, QColor foreground, QWidget* parent)
    : QWidget(parent),
      text_(QString::number(count) + QLatin1Char(' ') + label),
      background_(background),
      foreground_(foreground) {
  setObjectName(QStringLiteral("action-count-pill"));
  // Fixed both ways, so a layout keeps the pill at its size hint and does not stretch the capsule.
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void ActionCountPill::setColors(QColor background, QColor foreground) {
  background_ = background;
  foreground_ = foreground;
  // A repaint is enough: colours do not affect the size, and the text never changes after
  // construction.
  update();
}

QSize ActionCountPill::sizeHint() const {
  // A text 50 px wide and 14 px high gives 9 + 6 + 6 + 50 + 9 = 80 by 4 + 14 + 4 = 22. The first
  // three terms add up to the 21 at which `paintEvent` starts the text, so the two must change
  // together.
  const QFontMetrics m(pcdd::pillFont(font()));
  // Inset 9/4, the dot and 6 px before the text.
  return {9 + 6 + 6 + m.horizontalAdvance(text_) + 9, 4 + m.height() + 4};
}

void ActionCountPill::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF r = rect();
  p.setPen(Qt::NoPen);
  p.setBrush(background_);
  p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
  p.setBrush(foreground_);
  // Centres the 6 px dot: in a pill 22 px high it starts at 11 - 3 = 8 and ends at 14.
  p.drawEllipse(QRectF(9, r.height() / 2 - 3, 6, 6));
  p.setPen(foreground_);
  p.setFont(pcdd::pillFont(font()));
  p.drawText(QRectF(21, 0, r.width() - 21, r.height()), Qt::AlignVCenter | Qt::AlignLeft, text_);
}

DirectionArrow::DirectionArrow(QColor color, QWidget* parent) : QWidget(parent), color_(color) { setFixedSize(14, 14); }

void DirectionArrow::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  if (pointsLeft()) {
    // Move first, then flip, which maps x to 14 - x: the tip at 11.5 lands on 2.5. In the other
    // order everything would fall at negative x, outside the widget.
    p.translate(width(), 0);
    p.scale(-1, 1);
  }
  QPen pen(color_, 1.6);
  pen.setCapStyle(Qt::RoundCap);
  pen.setJoinStyle(Qt::RoundJoin);
  p.setPen(pen);
  p.drawLine(QPointF(2.5, 7), QPointF(11.5, 7));
  QPainterPath head;
  head.moveTo(7.5, 3);
  head.lineTo(11.5, 7);
  head.lineTo(7.5, 11);
  // No brush is set, so the open path is only stroked and the head stays a chevron, not a filled
  // triangle.
  p.drawPath(head);
}

// `preview` is read only during construction and no reference to it is kept. `nameField` must not
// be null, and the card becomes its owner. `textsFrom` supplies both the texts and the first
// colours, so it should already stand in the tree that carries them.
ConvertedPresetCard::ConvertedPresetCard(const ConvertedPresetPreview& preview, QLineEdit* nameField, bool busy,
                                         std::function<void()> install, QWidget* textsFrom, QWidget* parent)
    : QWidget(parent) {
  const auto& l = shell::localizedTexts(textsFrom);
  setObjectName(QStringLiteral("converted-preset-card"));
  setProperty("vexoKind", QStringLiteral("card"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(18, 16, 18, 18);
  column->setSpacing(0);

  auto* header = new QHBoxLayout;
  auto* badge = pcdd::cardPlainLabel(texts::converted(l), this);
  QFont badgeFont = badge->font();
  badgeFont.setPointSizeF(10);
  badgeFont.setWeight(QFont::DemiBold);
  badgeFont.setLetterSpacing(QFont::AbsoluteSpacing, 0.6);
  badge->setFont(badgeFont);
  header->addWidget(badge);
  header->addSpacing(6);
  header->addWidget(pcdd::cardPlainLabel(texts::preview(l), this));
  header->addStretch(1);
  column->addLayout(header);

  column->addSpacing(14);
  // From here the field is deleted with the card; a caller that keeps the pointer must not use it
  // after that.
  nameField->setParent(this);
  nameField->setPlaceholderText(texts::presetName(l));
  nameField->setObjectName(QStringLiteral("converted-preset-name"));
  column->addWidget(nameField);

  column->addSpacing(14);
  const ActionCounts counts = countRuleActions(preview);
  auto* pills = new QHBoxLayout;
  pills->setSpacing(8);
  // The order has to match the `actions` array in `applyActionColors`, which pairs pills with
  // colours by index alone.
  const std::pair<int, QString> rows[] = {
      {counts.block, texts::block(l)}, {counts.direct, texts::direct(l)}, {counts.proxy, texts::proxy(l)}};
  for (const auto& [count, label] : rows) {
    // Made without colours; `applyActionColors` fills them in right after the loop. The card owns
    // the pills as children, and `pills_` only points to them.
    auto* pill = new ActionCountPill(count, label, {}, {}, this);
    pills_.push_back(pill);
    pills->addWidget(pill);
  }
  applyActionColors(textsFrom);
  pills->addStretch(1);
  column->addLayout(pills);

  column->addSpacing(8);
  defaultAction_ = pcdd::cardPlainLabel(texts::defaultAction(l, QString::fromStdString(preview.default_action)), this);
  defaultAction_->setObjectName(QStringLiteral("converted-preset-default"));
  column->addWidget(defaultAction_);

  column->addSpacing(14);
  install_ = new QPushButton(busy ? texts::installingAlt(l) : QStringLiteral("+ ") + texts::installPreset(l), this);
  install_->setObjectName(QStringLiteral("converted-preset-install"));
  install_->setProperty("vexoKind", QStringLiteral("filled"));
  install_->setEnabled(!busy);
  column->addWidget(install_);
  // Calling an empty `std::function` throws, so without an action the button is simply not
  // connected.
  if (install) connect(install_, &QPushButton::clicked, this, [install = std::move(install)] { install(); });
}

void ConvertedPresetCard::applyActionColors(const QWidget* themeFrom) {
  const auto& colors = shell::themeOf(themeFrom).colors;
  // block, direct, proxy: each action's own pair.
  const common::RuleActionUi actions[] = {common::RuleActionUi::block, common::RuleActionUi::direct,
                                          common::RuleActionUi::proxy};
  // The double bound lets this run with fewer pills than actions, or none. The tint fills the
  // capsule and the main colour draws its dot and text.
  for (std::size_t i = 0; i < pills_.size() && i < std::size(actions); ++i) {
    const shell::RouteActionColors pair = shell::routeActionColors(colors, actions[i]);
    pills_[i]->setColors(pair.tint, pair.main);
  }
}

void ConvertedPresetCard::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // By now the card can look up the theme from its own place in the tree. `setColors` only
  // schedules a repaint and touches no palette, so this does not trigger itself.
  if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ParentChange) applyActionColors(this);
}

void DeletePresetCard::applyBorder(const QWidget* themeFrom) {
  QColor border = shell::themeOf(themeFrom).colors.status.danger;
  border.setAlphaF(0.4F);
  const QColor danger = shell::themeOf(themeFrom).colors.status.danger;
  // Both selectors go by object name, so the border stays off the child widgets, and renaming the
  // card or the button loses its rule. The alpha of 0.4 becomes 66 in hex (102 of 255) at the
  // front of the border colour; the plain `name()` would drop it.
  setStyleSheet(QStringLiteral("#delete-preset-card { border: 1px solid %1; border-radius: 10px; }"
                               " #delete-preset-button { background: %2; color: white; }")
                    .arg(border.name(QColor::HexArgb), danger.name()));
}

void DeletePresetCard::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // Only a new parent rebuilds the sheet. Setting a style sheet can raise palette changes of its
  // own, so answering those here could lead back into `applyBorder`.
  if (event->type() == QEvent::ParentChange) applyBorder(this);
}

DeletePresetCard::DeletePresetCard(std::string presetName, std::function<void()> onDelete, QWidget* textsFrom,
                                   QWidget* parent)
    : QWidget(parent) {
  const auto& l = shell::localizedTexts(textsFrom);
  setObjectName(QStringLiteral("delete-preset-card"));
  // A QWidget subclass does not draw a border or background from a style sheet without this
  // attribute.
  setAttribute(Qt::WA_StyledBackground);
  applyBorder(textsFrom);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(14, 14, 14, 14);
  auto* column = new QVBoxLayout;
  auto* title = pcdd::cardPlainLabel(texts::deletePresetAlt(l), this);
  QFont bold = title->font();
  bold.setPixelSize(13);
  bold.setWeight(QFont::DemiBold);
  title->setFont(bold);
  column->addWidget(title);
  auto* note = pcdd::cardPlainLabel(texts::removesFileDisk(l), this);
  note->setWordWrap(true);
  column->addWidget(note);
  // The stretch gives spare width to the wrapping text, not to the button.
  row->addLayout(column, 1);
  delete_ = new QPushButton(texts::delete_(l), this);
  delete_->setObjectName(QStringLiteral("delete-preset-button"));
  // The visible text is the same for every preset, so this tells a screen reader which one the
  // button deletes.
  delete_->setAccessibleDescription(QString::fromStdString(presetName));
  row->addWidget(delete_);
  if (onDelete) connect(delete_, &QPushButton::clicked, this, [onDelete = std::move(onDelete)] { onDelete(); });
}

}  // namespace vexo::app::routing
