/*
 * Builds the pieces of the routing page as widgets that take their texts from the catalogue and
 * their colours from the theme. Data enters through constructor arguments; only RoutingSwitchCard
 * has a method for new values, `setState`, which has to run once before its subtitle says
 * anything. Presses leave through the callbacks given at construction, and what they change is up
 * to the owner. ActivePresetCard is composed of three CountChips, and the text accessors read the
 * child widgets back instead of keeping copies.
 */
#include "app/diagnostics/cards/routing_cards.hpp"

#include <QAction>
#include <QCheckBox>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QVBoxLayout>

#include <utility>

#include "app/common/clamped_text.hpp"
#include "app/common/enums.hpp"
#include "app/common/text_styles.hpp"
#include "app/diagnostics/cards/card_parts.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/route_action_colors.hpp"
#include "app/shell/theme.hpp"
#include "app/texts/active_connection_texts.hpp"
#include "app/texts/connections_texts.hpp"
#include "app/texts/core_errors_network_texts.hpp"

namespace vexo::app::diagnostics::cards {

namespace routing_cards_detail {

// Works on its own copy, so the palette colour passed in keeps its alpha; the range is 0 to 1.
QColor withAlpha(QColor c, double alpha) {
  c.setAlphaF(static_cast<float>(alpha));
  return c;
}

// The QPointer turns null when the source widget is destroyed, and the card then looks up texts
// and theme from itself. `setState` goes through here because it can run long after construction.
const QWidget* from(const QPointer<QWidget>& textsFrom, const QWidget* self) {
  return textsFrom ? textsFrom.data() : self;
}

}  // namespace routing_cards_detail

// ---- the routing switch card ----

RoutingSwitchCard::RoutingSwitchCard(std::function<void(bool)> onChange, QWidget* textsFrom, QWidget* parent)
    : QFrame(parent), onChange_(std::move(onChange)), textsFrom_(textsFrom) {
  const auto& l = shell::localizedTexts(textsFrom);
  setObjectName(QStringLiteral("routing-switch-card"));
  setProperty("vexoKind", QStringLiteral("card"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(18, 16, 18, 16);
  row->setSpacing(14);
  auto* column = new QVBoxLayout;
  column->setSpacing(4);
  auto* title = plainLabel(texts::routingRules(l), QColor(), this);
  title->setObjectName(QStringLiteral("routing-switch-title"));
  QFont bold = title->font();
  bold.setWeight(QFont::DemiBold);
  title->setFont(bold);
  column->addWidget(title);
  // Stays empty until the first `setState`, since the line depends on values the constructor does
  // not get.
  subtitle_ = plainLabel(QString(), QColor(), this);
  subtitle_->setObjectName(QStringLiteral("routing-switch-subtitle"));
  subtitle_->setWordWrap(true);
  column->addWidget(subtitle_);
  row->addLayout(column, 1);
  switch_ = new QCheckBox(this);
  switch_->setObjectName(QStringLiteral("routing-switch"));
  switch_->setAccessibleName(texts::routingRules(l));
  row->addWidget(switch_, 0, Qt::AlignVCenter);
  // A press asks the model; the box shows the model's value again on the
  // next state, so a refused change springs back.
  connect(switch_, &QCheckBox::clicked, this, [this](bool on) {
    // `clicked` reports presses and not `setChecked`, so `setState` can set the box without asking
    // for a change again. The box has already flipped when this runs, so `on` is the requested
    // value, not a confirmed one.
    if (onChange_) onChange_(on);
  });
}

// Shows the model's values and is where this class corrects the box after a press. The owner has
// to call it after a refused change too, even with unchanged values, or the box keeps the user's
// choice.
void RoutingSwitchCard::setState(bool routingEnabled, bool hasActivePreset) {
  const QWidget* source = routing_cards_detail::from(textsFrom_, this);
  const auto& l = shell::localizedTexts(source);
  switch_->setChecked(routingEnabled);
  // Routing off wins over the preset: (false, true) and (false, false) give the same line, and
  // `hasActivePreset` matters only while routing is on.
  subtitle_->setText(!routingEnabled   ? texts::allTrafficGoes(l)
                     : hasActivePreset ? texts::activePresetRules(l)
                                       : texts::noActivePreset(l));
  setTextColor(subtitle_, shell::themeOf(source).colors.textSecondary);
}

QString RoutingSwitchCard::subtitle() const { return subtitle_->text(); }

// ---- count chip and count pair ----

CountChip::CountChip(std::uint64_t count, const QString& label, const QColor& color, std::optional<QColor> glow,
                     QWidget* parent)
    : QWidget(parent), color_(color), glow_(glow) {
  setObjectName(QStringLiteral("count-chip"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(4);
  number_ = plainLabel(QString::number(count), color, this);
  number_->setObjectName(QStringLiteral("count-chip-number"));
  // The family in the sheet below is taken from this font, so the label's own font and its sheet
  // name the same face.
  QFont bold = common::monoTextStyle(13).font(number_->font());
  bold.setWeight(QFont::Bold);
  number_->setFont(bold);
  // The sheet sets the font too: the bold face goes in the label's own.
  number_->setStyleSheet(number_->styleSheet() +
                         QStringLiteral(" font-weight: 700; font-family: \"%1\";").arg(bold.family()));
  // A zero offset with a blur radius of 10 spreads the shadow evenly around the digits, which
  // makes it read as a glow. The label takes ownership of the effect, so it is not deleted here.
  if (glow) {
    auto* halo = new QGraphicsDropShadowEffect(number_);
    halo->setOffset(0, 0);
    halo->setBlurRadius(10);
    halo->setColor(*glow);
    number_->setGraphicsEffect(halo);
  }
  row->addWidget(number_);
  label_ = plainLabel(label, color, this);
  label_->setObjectName(QStringLiteral("count-chip-label"));
  row->addWidget(label_);
}

QString CountChip::numberText() const { return number_->text(); }
QString CountChip::labelText() const { return label_->text(); }

CountPair::CountPair(std::uint64_t count, const QString& label, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("count-pair"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(4);
  number_ = plainLabel(QString::number(count), QColor(), this);
  number_->setObjectName(QStringLiteral("count-pair-number"));
  // Replaces the label's whole sheet, whereas CountChip appends to keep the colour already there.
  number_->setStyleSheet(QStringLiteral("font-weight: 700;"));
  row->addWidget(number_);
  label_ = plainLabel(label, QColor(), this);
  label_->setObjectName(QStringLiteral("count-pair-label"));
  row->addWidget(label_);
}

QString CountPair::numberText() const { return number_->text(); }
QString CountPair::labelText() const { return label_->text(); }

// ---- the active preset card ----

ActivePresetCard::ActivePresetCard(const ActivePresetCardInput& input, QWidget* textsFrom, QWidget* parent)
    : QFrame(parent) {
  const auto& l = shell::localizedTexts(textsFrom);
  const auto& colors = shell::themeOf(textsFrom).colors;
  setObjectName(QStringLiteral("active-preset-card"));
  setProperty("vexoKind", QStringLiteral("card"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(18, 16, 18, 16);
  column->setSpacing(6);
  auto* caption = plainLabel(texts::activePreset(l), colors.accentPalette.accent, this);
  caption->setObjectName(QStringLiteral("active-preset-caption"));
  caption->setFont(common::monoCaptionStyle().font(caption->font()));
  column->addWidget(caption);
  name_ = new common::ClampedText(input.name, 2, this);
  name_->setObjectName(QStringLiteral("active-preset-name"));
  QFont big = name_->font();
  big.setPixelSize(16);
  big.setWeight(QFont::DemiBold);
  name_->setFont(big);
  name_->setColor(colors.textPrimary);
  column->addWidget(name_);
  // Without a description no widget is made and `description_` stays null, which leaves no gap in
  // the column. The description accessors test for that null.
  if (!input.description.isEmpty()) {
    description_ = new common::ClampedText(input.description, 4, this);
    description_->setObjectName(QStringLiteral("active-preset-description"));
    description_->setColor(colors.textSecondary);
    column->addWidget(description_);
  }
  auto* chips = new QHBoxLayout;
  chips->setContentsMargins(0, 4, 0, 0);
  chips->setSpacing(8);
  const auto separator = [&] {
    auto* dot = plainLabel(QStringLiteral("·"), colors.textTertiary, this);
    dot->setObjectName(QStringLiteral("active-preset-separator"));
    chips->addWidget(dot);
  };
  const auto kind = [&](common::RuleActionUi action) { return shell::routeActionColors(colors, action).main; };
  block_ = new CountChip(input.blockRules, texts::block(l), kind(common::RuleActionUi::block), std::nullopt, this);
  chips->addWidget(block_);
  separator();
  direct_ = new CountChip(input.directRules, texts::direct(l), kind(common::RuleActionUi::direct), std::nullopt, this);
  chips->addWidget(direct_);
  separator();
  const QColor proxy = kind(common::RuleActionUi::proxy);
  // The glow is the chip's own colour at 0.55 alpha; the other two chips pass `std::nullopt` and
  // get no effect.
  proxy_ = new CountChip(input.proxyRules, texts::proxy(l), proxy, routing_cards_detail::withAlpha(proxy, 0.55), this);
  chips->addWidget(proxy_);
  chips->addStretch(1);
  column->addLayout(chips);
}

QString ActivePresetCard::presetName() const { return name_->text(); }

QString ActivePresetCard::presetDescription() const {
  return description_ == nullptr ? QString() : description_->text();
}

QString ActivePresetCard::shownName() const { return name_->shownLines().join(QLatin1Char('\n')); }

QString ActivePresetCard::shownDescription() const {
  return description_ == nullptr ? QString() : description_->shownLines().join(QLatin1Char('\n'));
}

// ---- the search field ----

PresetSearchField::PresetSearchField(QWidget* textsFrom, QWidget* parent) : QLineEdit(parent) {
  const auto& l = shell::localizedTexts(textsFrom);
  const QColor ink = shell::themeOf(textsFrom).colors.textTertiary;
  setObjectName(QStringLiteral("presets-search"));
  setPlaceholderText(texts::searchPresets(l));
  setAccessibleName(texts::searchPresets(l));
  setClearButtonEnabled(true);
  // The mark in front: a magnifier drawn in the hint's colour.
  const qreal ratio = devicePixelRatioF();
  QPixmap mark(QSize(16, 16) * ratio);
  mark.setDevicePixelRatio(ratio);
  mark.fill(Qt::transparent);
  {
    QPainter p(&mark);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(ink, 1.5, Qt::SolidLine, Qt::RoundCap));
    // The circle has its centre at 6.5, 6.5 and a radius of 4, so its 1.5 px stroke reaches from
    // 3.25 to 4.75. The handle starts at 9.5, 9.5, about 4.24 from the centre, and so joins the
    // stroke without a gap.
    p.drawEllipse(QRectF(2.5, 2.5, 8, 8));
    p.drawLine(QPointF(9.5, 9.5), QPointF(13.5, 13.5));
  }
  auto* action = addAction(QIcon(mark), QLineEdit::LeadingPosition);
  action->setObjectName(QStringLiteral("presets-search-mark"));
}

// ---- the selection dot ----

SelectionDot::SelectionDot(bool selected, std::function<void()> onTap, QWidget* parent)
    : QAbstractButton(parent), selected_(selected), onTap_(std::move(onTap)) {
  setObjectName(QStringLiteral("selection-dot"));
  setProperty("selected", selected);
  setFixedSize(kSize, kSize);
  setCursor(Qt::PointingHandCursor);
  // An empty action is allowed and makes the tap do nothing. The dot does not select itself:
  // `selected_` is set only in the constructor, so a new selection needs a new dot.
  connect(this, &QAbstractButton::clicked, this, [this] {
    if (onTap_) onTap_();
  });
}

// The theme is looked up from the dot itself on every call, so a repaint uses the theme in force
// then, with no colour stored at construction.
QColor SelectionDot::ringColor() const {
  const auto& colors = shell::themeOf(this).colors;
  return selected_ ? colors.accentPalette.accent : colors.lineStrong;
}

QColor SelectionDot::fillColor() const {
  return selected_ ? shell::themeOf(this).colors.accentPalette.accentSoft : QColor(Qt::transparent);
}

void SelectionDot::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // A stroke is centred on its path, hence the inset by half the pen. Selected, 5 insets by 2.5: a
  // 13 px circle whose ring runs from radius 9 in to 4, leaving an 8 px middle that shows the
  // fill. Otherwise 1.5 insets by 0.75, giving a 16.5 px circle.
  const double pen = selected_ ? kSelectedRing : kOutline;
  // The stroke stays inside the 18 px circle.
  const QRectF circle = QRectF(rect()).adjusted(pen / 2, pen / 2, -pen / 2, -pen / 2);
  p.setPen(QPen(ringColor(), pen));
  p.setBrush(fillColor());
  p.drawEllipse(circle);
}

// ---- the empty view ----

PresetsEmptyView::PresetsEmptyView(const QString& query, QWidget* textsFrom, QWidget* parent) : QWidget(parent) {
  const auto& l = shell::localizedTexts(textsFrom);
  const auto& colors = shell::themeOf(textsFrom).colors;
  setObjectName(QStringLiteral("presets-empty"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 24, 0, 24);
  column->setSpacing(10);
  auto* mark = new GlyphView(CardGlyph::searchOff, 28, this);
  mark->setObjectName(QStringLiteral("presets-empty-mark"));
  mark->setColor(colors.textTertiary);
  column->addWidget(mark, 0, Qt::AlignHCenter);
  // Only an empty query counts as no search; a query of spaces is not trimmed and gets the
  // no-match text.
  label_ = plainLabel(query.isEmpty() ? texts::noPresetsYet(l) : texts::noPresetsMatch(l, query), colors.textSecondary,
                      this);
  label_->setWordWrap(true);
  label_->setAlignment(Qt::AlignCenter);
  column->addWidget(label_);
}

QString PresetsEmptyView::text() const { return label_->text(); }

}  // namespace vexo::app::diagnostics::cards
